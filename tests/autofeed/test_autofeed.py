"""AutoStreaming: construction and discovery, set-up, runs, gateways at run time."""
import subprocess
import sys
import threading
import time

import pytest


def wait_until(check, seconds=5.0):
    end = time.time() + seconds
    while time.time() < end:
        if check():
            return True
        time.sleep(0.02)
    return check()


@pytest.mark.parametrize("kwargs, error, text", [
    ({}, ValueError, "Either service_ids or streaming_gateway_ids must be provided"),
    ({"service_ids": [], "streaming_gateway_ids": []}, ValueError, "Either service_ids"),
    ({"service_ids": ["s"], "streaming_gateway_ids": ["g"]}, ValueError, "Cannot provide both"),
    ({"streaming_gateway_ids": ["g"], "feed_gateway_ids": ["g"]}, TypeError, "multiple values"),
    ({"streaming_gateway_ids": ("g",)}, TypeError, "streaming_gateway_ids"),
    ({"service_ids": "s"}, TypeError, "service_ids"),
    ({"streaming_gateway_ids": ["g"], "output_configs": []}, TypeError, "output_configs"),
    ({"streaming_gateway_ids": ["g"], "default_fps": True}, TypeError, "default_fps"),
    ({"streaming_gateway_ids": ["g"], "default_video_chunk_duration": None}, TypeError, "default_video_chunk"),
    ({"streaming_gateway_ids": ["g"], "default_video_format": None}, TypeError, "default_video_format"),
])
def test_construction_refusals(af, session, backend, kwargs, error, text):
    with pytest.raises(error, match=text):
        af.AutoStreaming(session, **kwargs)
    assert backend.rpc.calls == []


def test_construction_from_gateway_ids(af, session, backend, logged):
    ids = ["g1", "g2"]
    a = af.AutoStreaming(session, service_ids=[], feed_gateway_ids=ids, default_fps=12)
    assert a.streaming_gateway_ids is ids and a.feed_gateway_ids is ids and a.stats["feed_gateway_ids"] is ids
    assert (a.utils.default_fps, a.utils.default_quality, a.is_running) == (12, 80, False)
    assert a.output_configs == {} and a.strip_input_from_result is True
    assert backend.rpc.calls == [] and logged("INFO") == ["AutoStreaming initialized for 2 streaming gateways"]


def test_discovery(af, session, backend, logged):
    backend.gateway("a1", "s1")
    backend.gateway("dup", "s1")
    backend.gateway("dup2", "s3")
    backend.gateways["dup2"]["_id"] = "dup"      # s3 lists the same gateway again
    backend.gateways["blank"] = {"_id": "", "_idService": "s1"}
    backend.rpc.script("GET", "/v1/inference/streaming_gateways/service/boom", RuntimeError("backend down"))
    backend.rpc.script("GET", "/v1/inference/streaming_gateways/service/bad",
                       lambda *a: {"success": False, "message": "denied"})
    a = af.AutoStreaming(session, service_ids=["s1", "bad", "empty", "boom", "s3"])
    assert a.streaming_gateway_ids == ["a1", "dup", "dup"] and a.stats["total_gateways"] == 3
    assert logged() == [
        "Discovered 2 gateways for service s1",
        "Failed to get gateways for service bad: denied",
        "No gateways found for service empty",
        "Error discovering gateways for service boom: backend down",
        "Discovered 1 gateways for service s3",
        "Total discovered gateways: 3",
        "AutoStreaming initialized for 3 streaming gateways",
    ]
    assert backend.rpc.calls[0][2]["params"] == {"page": 1, "limit": 100}


def test_all_services_failing_still_constructs(af, session, backend, logged):
    backend.rpc.script("GET", "/v1/inference/streaming_gateways/service/", RuntimeError("down"))
    a = af.AutoStreaming(session, service_ids=["s1"])
    assert a.streaming_gateway_ids == [] and logged("INFO")[-1] == "AutoStreaming initialized for 0 streaming gateways"


# ---- input set-up --------------------------------------------------------------------

