"""Operation records, per-channel aggregation, the backend post and the reporter thread."""
import logging
import re
import threading
import time

import pytest
from taloma_common.session import RecordingRpc, failed


def wait_for(predicate, seconds=10):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


@pytest.mark.parametrize("args, kwargs, record, line", [
    (("publish", "svc_requests", 100.0, 100.001234, True), {"message_size": 57},
     {"timestamp": 100.001234, "success": True, "message_size": 57},
     "Redis PUBLISH SUCCESS: channel=svc_requests, duration=1.23ms, key=None, size=57"),
    (("get_message", "c", 10, 10.25, True), {"message_size": 0, "message_key": ""},
     {"timestamp": 10.25, "duration_ms": 250.0, "message_key": "", "message_size": 0},
     "Redis GET_MESSAGE SUCCESS: channel=c, duration=250.00ms, key=None, size=Unknown"),
    (("subscribe", "c", 5.0, 4.5, False), {"error_msg": "boom"},
     {"duration_ms": -500.0, "success": False, "error_msg": "boom"},
     "Redis SUBSCRIBE FAILED: channel=c, duration=-500.00ms, key=None, size=Unknown, error=boom"),
    (("publish", "c", 1.0, 1.0, 1), {"error_msg": "", "message_key": "k1", "message_size": 3},
     {"success": 1, "error_msg": "", "message_key": "k1"},
     "Redis PUBLISH SUCCESS: channel=c, duration=0.00ms, key=k1, size=3"),
])
def test_record_metric(rl, messages, args, kwargs, record, line):
    utils = rl.RedisUtils(host="h", port=1)
    utils._record_metric(*args, **kwargs)
    (got,) = utils.get_metrics()
    assert list(got) == ["timestamp", "operation", "channel", "duration_ms", "success", "error_msg", "message_key",
                         "message_size", "redis_host", "type"]
    assert (got["operation"], got["channel"], got["redis_host"], got["type"]) == (args[0], args[1], "h:1", "sync")
    assert got["duration_ms"] == pytest.approx((args[3] - args[2]) * 1000)
    assert {k: got[k] for k in record} == pytest.approx(record)
    assert type(got["timestamp"]) is float and type(got["duration_ms"]) is float
    assert messages(logging.INFO)[-1] == line


@pytest.mark.parametrize("kwargs, name", [
    ({"operation": None}, "operation"),
    ({"channel": b"c"}, "channel"),
    ({"start_time": "1"}, "start_time"),
    ({"end_time": None}, "end_time"),
    ({"error_msg": 5}, "error_msg"),
    ({"message_key": b"k"}, "message_key"),
    ({"message_size": 1.0}, "message_size"),
    ({"message_size": True}, "message_size"),
])
def test_record_metric_refuses_wrong_kinds(rl, messages, kwargs, name):
    utils = rl.RedisUtils()
    call = {"operation": "publish", "channel": "c", "start_time": 1.0, "end_time": 2.0, "success": True, **kwargs}
    with pytest.raises(TypeError, match=f"^{name} must be"):
        utils._record_metric(**call)
    assert utils.get_metrics() == [] and len(messages()) == 1


def test_ring_keeps_the_newest_records(rl, log):
    log.set_level(logging.WARNING)
    utils = rl.RedisUtils()
    for i in range(10001):
        utils._record_metric("publish", str(i), 0.0, 1.0, True)
    kept = utils.get_metrics()
    assert len(kept) == 10000 and kept[0]["channel"] == "1" and kept[-1]["channel"] == "10000"
    assert utils.get_metrics() == kept  # reading without clearing leaves the ring as it was
    assert utils.get_metrics(clear_after_read=True) == kept
    assert utils.get_metrics(True) == []


def rec(channel, operation="publish", success=True, duration=1.0):
    return {"channel": channel, "operation": operation, "success": success, "duration_ms": duration}


def stats(channel, pub=0, sub=0, total=0, avg=0, lo=0, hi=0):
    return {"channel": channel, "publishCount": pub, "subscribeCount": sub, "totalLatency": total,
            "avgLatency": avg, "minlatency": lo, "maxlatency": hi}


