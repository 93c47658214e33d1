"""Lifecycle and status of one pipeline, its waits, and the ids placed in paths."""
import time
from urllib.parse import unquote, urlsplit

import pytest

from taloma_common.session import Session
from taloma_inference.deployment import serving_pipeline as sp
from taloma_inference.deployment.serving_pipeline import InferencePipeline

from pipeline_kit import KwRpc, config, ok, refused

START = "/v1/inference/start_serving_pipeline/"
STOP = "/v1/inference/stop_serving_pipeline/"
GET = "/v1/inference/get_serving_pipeline/"
MISSING_ID = (None, "Pipeline ID is required", "Invalid pipeline ID")


def bound(rpc, pipeline_id="P", **cfg):
    return InferencePipeline(Session(rpc=rpc), config=config(id=pipeline_id, **cfg))


@pytest.fixture
def pauses(monkeypatch):
    """Every pause the waits take, taken for real."""
    taken = []
    real = time.sleep

    def sleep(seconds):
        taken.append(seconds)
        real(seconds)

    monkeypatch.setattr(time, "sleep", sleep)
    return taken


@pytest.mark.parametrize("pipeline_id", [None, ""])
def test_without_an_id_nothing_is_sent(rpc, pauses, pipeline_id):
    p = bound(rpc, pipeline_id)
    for op in (p.start, p.stop, p.get_status, p.get_details, p.update, p.delete):
        assert op() == MISSING_ID
    assert p.wait_for_ready() == (False, "Pipeline ID is required", "Invalid pipeline ID")
    assert p.wait_for_active(timeout=5, poll_interval=3) == (False, "Pipeline ID is required", "Invalid pipeline ID")
    assert p.refresh() is None
    assert rpc.calls == [] and pauses == []


@pytest.mark.parametrize("call, method, kwargs, success, failure, status", [
    (lambda p: p.start(), "PUT", {"path": START + "P"}, "Inference pipeline started successfully",
     "Failed to start inference pipeline", "starting"),
    (lambda p: p.stop(), "PUT", {"path": STOP + "P", "params": {}}, "Inference pipeline stopped successfully",
     "Failed to stop inference pipeline", "stopping"),
    (lambda p: p.stop(force=True), "PUT", {"path": STOP + "P", "params": {"force": "true"}},
     "Inference pipeline stopped successfully", "Failed to stop inference pipeline", "stopping"),
    (lambda p: p.stop("yes"), "PUT", {"path": STOP + "P", "params": {"force": "true"}},
     "Inference pipeline stopped successfully", "Failed to stop inference pipeline", "stopping"),
    (lambda p: p.stop(force=0), "PUT", {"path": STOP + "P", "params": {}},
     "Inference pipeline stopped successfully", "Failed to stop inference pipeline", "stopping"),
    (lambda p: p.get_status(), "GET", {"path": GET + "P"}, "Pipeline status retrieved successfully",
     "Failed to retrieve pipeline status", "active"),
])
def test_requests_success_and_failure(call, method, kwargs, success, failure, status):
    record = {"_id": "P", "name": "pipe", "status": "active", "applications": [{"_idApplication": "a"}]}
    rpc = KwRpc(ok(record), refused("backend says no"))
    p = bound(rpc, status="old")
    assert call(p) == (record, None, success)
    assert p.status == status
    assert call(p) == (None, "backend says no", failure)
    assert p.status == status  # a refused request leaves the local status alone
    assert rpc.calls == [(method, (), kwargs)] * 2


def test_requests_without_a_config_still_go_out(rpc):
    p = InferencePipeline(Session(rpc=rpc), pipeline_id="P")
    rpc.calls.clear()
    rpc.replies.append(ok({"status": "x"}))
    assert p.start() == ({"status": "x"}, None, "Inference pipeline started successfully")
    assert rpc.calls == [("PUT", (), {"path": START + "P"})]
    assert p.config is None and p.status is None


@pytest.mark.parametrize("record, status", [({"name": "x"}, None), ({}, "old"), (None, "old")])
def test_get_status_adopts_only_a_non_empty_record(record, status):
    p = bound(KwRpc(ok(record)), status="old")
    p.get_status()
    assert p.status == status


@pytest.mark.parametrize("op", ["start", "stop", "get_status", "get_details"])
def test_a_failing_request_reaches_the_caller(op):
    p = bound(KwRpc(ConnectionError("peer down")), status="old")
    with pytest.raises(ConnectionError):
        getattr(p, op)()
    assert p.status == "old"