def failing_setups(backend):
    backend.stream("ok", "s-ok")
    backend.gateways["fetch"] = "gateway down"                                   # gateway record
    backend.gateway("invalid", "")                                                # invalid record
    backend.gateway("cams", "s-cams")                                             # camera inputs
    backend.group("s-cams", "g1")
    backend.camera("s-cams", "g1", "c", "rtsp://h/c")
    backend.groups["s-cams"] = "groups down"
    backend.gateway("none", "s-none")                                             # no cameras
    backend.rpc.script("GET", "/v1/inference/streaming_gateways/boom", RuntimeError("rpc broke"))  # unexpected
    return ["ok", "fetch", "invalid", "cams", "none", "boom"]


def test_input_setup_failure_kinds(af, session, backend, logged):
    a = af.AutoStreaming(session, streaming_gateway_ids=failing_setups(backend))
    result = a.setup_streaming_gateways_input_configs()
    assert result is a.gateway_input_configs and list(result) == ["ok"]
    assert list(a.gateway_configs) == ["ok", "cams", "none"]
    none_detail = "No cameras found for gateway none. Checked groups=['g1']. " \
                  "Ensure cameras are assigned and visible to the deployment."
    assert a.stats["failed_streams"] == {
        "fetch": "gateway down", "invalid": "No deployment ID found in gateway configuration",
        "cams": "groups down", "none": none_detail, "boom": "rpc broke"}
    errors = [m for m in logged("ERROR") if not m.startswith("Failed to get camera groups")]
    assert errors == [
        "Failed to get gateway config for fetch: gateway down",
        "Invalid gateway config for invalid: No deployment ID found in gateway configuration",
        "Failed to get camera inputs for gateway cams: groups down",
        "Failed to setup input configs for gateway boom: rpc broke"]
    assert a.stats["errors"] == 4 and a.stats["last_error"] == errors[-1]
    assert "Gateway cams camera input fetch message: Failed to get camera groups" in logged("DEBUG")
    assert f"No camera configurations found for gateway none | service_id=s-none | camera_groups=['g1'] | " \
           f"details={none_detail}" in logged("WARNING")
    assert a.stats["camera_configs_loaded"] == 2
    assert logged("INFO")[-1] == "Successfully setup input configs for 1/6 streaming gateways"


def test_input_setup_again_keeps_earlier_entries(af, session, backend, logged):
    backend.stream("g", "s")
    a = af.AutoStreaming(session, streaming_gateway_ids=["g", "g"])
    assert a.setup_streaming_gateways_input_configs() is a.gateway_input_configs
    assert a.stats["camera_configs_loaded"] == 4
    backend.gateways["g"] = "gone"
    assert a.setup_streaming_gateways_input_configs() is None
    assert list(a.gateway_input_configs) == ["g"] and logged("ERROR")[-1] == \
        "Failed to setup input configs for any streaming gateways"


# ---- engine set-up -------------------------------------------------------------------

def test_engine_setup(af, session, backend, logged, engine):
    from taloma_inference.deploy.client.feed_gateway import FileOutputConfig, OutputConfig, OutputType
    backend.stream("a", "sa", cameras=4)
    backend.stream("b", "sb")
    out = OutputConfig(type=OutputType.FILE, file_config=FileOutputConfig(directory="/tmp/x"))
    callback = print
    a = af.AutoStreaming(session, streaming_gateway_ids=["a", "b", "c"], output_configs={"a": out},
                         result_callback=callback, strip_input_from_result=False)
    engines = a.setup_streaming_gateways()
    assert engines is a.streaming_gateways and list(engines) == ["a", "b"]
    ea, eb = engines["a"], engines["b"]
    assert (ea.service_id, ea.output_config, eb.output_config) == ("sa", out, None)
    assert ea.inputs_config is a.gateway_input_configs["a"] and ea.result_callback is callback
    assert ea.strip_input_from_result is False and a.stats["active_streams"] == {}
    assert "Setup streaming gateway for a with 4 cameras (deployment: sa)" in logged("INFO")
    assert "No gateway config found for c" in logged("ERROR")
    assert a.stats["failed_streams"]["c"] == "No gateway config found for c"   # replaces the fetch failure
    assert logged("INFO")[-1] == "Successfully setup 2/3 streaming gateways"


