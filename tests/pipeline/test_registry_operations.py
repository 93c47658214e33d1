"""Camera and gateway operations of a pipeline, and the names the module imports."""
import subprocess
import sys
import textwrap

import pytest

from taloma_common.session import Session
from taloma_inference.deployment.serving_pipeline import InferencePipeline

from pipeline_kit import KwRpc, config, ok


@pytest.fixture
def pipeline(registries):
    return InferencePipeline(Session(rpc=KwRpc()), config=config(id="P"))


@pytest.mark.parametrize("call, registry, operation, args", [
    (lambda p: p.create_camera_group("G"), "CameraManager", "create_camera_group", ("G",)),
    (lambda p: p.get_camera_group_by_id("g1"), "CameraManager", "get_camera_group_by_id", ("g1",)),
    (lambda p: p.get_camera_groups(), "CameraManager", "get_camera_groups", (1, 10, None)),
    (lambda p: p.get_camera_groups(limit=0, page=-1, search="s"), "CameraManager", "get_camera_groups", (-1, 0, "s")),
    (lambda p: p.create_camera(None), "CameraManager", "create_camera", (None,)),
    (lambda p: p.get_cameras(), "CameraManager", "get_cameras", (1, 10, None, None)),
    (lambda p: p.get_cameras(group_id="g1"), "CameraManager", "get_cameras", (1, 10, None, "g1")),
    (lambda p: p.get_cameras(2, 5, "x", "g"), "CameraManager", "get_cameras", (2, 5, "x", "g")),
    (lambda p: p.add_cameras_to_group("g1", []), "CameraManager", "add_cameras_to_group", ("g1", [])),
    (lambda p: p.create_feed_gateway({"any": 1}), "StreamingGatewayManager", "create_feed_gateway", ({"any": 1},)),
    (lambda p: p.get_feed_gateway_by_id("gw"), "StreamingGatewayManager", "get_feed_gateway_by_id", ("gw",)),
    (lambda p: p.get_streaming_gateways(), "StreamingGatewayManager", "get_streaming_gateways", (1, 10, None)),
])
def test_pass_throughs_forward_positionally(pipeline, registries, call, registry, operation, args):
    for answer in [("r", None, "m"), ("r", "failed", "m"), (), None]:
        registries.answer = answer
        assert call(pipeline) == answer
    assert registries.calls[-1] == (registry, operation, args, {})


@pytest.mark.parametrize("call, name", [
    (lambda p: p.get_cameras(page=None), "page"),
    (lambda p: p.get_camera_groups(limit=True), "limit"),
    (lambda p: p.get_streaming_gateways(search=5), "search"),
    (lambda p: p.get_cameras(group_id=3), "group_id"),
    (lambda p: p.get_camera_group_by_id(None), "group_id"),
    (lambda p: p.get_feed_gateway_by_id(None), "gateway_id"),
    (lambda p: p.add_cameras_to_group("g", ("a",)), "camera_configs"),
    (lambda p: p.add_camera_groups_to_feed_gateway("gw", ("a",)), "camera_group_ids"),
    (lambda p: p.remove_camera_groups_from_feed_gateway(1, []), "gateway_id"),
    (lambda p: p.update_feed_gateway(None, {}), "gateway_id"),
    (lambda p: p.delete_feed_gateway(b"gw"), "gateway_id"),
])
def test_refused_kinds_touch_nothing(pipeline, registries, call, name):
    built = len(registries.built)
    with pytest.raises(TypeError, match=name):
        call(pipeline)
    assert registries.calls == [] and len(registries.built) == built


@pytest.mark.parametrize("answer", [["r", None, "m"], "text", {"result": 1}])
def test_pass_through_refuses_a_non_tuple_answer(pipeline, registries, answer):
    registries.answer = answer
    with pytest.raises(TypeError, match="tuple"):
        pipeline.get_cameras()


def test_pass_through_lets_registry_errors_through(pipeline, registries):
    registries.answer = LookupError("registry down")
    with pytest.raises(LookupError, match="registry down"):
        pipeline.get_streaming_gateways()


def test_unsaved_pipeline_forwards_to_registries_bound_to_no_service(registries):
    p = InferencePipeline(Session(rpc=KwRpc()))
    assert p.get_cameras() == registries.answer
    assert p.camera_registry.service_id is None