def test_get_details_replaces_the_config_without_rebuilding_registries(registries):
    record = {"_id": "Q", "name": "new", "status": "ready"}
    rpc = KwRpc(ok(record, "m"))
    p = bound(rpc)
    built = len(registries.built)
    assert p.get_details() == (record, None, "Pipeline details retrieved successfully")
    assert (p.name, p.status, p.id) == ("new", "ready", "Q")
    assert len(registries.built) == built


def test_get_details_without_a_config_keeps_none(rpc):
    p = InferencePipeline(Session(rpc=rpc), pipeline_id="P")
    rpc.replies.append(ok({"_id": "P", "name": "x"}))
    assert p.get_details()[0] == {"_id": "P", "name": "x"}
    assert p.config is None


def test_get_details_record_without_an_id_leaves_the_pipeline_without_one():
    rpc = KwRpc(ok({"name": "anonymous"}))
    p = bound(rpc)
    p.get_details()
    assert p.id is None
    assert p.start() == MISSING_ID and len(rpc.calls) == 1


@pytest.mark.parametrize("reply, expected", [
    (refused("gone"), (None, "gone", "Failed to retrieve pipeline details")),
    (ok({}), (None, "No pipeline data received", "Pipeline details retrieved successfully")),
    (ok({"applications": None}),
     (None, "Failed to parse pipeline details: 'NoneType' object is not iterable", "Parse error")),
    (ok({"aggregators": ["text"]}),
     (None, "Failed to parse pipeline details: data must be dict, not str", "Parse error")),
])
def test_get_details_failures_keep_the_old_config(reply, expected):
    p = bound(KwRpc(reply), status="old")
    old = p.config
    assert p.get_details() == expected
    assert p.config is old and p.status == "old"


def test_refresh_reloads_and_wraps_failures(registries):
    rpc = KwRpc(ok({"_id": "P", "name": "reloaded"}), refused("gone"))
    p = bound(rpc)
    assert p.refresh() is None
    assert p.name == "reloaded" and rpc.calls[-1] == ("GET", (), {"path": GET + "P"})
    with pytest.raises(Exception) as err:
        p.refresh()
    assert type(err.value) is Exception
    assert str(err.value) == ("Failed to refresh pipeline: Failed to load inference pipeline P: "
                              "Failed to load pipeline: gone")


@pytest.mark.parametrize("cfg, expected", [
    (config(id="P"), (None, "Pipeline update functionality is not yet implemented in the backend",
                      "Not implemented")),
    (config(id="P", name=" "), (None, "Pipeline name is required", "Invalid configuration")),
    (config(id="P", apps=[]), (None, "At least one application is required", "Invalid configuration")),
])
def test_update_answers_without_sending(rpc, cfg, expected):
    assert InferencePipeline(Session(rpc=rpc), config=cfg).update() == expected
    assert rpc.calls == []


def test_update_and_delete_without_config(rpc):
    p = InferencePipeline(Session(rpc=rpc), config=None, pipeline_id="P")
    rpc.calls.clear()
    assert p.update() == (None, "No configuration to update", "Missing configuration")
    deletion = (None, "Pipeline deletion functionality is not yet implemented in the backend", "Not implemented")
    assert p.delete() == deletion and p.delete(force=True) == deletion
    assert rpc.calls == []


# --- waits ---------------------------------------------------------------------------------

def statuses(*names):
    return [ok({"status": name}) for name in names]


@pytest.mark.parametrize("wait, script, expected, polls", [
    ("wait_for_ready", statuses("ready"), (True, None, "Pipeline is ready"), 1),
    ("wait_for_active", statuses("starting", "active"), (True, None, "Pipeline is active"), 2),
    ("wait_for_ready", statuses("starting", "error"), (False, "Pipeline entered error state", "Pipeline failed"), 2),
    ("wait_for_ready", [ok(None), ok({}), ok({"status": "Ready"})] + statuses("ready"),
     (True, None, "Pipeline is ready"), 4),
    ("wait_for_ready", statuses("starting") + [refused("lost")],
     (False, "lost", "Failed to retrieve pipeline status"), 2),
])
def test_waits_over_scripted_statuses(pauses, wait, script, expected, polls):
    rpc = KwRpc(*script)
    p = bound(rpc)
    assert getattr(p, wait)(timeout=30, poll_interval=0) == expected
    assert len(rpc.calls) == polls and pauses == [0] * (polls - 1)