def test_engine_setup_failures(af, session, backend, logged, monkeypatch):
    backend.stream("a", "sa")
    backend.stream("b", "sb")
    a = af.AutoStreaming(session, streaming_gateway_ids=["a", "b"])
    assert a.setup_streaming_gateways({"x": []}) == {}      # a given map skips the input step
    assert "No gateway config found for a" in logged("ERROR")
    real = af.StreamingGateway

    def engine_for(**kw):
        if kw["service_id"] == "sa":
            raise RuntimeError("no engine")
        return real(**kw)
    monkeypatch.setattr(af, "StreamingGateway", engine_for)
    assert list(a.setup_streaming_gateways()) == ["b"]
    assert "Failed to setup streaming gateway for a: no engine" in logged("ERROR")
    assert a.stats["failed_streams"]["a"] == "no engine"
    with pytest.raises(TypeError, match="gateway_input_configs"):
        a.setup_streaming_gateways([])


def test_nothing_to_set_up(af, session, backend, logged):
    a = af.AutoStreaming(session, streaming_gateway_ids=["missing"])
    assert a.setup_streaming_gateways() is False
    assert logged("ERROR")[-1] == "Failed to setup streaming gateways input configs"
    assert a.start() is False and a.is_running is False and a.stats["start_time"] is not None
    assert logged("ERROR")[-1] == "Failed to setup streaming gateways"


# ---- runs ----------------------------------------------------------------------------

def test_run_with_engines_that_fail_or_end(af, session, backend, logged, engine):
    for gid in ("run", "false", "raise", "end"):
        backend.stream(gid, "s-" + gid)
    engine.behaviours.update({"s-false": "false", "s-raise": "raise", "s-end": "end"})
    results = []
    a = af.AutoStreaming(session, streaming_gateway_ids=["run", "false", "raise", "end"],
                         result_callback=results.append)
    assert a.start(send_to_api=True) is True and a.is_running
    assert sorted(t.name for t in a.streaming_threads.values()) == \
        ["AutoStream-end", "AutoStream-false", "AutoStream-raise", "AutoStream-run"]
    assert all(t.daemon for t in a.streaming_threads.values())
    assert wait_until(lambda: [a.stats["active_streams"][g]["status"] for g in ("run", "false", "raise", "end")]
                      == ["running", "stopped", "stopped", "stopped"])
    assert a.start() is False and "Auto streaming is already running" in logged("WARNING")
    assert a.stats["failed_streams"] == {"false": "Failed to start streaming", "raise": "engine failed to start"}
    assert a.stats["errors"] == 2 and "end" not in a.stats["failed_streams"]
    assert "Error in streaming worker for raise: engine failed to start" in logged("ERROR")
    assert "Failed to start streaming for gateway: false" in logged("ERROR")
    assert a.streaming_gateways["run"].send_to_api is True and results
    assert "Auto streaming started successfully for 4 streaming gateways" in logged("INFO")
    stats = a.get_statistics()
    assert (stats["is_running"], stats["active_gateways"], stats["running_threads"]) == (True, 4, 1)
    started = time.time()
    a.stop()
    assert time.time() - started < 3
    assert {g: e["status"] for g, e in a.stats["active_streams"].items()} == dict.fromkeys(
        ["run", "false", "raise", "end"], "stopped")
    assert (a.streaming_threads, a.streaming_gateways, a.gateway_configs) == ({}, {}, {})
    assert list(a.gateway_input_configs) == ["run", "false", "raise", "end"]
    assert not any(t.name.startswith("AutoStream-") for t in threading.enumerate())
    after = a.get_statistics()
    assert (after["running_threads"], after["active_gateways"], after["is_running"]) == (0, 0, False)
    assert after["runtime_seconds"] > 0
    assert not [m for m in logged("ERROR") if "stop" in m.lower()]


def test_stop_when_idle_and_scope(af, session, backend, logged, engine):
    backend.stream("g", "s")
    a = af.AutoStreaming(session, streaming_gateway_ids=["g"])
    a.stop()
    assert logged("WARNING") == ["Auto streaming is not running"] and a.stats["active_streams"] == {}
    with pytest.raises(KeyError):
        with a as inside:
            assert inside is a and inside.start()
            raise KeyError("host failure")
    assert a.is_running is False and a.stats["active_streams"]["g"]["status"] == "stopped"
    assert "Auto streaming stopped successfully" in logged("INFO")


