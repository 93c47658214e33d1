"""AutoStreamingUtils: the statistics record and the camera-to-input conversion."""
import time

import pytest

from taloma_inference.deployment.camera_registry import Camera, CameraGroup, StreamSettings


def cam(name, url="rtsp://10.0.0.5/live", group="g1", **custom):
    return Camera(id="id-" + name, camera_name=name, stream_url=url, camera_group_id=group,
                  custom_stream_settings=StreamSettings(**custom))


@pytest.fixture
def groups():
    return {"g1": CameraGroup(id="g1", name="Gate", default_stream_settings=StreamSettings())}


def test_stats_record_shares_the_id_list(afs):
    U = afs.AutoStreamingUtils
    ids = ["a"]
    stats = U.create_autofeed_stats(ids)
    assert list(stats) == ["enabled", "feed_gateway_ids", "active_streams", "failed_streams", "total_gateways",
                           "camera_configs_loaded", "start_time", "errors", "last_error", "last_error_time"]
    ids.append("b")
    assert stats["feed_gateway_ids"] is ids and stats["total_gateways"] == 1
    assert U.create_autofeed_stats(streaming_gateway_ids=[])["total_gateways"] == 0
    with pytest.raises(TypeError, match="multiple values"):
        U.create_autofeed_stats([], streaming_gateway_ids=[])


@pytest.mark.parametrize("call, argument", [
    (lambda U: U.create_autofeed_stats(("a",)), "feed_gateway_ids"),
    (lambda U: U.record_error(U.create_autofeed_stats([]), None), "error_message"),
    (lambda U: U.record_error([], "x"), "stats"),
    (lambda U: U.update_stream_status(U.create_autofeed_stats([]), "g", "starting", True), "camera_count"),
    (lambda U: U.update_stream_status(U.create_autofeed_stats([]), 1, "starting"), "gateway_id"),
    (lambda U: U(default_fps=True), "default_fps"),
    (lambda U: U(default_quality=None), "default_quality"),
    (lambda U: U(default_video_format=None), "default_video_format"),
])
def test_refused_argument_kinds(afs, call, argument):
    with pytest.raises(TypeError, match=argument):
        call(afs.AutoStreamingUtils)


def test_status_updates_and_errors(afs):
    U = afs.AutoStreamingUtils
    s = U.create_autofeed_stats([])
    U.update_stream_status(s, "g", "stopped")
    U.update_stream_status(s, "g", "configured", 3)
    assert s["active_streams"] == {}
    U.update_stream_status(s, "r", "running")
    assert s["active_streams"]["r"] == {"status": "running"}
    U.update_stream_status(s, "g", "starting", 0)
    first = s["active_streams"]["g"]["start_time"]
    U.update_stream_status(s, "g", "starting")
    assert s["active_streams"]["g"]["cameras"] == 0 and s["active_streams"]["g"]["start_time"] >= first
    U.update_stream_status(s, "g", "Stopped")
    U.update_stream_status(s, "g", "failed", 9)
    assert s["active_streams"]["g"]["status"] == "failed" and s["active_streams"]["g"]["cameras"] == 0
    U.record_error(s, "one")
    U.record_error(s, "two")
    assert (s["errors"], s["last_error"]) == (2, "two") and isinstance(s["last_error_time"], float)
    with pytest.raises(KeyError, match="errors"):
        U.record_error({}, "x")


def test_runtime_copy(afs):
    U = afs.AutoStreamingUtils
    s = U.create_autofeed_stats([])
    fresh = U.calculate_runtime_stats(s)
    assert list(fresh)[-1] == "runtime_seconds" and fresh["runtime_seconds"] == 0 and "runtime_seconds" not in s
    s["start_time"] = time.time() - 5
    again = U.calculate_runtime_stats(U.calculate_runtime_stats(s))
    assert 4.9 < again["runtime_seconds"] < 6 and list(again).count("runtime_seconds") == 1
    assert again["active_streams"] is s["active_streams"]


class Rec:
    def __init__(self, **members):
        self.__dict__.update(members)


@pytest.mark.parametrize("record, answer", [
    (None, (False, "Gateway configuration is None")),
    (Rec(id_service="", camera_group_ids=["g"]), (False, "No deployment ID found in gateway configuration")),
    (Rec(id_service="s", camera_group_ids=[]), (False, "No camera group IDs found in gateway configuration")),
    (Rec(id_service="s", camera_group_ids=["g"]), (True, "")),
])
def test_validator(afs, record, answer):
    U = afs.AutoStreamingUtils
    assert U.validate_streaming_gateway_config(record) == answer
    assert U.validate_feed_gateway_config(gateway_config=record) == answer