@pytest.mark.parametrize("records, channels", [
    ([], []),
    ([rec("(timeout)"), rec("(error)", success=False), rec("unknown"), {"operation": "publish"}], []),
    ([rec("A", duration=1.5)], [stats("A", 1, 0, 1500000, 1500000, 1500000, 1500000)]),
    ([rec("A"), rec("A"), rec("A", duration=2.0)], [stats("A", 3, 0, 4000000, 4000000 // 3, 1000000, 2000000)]),
    ([rec("B", success=False), rec("A"), rec("B", "subscribe", success=False)],
     [stats("B"), stats("A", 1, 0, 1000000, 1000000, 1000000, 1000000)]),
    ([rec("A", duration=0), rec("A", "subscribe", duration=-1)], [stats("A", 1, 1)]),
    ([rec("A", duration=0.0000004), rec("A", duration=1.0)], [stats("A", 2, 0, 1000000, 500000, 0, 1000000)]),
    ([rec("B", "get_message", duration=2.0), rec("B", "Publish", duration=1.0)],
     [stats("B", 0, 0, 3000000, 1500000, 1000000, 2000000)]),
])
def test_aggregation(rl, records, channels):
    utils = rl.RedisUtils(host="redis.local", port=6380)
    before = repr(records)
    payload = utils._aggregate_metrics_for_api(records)
    assert repr(records) == before
    assert list(payload) == ["channel", "status", "host", "port", "createdAt", "updatedAt"]
    assert payload["channel"] == channels
    assert [list(c) for c in payload["channel"]] == [list(c) for c in channels]
    assert (payload["status"], payload["host"], payload["port"]) == ("success", "redis.local", "6380")
    assert payload["createdAt"] == payload["updatedAt"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00", payload["createdAt"])
    with pytest.raises(TypeError, match="raw_metrics"):
        utils._aggregate_metrics_for_api(tuple(records))


@pytest.mark.parametrize("cls, polls", [("RedisUtils", 0), ("AsyncRedisUtils", 2)])
def test_polls_count_as_subscriptions_only_for_the_event_loop_client(rl, cls, polls):
    records = [rec("A", "get_message"), rec("A", "subscribe"), rec("A", "get_message", duration=3.0),
               rec("(timeout)", "get_message"), rec("A", "get_message", success=False)]
    (channel,) = getattr(rl, cls)()._aggregate_metrics_for_api(records)["channel"]
    assert (channel["publishCount"], channel["subscribeCount"]) == (0, 1 + polls)
    assert channel["totalLatency"] == 5000000  # the failed poll and the pseudo-channel stay out


def rpc_replying(reply):
    rpc = RecordingRpc()
    rpc.script("POST", "/v1/monitoring/add_redis_metrics", reply)
    return rpc


@pytest.mark.parametrize("config, result, level, line", [
    ({"rpc_client": rpc_replying({"success": True})}, True, logging.DEBUG,
     "Successfully sent Redis metrics to backend API"),
    ({"rpc_client": rpc_replying(failed("quota"))}, False, logging.ERROR, "Backend API rejected Redis metrics: quota"),
    ({"rpc_client": rpc_replying({"success": False})}, False, logging.ERROR,
     "Backend API rejected Redis metrics: Unknown error"),
    ({"rpc_client": rpc_replying({"message": "m"})}, False, logging.ERROR, "Backend API rejected Redis metrics: m"),
    ({"rpc_client": rpc_replying(lambda *a: None)}, False, logging.ERROR,
     "Backend API rejected Redis metrics: No response"),
    ({"rpc_client": rpc_replying({})}, False, logging.ERROR, "Backend API rejected Redis metrics: No response"),
    ({"rpc_client": rpc_replying(TimeoutError("timed out"))}, False, logging.ERROR,
     "Error sending Redis metrics to API: timed out"),
    ({"rpc_client": rpc_replying(lambda *a: ["not", "a", "map"])}, False, logging.ERROR, None),
    ({"rpc_client": None}, False, logging.ERROR, "No RPC client configured for Redis metrics reporting"),
    ({}, False, logging.ERROR, "No RPC client configured for Redis metrics reporting"),
    (None, False, logging.ERROR, None),
])
def test_send_metrics_to_api(rl, messages, config, result, level, line):
    utils = rl.RedisUtils()
    utils._metrics_reporting_config = config
    payload = {"channel": [stats("A")]}
    assert utils._send_metrics_to_api(payload) is result
    logged = messages(level)[-1]
    if line is None:
        assert logged.startswith("Error sending Redis metrics to API: ")
    else:
        assert logged == line
    rpc = (config or {}).get("rpc_client")
    if rpc:
        ((method, path, kwargs),) = rpc.calls
        assert (method, path, kwargs["timeout"]) == ("POST", "/v1/monitoring/add_redis_metrics", 30)
        assert kwargs["payload"] is payload


def test_send_refuses_non_map(rl, messages):
    rpc = RecordingRpc()
    utils = rl.RedisUtils()
    utils.configure_metrics_reporting(rpc)
    with pytest.raises(TypeError, match="aggregated_metrics"):
        utils._send_metrics_to_api([])
    utils.stop_metrics_reporting()
    assert rpc.calls == []


@pytest.mark.parametrize("kwargs, name", [
    ({"interval": "60"}, "interval"),
    ({"interval": 1.5}, "interval"),
    ({"interval": True}, "interval"),
    ({"batch_size": None}, "batch_size"),
    ({"deployment_id": 5}, "deployment_id"),
])
def test_configure_refuses_wrong_kinds(rl, kwargs, name):
    utils = rl.RedisUtils()
    with pytest.raises(TypeError, match=f"^{name} must be"):
        utils.configure_metrics_reporting(None, **kwargs)
    assert utils._metrics_reporting_config is None and utils._metrics_thread is None


def test_reporter_end_to_end(make_client, messages):
    rpc = RecordingRpc()
    posted = threading.Semaphore(0)
    rpc.script("POST", "/v1/monitoring/add_redis_metrics", lambda *a: posted.release() or {"success": True})
    utils = make_client()
    utils.setup_subscriber()
    utils.subscribe_to_channel("svc_results")
    utils.get_message(1)  # confirmation: no record
    utils.get_message(0.01)  # "(timeout)"
    utils.publish_message("svc_requests", {"a": 1})
    utils.configure_metrics_reporting(rpc, "svc", interval=1)
    reporter = utils._metrics_thread
    assert reporter.name == f"redis-metrics-reporter-{id(utils)}" and reporter.daemon
    assert rpc.calls == []  # nothing at start: the first report is one interval away
    # A second configure while running replaces the settings and starts nothing.
    utils.configure_metrics_reporting(rpc, "svc", interval=1, batch_size=5)
    assert utils._metrics_thread is reporter and utils._metrics_reporting_config["batch_size"] == 5

    assert posted.acquire(timeout=10)
    assert utils.get_metrics() == []
    utils.publish_message("svc_requests", "later")
    assert posted.acquire(timeout=10)
    utils.stop_metrics_reporting()
    assert not reporter.is_alive()

    first, second = [c[2]["payload"] for c in rpc.calls]
    assert list(first) == ["channel", "status", "host", "port", "createdAt", "updatedAt"]
    assert [(c["channel"], c["publishCount"], c["subscribeCount"]) for c in first["channel"]] == [
        ("svc_results", 0, 1), ("svc_requests", 1, 0)]
    assert [(c["channel"], c["publishCount"]) for c in second["channel"]] == [("svc_requests", 1)]
    infos = messages(logging.INFO)
    assert "Successfully sent 3 Redis metrics to backend API" in infos
    assert "Successfully sent 1 Redis metrics to backend API" in infos
    assert infos[-3:] == ["Stopping Redis metrics reporting thread...", "Redis metrics reporter thread stopped",
                          "Redis metrics reporting thread stopped"]
    assert messages(logging.WARNING) == []


def test_reporter_drops_failed_reports(rl, messages):
    rpc = RecordingRpc()
    rpc.script("POST", "/", failed("down"))
    utils = rl.RedisUtils()
    utils._record_metric("publish", "a", 0.0, 1.0, True)
    utils.configure_metrics_reporting(rpc, interval=1)
    assert wait_for(lambda: "Failed to send Redis metrics to backend API" in messages(logging.WARNING))
    # A failing aggregation is logged and the records are gone too.
    utils._record_metric("publish", "b", 0.0, 1.0, True)

    def broken(records):
        raise ValueError("bad record")

    utils._aggregate_metrics_for_api = broken
    assert wait_for(lambda: "Error collecting and sending Redis metrics: bad record" in messages(logging.ERROR))
    utils.stop_metrics_reporting()
    assert utils.get_metrics() == [] and len(rpc.calls) == 1
    # Only pseudo-channels: nothing posted, records dropped.
    del utils._aggregate_metrics_for_api
    utils._record_metric("get_message", "(timeout)", 0.0, 1.0, True)
    utils.configure_metrics_reporting(rpc, interval=1)
    assert wait_for(lambda: "No channel-level metrics to report" in messages(logging.DEBUG))
    utils.stop_metrics_reporting()
    assert utils.get_metrics() == [] and len(rpc.calls) == 1


def test_stop_without_reporter_does_nothing(rl, messages):
    utils = rl.RedisUtils()
    utils.stop_metrics_reporting()
    assert utils._metrics_reporting_config is None and not utils._metrics_stop_event.is_set()
    assert messages() == ["Initialized RedisUtils with host: localhost:6379, db: 0"]


def test_reconfigure_while_stopping_keeps_reporting(rl, messages):
    release = threading.Event()
    entered = threading.Event()
    rpc = RecordingRpc()

    def slow_post(*a):
        entered.set()
        release.wait(10)
        return {"success": True}

    rpc.script("POST", "/", slow_post)
    utils = rl.RedisUtils()
    utils._record_metric("publish", "a", 0.0, 1.0, True)
    utils.configure_metrics_reporting(rpc, interval=1)
    old = utils._metrics_thread
    assert entered.wait(10)  # the reporter is inside a post
    stopper = threading.Thread(target=utils.stop_metrics_reporting)
    stopper.start()
    assert wait_for(utils._metrics_stop_event.is_set)
    threading.Timer(0.3, release.set).start()
    utils.configure_metrics_reporting(rpc, interval=1)
    stopper.join(10)
    new = utils._metrics_thread
    assert new is not old and new.is_alive() and not old.is_alive()
    assert new.name == old.name and not utils._metrics_stop_event.is_set()
    assert utils._metrics_reporting_config["enabled"] is True
    utils._record_metric("publish", "b", 0.0, 1.0, True)
    assert wait_for(lambda: len(rpc.calls) == 2)
    utils.stop_metrics_reporting()
    assert not new.is_alive()