def test_statistics_copy_belongs_to_caller(af, session, backend, engine):
    backend.stream("g", "s")
    a = af.AutoStreaming(session, streaming_gateway_ids=["g"])
    fresh = a.get_statistics()
    assert list(fresh)[-4:] == ["runtime_seconds", "is_running", "active_gateways", "running_threads"]
    assert (fresh["runtime_seconds"], fresh["running_threads"], fresh["total_gateways"]) == (0, 0, 1)
    a.start()
    try:
        copy = a.get_statistics()
        copy["active_streams"]["g"]["status"] = "changed"
        copy["feed_gateway_ids"].append("x")
        copy["failed_streams"]["g"] = "x"
        assert a.stats["active_streams"]["g"]["status"] != "changed"
        assert a.streaming_gateway_ids == ["g"] and a.stats["failed_streams"] == {}
    finally:
        a.stop()


def test_statistics_from_another_thread_meanwhile(af, session, backend, engine):
    for i in range(5):
        backend.stream(f"g{i}", f"s{i}")
    a = af.AutoStreaming(session, streaming_gateway_ids=[f"g{i}" for i in range(5)])
    seen, failures, done = [], [], threading.Event()

    def reader():
        while not done.is_set():
            try:
                seen.append(a.get_statistics()["running_threads"])
                a.get_gateway_status("g0")
            except Exception as e:  # noqa: BLE001 - any failure is the finding
                failures.append(e)
    t = threading.Thread(target=reader)
    t.start()
    for _ in range(3):
        assert a.start()
        time.sleep(0.1)
        a.stop()
    done.set()
    t.join(10)
    assert failures == [] and seen and max(seen) <= 5


def test_straggler_then_clean_second_run(af, session, backend, logged, engine):
    backend.stream("slow", "s-slow")
    engine.behaviours["s-slow"] = "block"
    a = af.AutoStreaming(session, streaming_gateway_ids=["slow"])
    assert a.start()
    old = a.streaming_threads["slow"]
    started = time.time()
    a.stop()
    assert 9.5 < time.time() - started < 15
    assert "Thread for slow did not stop gracefully" in logged("WARNING")
    assert old.is_alive() and a.streaming_threads == {}
    engine.behaviours.clear()
    assert a.start()
    assert wait_until(lambda: a.stats["active_streams"]["slow"]["status"] == "running")
    straggler_engine = old._args[1]
    engine.release.set()                     # the old worker's start_streaming returns True now
    old.join(5)
    assert not old.is_alive() and not straggler_engine.is_streaming   # stopped, not left unowned
    assert a.stats["active_streams"]["slow"]["status"] == "running"   # no status into the new run
    a.stop()
    assert a.stats["active_streams"]["slow"]["status"] == "stopped"


def test_gateways_at_run_time(af, session, backend, logged, engine):
    backend.stream("a", "sa")
    backend.stream("b", "sb")
    a = af.AutoStreaming(session, streaming_gateway_ids=["a", "a"])
    assert a.get_gateway_status("a") is None
    assert a.add_streaming_gateway("b") and a.streaming_gateway_ids == ["a", "a", "b"]
    assert a.stats["total_gateways"] == 3 and a.stats["feed_gateway_ids"] is a.streaming_gateway_ids
    assert not a.add_streaming_gateway("b") and "Gateway b is already in the list" in logged("WARNING")
    assert not a.remove_streaming_gateway("zz") and "Gateway zz is not in the list" in logged("WARNING")
    assert backend.rpc.calls == []
    assert a.refresh_camera_configs() is a.streaming_gateways
    status = a.get_gateway_status("b")
    assert status == {"gateway_id": "b", "service_id": "sb", "gateway_name": "gw b", "is_streaming": False,
                      "thread_alive": False, "input_count": 2, "camera_groups": ["sb-g"], "active_stream_info": {},
                      "failed_stream_info": None}
    assert a.remove_streaming_gateway("a") and a.streaming_gateway_ids == ["a", "b"]
    assert "a" in a.streaming_gateways            # still listed once: keeps its engine
    assert a.remove_streaming_gateway("b") and "b" not in a.streaming_gateways and "b" not in a.gateway_configs
    assert a.start()
    assert list(a.streaming_threads) == ["a"]     # the removed gateway does not stream
    assert not a.add_streaming_gateway("c") and not a.remove_streaming_gateway("a")
    assert a.refresh_camera_configs() is False
    assert "Cannot refresh camera configs while auto streaming is running" in logged("WARNING")
    a.stop()
    assert a.get_gateway_status("a") is None
    with pytest.raises(TypeError, match="gateway_id"):
        a.add_streaming_gateway(1)