@pytest.mark.parametrize("call, operation, args, kwargs, failure", [
    (lambda p: p.update_feed_gateway("gw", "CFG"), "update", (), {}, "Failed to update streaming gateway"),
    (lambda p: p.delete_feed_gateway("gw"), "delete", (), {"force": False}, "Failed to delete streaming gateway"),
    (lambda p: p.delete_feed_gateway("gw", True), "delete", (), {"force": True}, "Failed to delete streaming gateway"),
    (lambda p: p.delete_feed_gateway("gw", force="x"), "delete", (), {"force": "x"},
     "Failed to delete streaming gateway"),
    (lambda p: p.add_camera_groups_to_feed_gateway("gw", ["g1"]), "add_camera_groups", (["g1"],), {},
     "Failed to add camera groups to streaming gateway"),
    (lambda p: p.remove_camera_groups_from_feed_gateway("gw", []), "remove_camera_groups", ([],), {},
     "Failed to remove camera groups from streaming gateway"),
])
def test_gateway_record_operations(pipeline, registries, call, operation, args, kwargs, failure):
    for answer in [("r", None, "m"), (None, "record says no", "m"), None]:
        registries.answer = answer
        assert call(pipeline) == answer
    assert registries.calls[-1] == ("StreamingGateway", operation, args, kwargs)
    assert registries.built[-1] == ("StreamingGateway", pipeline.session, {"gateway_id": "gw"})
    registries.answer = ["r", None, "m"]  # not a tuple
    result, error, message = call(pipeline)
    assert result is None and message == failure and "tuple" in error
    registries.answer = RuntimeError("gateway down")
    assert call(pipeline) == (None, "gateway down", failure)
    registries.answer = ("r", None, "m")
    registries.fail_build = ValueError("no such gateway")
    calls = len(registries.calls)
    assert call(pipeline) == (None, "no such gateway", failure)
    assert len(registries.calls) == calls


def test_update_assigns_the_config_before_updating(pipeline, registries, monkeypatch):
    from taloma_inference.deployment import serving_pipeline as sp
    seen = []

    class Record:
        def __init__(self, session, gateway_id):
            self.config = "old"

        def update(self):
            seen.append(self.config)
            return ("done", None, "updated")

    monkeypatch.setattr(sp, "StreamingGateway", Record)
    assert pipeline.update_feed_gateway("gw", None) == ("done", None, "updated")
    assert seen == [None]


def test_stand_in_registries_answer_through_the_session():
    rpc = KwRpc(ok({"items": [{"_id": "g1", "cameraName": "door", "streamUrl": "rtsp://cam/1"}]}))
    p = InferencePipeline(Session(rpc=rpc), config=config(id="P"))
    cameras, error, _ = p.get_cameras(group_id="g1")
    assert error is None and [c.camera_name for c in cameras] == ["door"]
    assert rpc.calls[0][2]["params"] == {"page": 1, "limit": 10, "groupId": "g1"}
    assert p.delete_feed_gateway("gw/1", force=True)[1] is None
    assert rpc.calls[1][2]["path"].endswith("/gw%2F1/delete")


def run_isolated(code):
    # -P: the working directory (a source tree, maybe) must not shadow the built package
    return subprocess.run([sys.executable, "-P", "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=60)


def test_module_exposes_its_classes_and_imported_names():
    out = run_isolated("""
        from taloma_inference.deployment import serving_pipeline as sp
        print(sorted(n for n in vars(sp) if not n.startswith("__")))
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == str(sorted([
        "ApplicationDeployment", "Aggregator", "InferencePipelineConfig", "InferencePipeline",
        "InferencePipelineManager", "CameraManager", "Camera", "CameraGroup", "CameraGroupConfig", "CameraConfig",
        "StreamingGatewayManager", "StreamingGateway", "StreamingGatewayConfig", "handle_response"]))


@pytest.mark.parametrize("module, name", [
    ("taloma_inference.deployment.camera_registry", "CameraConfig"),
    ("taloma_inference.deployment.gateway_registry", "StreamingGateway"),
    ("taloma_common.utils", "handle_response"),
])
def test_load_fails_when_an_imported_name_is_missing(module, name):
    out = run_isolated(f"""
        import importlib
        source = importlib.import_module({module!r})
        delattr(source, {name!r})
        import taloma_inference.deployment.serving_pipeline
    """)
    assert out.returncode != 0
    assert f"ImportError: cannot import name '{name}' from '{module}'" in out.stderr