def test_conversion_values(afs, groups, logged):
    from taloma_inference.deploy.client.feed_gateway import InputType, ModelInputType
    u = afs.AutoStreamingUtils(default_video_chunk_duration=7, simulate_video_file_stream=True)
    [a, b] = u.convert_camera_configs_to_inputs(
        [cam("A", fps=0, video_quality=-1), cam("B", "http://10.0.0.5/x", fps=12, video_quality=50, width=320,
                                                height=200)],
        groups, "dep", ModelInputType.VIDEO)
    assert (a.fps, a.quality, a.width, a.height, a.type) == (30, 80, None, None, InputType.RTSP_STREAM)
    assert (a.stream_key, a.stream_group_key, a.video_duration, a.simulate_video_file_stream) == ("A", "g1", 7, True)
    assert (b.fps, b.quality, b.width, b.height, b.type) == (12, 50, 320, 200, InputType.HTTP_STREAM)
    assert b.model_input_type is ModelInputType.VIDEO
    assert "Added camera input for dep: A (rtsp://10.0.0.5/live) from group Gate" in logged("INFO")


@pytest.mark.parametrize("camera, level, line", [
    (cam("Q", video_quality=150), "ERROR", "Failed to create input config for camera Q in dep: "
                                           "Quality must be between 1 and 100"),
    (cam("N", group="nowhere", url=""), "WARNING", "Camera group nowhere not found for camera N"),
    (cam("E", url=""), "WARNING", "Camera E has no stream_url; skipping"),
    (cam("U", url="not a url"), "ERROR", "Failed to create input config for camera U in dep: "
                                         "HTTP video file source must be a valid HTTP/HTTPS URL"),
    (Rec(id="x", camera_name="S", camera_group_id="g1", stream_url="rtsp://h/s",
         get_effective_stream_settings=lambda d: Rec(fps="fast", video_quality=1, width=1, height=1)),
     "ERROR", "Failed to create input config for camera S in dep: "),
])
def test_unusable_cameras_are_skipped(afs, groups, logged, camera, level, line):
    u = afs.AutoStreamingUtils()
    out = u.convert_camera_configs_to_inputs([camera, cam("ok")], groups, "dep")
    assert [i.stream_key for i in out] == ["ok"]
    assert [m for m in logged(level) if m.startswith(line)] and len(logged("ERROR") + logged("WARNING")) == 1


def test_zero_default_fps_refuses_cameras_without_their_own(afs, groups):
    u = afs.AutoStreamingUtils(default_fps=0)
    out = u.convert_camera_configs_to_inputs([cam("none"), cam("own", fps=5)], groups, "dep")
    assert [i.stream_key for i in out] == ["own"]


@pytest.mark.parametrize("url, shown", [
    ("rtsp://admin:secret@10.0.0.9:554/live", "rtsp://10.0.0.9:554/live"),
    ("rtsp://admin:p@ss@w0rd@10.0.0.9/live", "rtsp://10.0.0.9/live"),
    ("rtsp://10.0.0.9/a@b", "rtsp://10.0.0.9/a@b"),
    # A raw "#", "/", "?" or "@" in the password, or percent-encoded; an IPv6 host.
    *[(f"rtsp://admin:{p}@[fe80::1]:554/live", "rtsp://[fe80::1]:554/live")
      for p in ["secret%23%2F%3F%40TAIL", "secret#TAIL", "secret/TAIL", "secret?TAIL", "secret@TAIL"]],
])
def test_added_line_hides_user_information(afs, groups, logged, url, shown):
    afs.AutoStreamingUtils().convert_camera_configs_to_inputs([cam("C", url)], groups, "dep")
    assert logged("INFO") == [f"Added camera input for dep: C ({shown}) from group Gate"]
    assert not any("secret" in m or "w0rd" in m or "TAIL" in m for m in logged())


def test_debug_line_passes_template_and_values(afs, groups, caplog):
    import logging
    caplog.set_level(logging.DEBUG)
    afs.AutoStreamingUtils().convert_camera_configs_to_inputs([cam("D", url="")], groups, "dep")
    record = next(r for r in caplog.records if r.levelname == "DEBUG")
    assert record.msg.startswith("Preparing input for camera name=%s id=%s")
    assert record.args == ("D", "id-D", "g1", False, 0, 0, 0, 0)