def test_many_gateways_all_run(af, session, backend, engine):
    ids = []
    for i in range(50):
        backend.stream(f"g{i}", f"s{i}", cameras=20)
        ids.append(f"g{i}")
    a = af.AutoStreaming(session, streaming_gateway_ids=ids)
    assert a.start()
    try:
        assert wait_until(lambda: all(a.stats["active_streams"][g]["status"] == "running" for g in ids), 20)
        assert a.stats["camera_configs_loaded"] == 1000
    finally:
        a.stop()
    assert all(e["status"] == "stopped" for e in a.stats["active_streams"].values())


HOST = r"""
import sys, time
sys.path.insert(0, {tests!r})
from conftest import FakeBackend
from taloma_common.session import Session
from taloma_inference.deploy.client.autofeed.autofeed import AutoStreaming
b = FakeBackend()
for i in range(3):
    b.stream("g%d" % i, "s%d" % i)
a = AutoStreaming(Session(rpc=b.rpc), streaming_gateway_ids=["g0", "g1", "g2"], result_callback=lambda r: None)
assert a.start()
time.sleep(0.3)
print("exiting", flush=True)
"""


def test_host_exiting_mid_run(tmp_path):
    import os
    script = tmp_path / "host.py"
    script.write_text(HOST.format(tests=os.path.dirname(os.path.abspath(__file__))))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "exiting" in done.stdout and "leaked" not in done.stderr and "Traceback" not in done.stderr


def test_thread_that_fails_to_start(af, session, backend, logged, engine, monkeypatch):
    backend.stream("good", "s-good")
    backend.stream("bad", "s-bad")
    real_start = threading.Thread.start

    def start(thread):
        if thread.name == "AutoStream-bad":
            raise RuntimeError("can't start new thread")
        real_start(thread)
    monkeypatch.setattr(threading.Thread, "start", start)
    a = af.AutoStreaming(session, streaming_gateway_ids=["good", "bad"])
    assert a.start() is True
    try:
        assert a.stats["active_streams"]["bad"]["status"] == "failed"
        assert a.stats["failed_streams"]["bad"] == "can't start new thread" and a.stats["errors"] == 1
        assert "Failed to start streaming for gateway bad: can't start new thread" in logged("ERROR")
        assert "Auto streaming started successfully for 1 streaming gateways" in logged("INFO")
    finally:
        a.stop()
    assert a.stats["active_streams"]["bad"]["status"] == "stopped"


class Engine:
    """A bare engine: answers start_streaming as told, streams until told to stop."""

    def __init__(self, answer):
        self.answer, self.is_streaming, self.inputs_config, self.calls = answer, False, [], []

    def start_streaming(self, send_to_api=False):
        self.calls.append(send_to_api)
        if isinstance(self.answer, BaseException):
            raise self.answer
        self.is_streaming = self.answer == "once"
        return bool(self.answer)

    def stop_streaming(self):
        self.is_streaming = False


@pytest.mark.parametrize("answer, status, failure", [
    (False, None, "Failed to start streaming"),
    (ValueError("bad camera"), None, "bad camera"),
    ("once", "stopped", None),
])
def test_worker_called_directly(af, session, logged, answer, status, failure):
    a = af.AutoStreaming(session, streaming_gateway_ids=["g"])
    eng = Engine(answer)
    if status:
        threading.Timer(0.2, eng.stop_streaming).start()
    a._streaming_worker("g", eng, send_to_api=True)
    assert eng.calls == [True]
    assert a.stats["failed_streams"].get("g") == failure
    assert a.stats["active_streams"].get("g", {}).get("status") == status
    assert logged("INFO")[-1] == "Streaming worker stopped for gateway: g"