@pytest.mark.parametrize("wait, other, expected", [
    ("wait_for_ready", "active", (False, "Timeout waiting for pipeline to be ready", "Timeout")),
    ("wait_for_active", "ready", (False, "Timeout waiting for pipeline to be active", "Timeout")),
])
def test_the_other_target_does_not_end_a_wait(pauses, wait, other, expected):
    rpc = KwRpc()
    rpc.default = ok({"status": other})
    p = bound(rpc)
    assert getattr(p, wait)(timeout=1, poll_interval=1) == expected
    assert pauses == [1] and len(rpc.calls) == 1
    assert p.status == other  # every poll updates the local status


@pytest.mark.timeout(20)
@pytest.mark.parametrize("jump", [3600.0, -3600.0])
def test_waits_ignore_wall_clock_jumps(monkeypatch, pauses, jump):
    ticks = iter(range(1, 10**6))
    real_time = time.time
    monkeypatch.setattr(time, "time", lambda: real_time() + jump * next(ticks))
    rpc = KwRpc(*statuses("starting", "starting", "ready"))
    assert bound(rpc).wait_for_ready(timeout=5, poll_interval=0) == (True, None, "Pipeline is ready")
    rpc = KwRpc()
    rpc.default = ok({"status": "starting"})
    started = time.monotonic()
    assert bound(rpc).wait_for_ready(timeout=1, poll_interval=1) == (
        False, "Timeout waiting for pipeline to be ready", "Timeout")
    assert 1 <= time.monotonic() - started < 5 and len(rpc.calls) == 1


@pytest.mark.parametrize("timeout", [0, -5])
def test_no_poll_without_time(rpc, pauses, timeout):
    assert bound(rpc).wait_for_ready(timeout=timeout) == (False, "Timeout waiting for pipeline to be ready",
                                                          "Timeout")
    assert rpc.calls == [] and pauses == []


def test_negative_poll_interval_fails_at_the_first_pause():
    rpc = KwRpc(*statuses("starting"))
    with pytest.raises(ValueError):
        bound(rpc).wait_for_active(timeout=10, poll_interval=-1)
    assert len(rpc.calls) == 1


@pytest.mark.parametrize("kwargs, name", [
    ({"timeout": 2.5}, "timeout"), ({"timeout": None}, "timeout"), ({"timeout": True}, "timeout"),
    ({"poll_interval": 0.5}, "poll_interval"), ({"poll_interval": False}, "poll_interval"),
])
def test_wait_arguments_must_be_integers(rpc, kwargs, name):
    with pytest.raises(TypeError, match=name):
        bound(rpc).wait_for_ready(**kwargs)
    assert rpc.calls == []


def test_a_wait_lets_a_raised_request_through():
    with pytest.raises(ConnectionError):
        bound(KwRpc(ConnectionError("down"))).wait_for_ready(timeout=5, poll_interval=0)


# --- ids in paths --------------------------------------------------------------------------

@pytest.mark.parametrize("pipeline_id, segment", [
    ("a/b", "a%2Fb"),
    ("x?y=1", "x%3Fy%3D1"),
    ("#", "%23"),
    ("%2F", "%252F"),
    ("..", "%2E%2E"),
    (".", "%2E"),
    ("a..b", "a..b"),
    ("é", "%C3%A9"),
    ("a b~-_.", "a%20b~-_."),
    ("64f1c2e3a4b5c6d7e8f90123", "64f1c2e3a4b5c6d7e8f90123"),
])
def test_ids_are_one_segment_in_every_path(registries, pipeline_id, segment):
    rpc = KwRpc(ok({"_id": pipeline_id, "name": "n"}))
    p = InferencePipeline(Session(rpc=rpc), pipeline_id=pipeline_id)
    p.start()
    p.stop()
    p.get_status()
    sp.InferencePipelineManager(Session(rpc=rpc), project_id=pipeline_id).get_serving_pipelines()
    paths = [call[2]["path"] for call in rpc.calls]
    assert paths == [GET + segment, START + segment, STOP + segment, GET + segment,
                     "/v1/inference/list_serving_pipelines/" + segment]
    for path in paths:
        parts = urlsplit(path)
        assert parts.query == "" and parts.fragment == ""
        last = parts.path.rsplit("/", 1)[1]
        assert last == segment and unquote(last) == pipeline_id


def test_errors_quote_the_id_as_given():
    with pytest.raises(Exception, match="^Failed to load inference pipeline a/b\\?c: "):
        InferencePipeline(Session(rpc=KwRpc(refused())), pipeline_id="a/b?c")