@pytest.mark.parametrize("args, argument", [
    (((cam("a"),), {}, "dep"), "camera_configs"),
    (([], [], "dep"), "camera_groups"),
    (([], {}, None), "deployment_id"),
])
def test_conversion_argument_kinds(afs, logged, args, argument):
    with pytest.raises(TypeError, match=argument):
        afs.AutoStreamingUtils().convert_camera_configs_to_inputs(*args)
    assert logged() == []


def registry(backend, session, service="s1"):
    from taloma_inference.deployment.camera_registry import CameraManager
    return CameraManager(session, service_id=service)


def gateway_record(session, backend, gid="gw", service="s1", groups=("g1",)):
    from taloma_inference.deployment.gateway_registry import StreamingGatewayManager
    backend.gateway(gid, service, groups)
    return StreamingGatewayManager(session).get_feed_gateway_by_id(gid)[0]


def test_gateway_road(afs, backend, session):
    backend.group("s1", "g1", fps=8)
    backend.camera("s1", "g1", "c1", "rtsp://10.0.0.1/1")
    backend.camera("s1", "g1", "c2", "rtsp://10.0.0.1/2")
    record = gateway_record(session, backend, groups=("g1", "g1", "g2"))
    backend.cameras[("s1", "g2")] = "group gone"
    inputs, error, message = afs.AutoStreamingUtils().get_gateway_cameras_as_inputs(
        camera_registry=registry(backend, session), feed_gateway_config_instance=record)
    assert error is None and message == "Successfully converted 4 camera configs to input configs for gateway gw"
    assert [i.stream_key for i in inputs] == ["c1", "c2", "c1", "c2"] and inputs[0].fps == 8
    asked = [c[2]["params"] for c in backend.rpc.calls_to("GET", "/v1/inference/cameras")]
    assert asked == [{"page": 1, "limit": 100, "groupId": g} for g in ("g1", "g1", "g2")]


@pytest.mark.parametrize("setup, answer", [
    (lambda b: None, ([], None, "No cameras found for gateway gw. Checked groups=['g1']. "
                                "Ensure cameras are assigned and visible to the deployment.")),
    (lambda b: (b.camera("s1", "g1", "c", "rtsp://h/c"), b.groups.__setitem__("s1", "groups down")),
     (None, "groups down", "Failed to get camera groups")),
    (lambda b: b.camera("s1", "g1", "c", "rtsp://h/c"),
     ([], None, "Successfully converted 0 camera configs to input configs for gateway gw")),
])
def test_gateway_road_answers(afs, backend, session, setup, answer):
    setup(backend)
    record = gateway_record(session, backend)
    assert afs.AutoStreamingUtils().get_gateway_cameras_as_inputs(registry(backend, session), record) == answer


def test_gateway_road_conversion_failure(afs, backend, session):
    backend.camera("s1", "g1", "c", "rtsp://h/c")
    record = gateway_record(session, backend)
    record.id_service = None
    inputs, error, message = afs.AutoStreamingUtils().get_gateway_cameras_as_inputs(registry(backend, session), record)
    assert inputs is None and message == "Conversion failed"
    assert error.startswith("Failed to convert camera configs to input configs for gateway gw: deployment_id")
    with pytest.raises(TypeError, match="multiple values"):
        afs.AutoStreamingUtils().get_gateway_cameras_as_inputs(registry(backend, session), record,
                                                               feed_gateway_config_instance=record)


def test_service_road(afs, backend, session):
    reg = registry(backend, session)
    u = afs.AutoStreamingUtils()
    assert u.get_camera_configs_as_inputs(reg, "s1") == ([], None, "No camera configurations found for deployment")
    backend.group("s1", "g1")
    backend.cameras[("s1", None)] = [{"_id": "1", "cameraName": "c", "streamUrl": "rtsp://h/c",
                                      "_idCameraGroup": "g1"}]
    inputs, error, message = u.get_camera_configs_as_inputs(reg, "s1")
    assert len(inputs) == 1 and message == "Successfully converted 1 camera configs to input configs"
    backend.groups["s1"] = "no groups"
    assert u.get_camera_configs_as_inputs(reg, "s1") == (None, "no groups", "Failed to get camera groups")