def test_cycles_through_the_object_are_freed(af, session):
    import gc

    def count():
        return sum(1 for o in gc.get_objects() if type(o) is af.AutoStreaming)
    gc.collect()
    before = count()
    a = af.AutoStreaming(session, streaming_gateway_ids=["g"])
    a.result_callback = a.get_statistics      # the object reaches itself
    a.output_configs["g"] = a
    del a
    gc.collect()
    assert count() == before


WAKING = r"""
import sys, threading, time
from taloma_inference.deploy.client.autofeed import autofeed
from taloma_inference.deploy.client.autofeed.autofeed_support import AutoStreamingUtils
delay = float(sys.argv[1])

class Engine:
    inputs_config, is_streaming = [], True
    def start_streaming(self, send_to_api=False):
        time.sleep(delay)
        return True
    def stop_streaming(self):
        pass

for i in range(8):
    args = ("g%d" % i, Engine(), False, AutoStreamingUtils.create_autofeed_stats([]), threading.Lock(),
            threading.Event())
    threading.Thread(target=autofeed._run_streaming_worker, args=args, daemon=True).start()
"""


@pytest.mark.parametrize("delay", [0.002, 0.01, 0.03])
def test_workers_waking_while_the_interpreter_ends(tmp_path, delay):
    script = tmp_path / "host.py"
    script.write_text(WAKING)
    done = subprocess.run([sys.executable, str(script), str(delay)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stderr == "", done.stderr


def test_interruption_in_the_worker_is_reported_then_goes_on(af, session):
    a = af.AutoStreaming(session, streaming_gateway_ids=["g"])
    a.stats["active_streams"]["g"] = {"status": "running"}
    with pytest.raises(SystemExit):
        a._streaming_worker("g", Engine(SystemExit(3)))
    assert a.stats["failed_streams"]["g"] == "3" and a.stats["errors"] == 1
    assert a.stats["active_streams"]["g"]["status"] == "stopped"


def test_load_time_bindings(af, afs):
    from taloma_inference.deploy.client import feed_gateway
    from taloma_inference.deployment import camera_registry, gateway_registry
    assert af.StreamingGatewayConfig is gateway_registry.StreamingGateway
    assert af.StreamingGatewayManager is gateway_registry.StreamingGatewayManager
    assert af.CameraManager is camera_registry.CameraManager
    assert af.StreamingGateway is feed_gateway.StreamingGateway
    assert af.AutoStreamingUtils is afs.AutoStreamingUtils
    assert (af.ModelInputType, af.OutputConfig, af.InputConfig) == \
        (feed_gateway.ModelInputType, feed_gateway.OutputConfig, feed_gateway.InputConfig)
    assert (afs.Camera, afs.CameraGroup, afs.StreamingGateway, afs.InputType) == \
        (camera_registry.Camera, camera_registry.CameraGroup, gateway_registry.StreamingGateway,
         feed_gateway.InputType)


def test_model_input_type_and_defaults_reach_the_inputs(af, session, backend):
    from taloma_inference.deploy.client.feed_gateway import ModelInputType
    backend.stream("g", "s")
    a = af.AutoStreaming(session, streaming_gateway_ids=["g"], model_input_type=ModelInputType.VIDEO,
                         default_quality=55, default_video_format="webm")
    a.setup_streaming_gateways_input_configs()
    inputs = a.gateway_input_configs["g"]
    assert {(i.model_input_type, i.video_duration, i.quality, i.video_format) for i in inputs} == \
        {(ModelInputType.VIDEO, 10, 55, "webm")}
    sent = [c for c in backend.rpc.calls if "/cameras/" in c[1]]
    assert sent and all(c[1] == "/v1/inference/cameras/service/s" for c in sent)


def test_no_engine_code_runs_under_the_statistics_lock(af, session, backend, monkeypatch):
    backend.stream("g", "s")
    held = []
    real = af.StreamingGateway

    class Watched(real):
        @property
        def inputs_config(self):
            held.append(a._stats_lock.locked())
            return self._inputs

        @inputs_config.setter
        def inputs_config(self, value):
            self._inputs = value
    monkeypatch.setattr(af, "StreamingGateway", Watched)
    a = af.AutoStreaming(session, streaming_gateway_ids=["g"])
    assert a.start()
    a.get_gateway_status("g")
    a.stop()
    assert held and not any(held)
