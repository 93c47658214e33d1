"""RequestsLogger against the recording backend client and a loopback upload server."""
import logging
import threading
import time

import numpy as np
import pytest

from proxy_kit import messages, refused_url, wait_until
from taloma_common.session import Session, failed, ok
from taloma_inference.deploy.server.proxy.proxy_support import RequestsLogger

PATH = "/v1/model_prediction/log_prediction_info/dep-9"
ENTRY = dict(latency=0.25, request_time="2030-01-02T03:04:05.000001+00:00", input_data=b"\x00raw-input\xff",
             deployment_instance_id="inst-1", auth_key="secret-key")


def make_logger():
    session = Session()
    return RequestsLogger("dep-9", session), session.rpc


def test_record_sent_to_the_backend():
    logger, rpc = make_logger()
    listed = [np.array([1, 2])]
    mapping = {"a": 1}
    cases = [(np.array([[1, 2], [3, 4]]), [[1, 2], [3, 4]]), (np.array(5.5), 5.5), (listed, listed), (mapping, mapping)]
    for prediction, _ in cases:
        logger.log_prediction_info(prediction, **{**ENTRY, "latency": 3})
    sent = [c[2]["payload"] for c in rpc.calls_to("POST")]
    assert [c[1] for c in rpc.calls_to("POST")] == [PATH] * 4
    for payload, (prediction, expected) in zip(sent, cases):
        assert list(payload) == ["prediction", "latency", "reqTime", "_idDeploymentInstance", "isMLAssisted", "authKey"]
        assert payload["prediction"] == expected
        assert type(payload["latency"]) is float and payload["latency"] == 3.0
        assert payload["reqTime"] == ENTRY["request_time"]
        assert payload["_idDeploymentInstance"] == "inst-1" and payload["authKey"] == "secret-key"
        assert payload["isMLAssisted"] is False
    assert sent[2]["prediction"] is listed and sent[3]["prediction"] is mapping  # not converted


# (case, reply builder taking the peer, PUT paths expected, warning prefixes expected, success line)
REPLY_CASES = [
    ("three urls, the second refused", lambda p: ok([p.url("/a"), refused_url(), p.url("/c")]),
     ["/a", "/c"], ["Failed to upload input for drift monitoring: "], True),
    ("201 and 204 are failures", lambda p: ok([p.url("/status/201"), p.url("/status/204")]),
     ["/status/201", "/status/204"],
     ["Failed to upload input for drift monitoring: 201", "Failed to upload input for drift monitoring: 204"], True),
    ("empty data", lambda p: ok([]), [], [], True),
    ("absent data", lambda p: {"success": True}, [], [], True),
    ("data is text", lambda p: ok(p.url("/a")), [], ["Invalid URL data format for drift monitoring"], True),
    ("refused with urls", lambda p: failed("quota", data=[p.url("/a")]), [], ["Failed to log prediction: quota"], False),
    ("success absent", lambda p: {"data": [p.url("/a")]}, [], ["Failed to log prediction: None"], False),
    ("post raises", lambda p: RuntimeError("backend down"), [], ["Failed to log prediction info: backend down"], False),
    ("reply not a map", lambda p: "oops", [], ["Failed to log prediction info: "], False),
]


@pytest.mark.parametrize("case,reply,puts,warnings,success", REPLY_CASES, ids=[c[0] for c in REPLY_CASES])
def test_backend_replies_and_drift_uploads(case, reply, puts, warnings, success, peer, debug_logs):
    logger, rpc = make_logger()
    answer = reply(peer)
    rpc.script("POST", PATH, answer)
    returned = logger.log_prediction_info({"p": 1}, **ENTRY)

    assert returned is (None if isinstance(answer, BaseException) or answer == "oops" else answer)
    seen = peer.seen("PUT")
    assert [p for _, p, _ in seen] == puts
    assert all(body == ENTRY["input_data"] for _, _, body in seen)
    got = messages(debug_logs, logging.WARNING)
    assert len(got) == len(warnings)
    for line, prefix in zip(got, warnings):
        assert line.startswith(prefix)
    assert ("Successfully logged prediction info" in messages(debug_logs, logging.DEBUG)) == success
    assert not any("secret-key" in m for m in messages(debug_logs))


def test_upload_refuses_bad_arguments():
    logger, _ = make_logger()
    with pytest.raises(TypeError):
        logger.upload_input_for_drift_monitoring(ok([]), "text")
    with pytest.raises(TypeError):
        logger.upload_input_for_drift_monitoring(None, b"x")


def new_threads(before):
    return [t for t in threading.enumerate() if t not in before]


def test_stop_drains_every_queued_entry_in_order_and_a_failed_post_is_not_retried(debug_logs):
    logger, rpc = make_logger()

    def slow_reply(method, path, kwargs):
        time.sleep(0.05)
        if kwargs["payload"]["prediction"] == "bad":
            raise ConnectionError("backend down")
        return ok()

    rpc.script("POST", PATH, slow_reply)
    for prediction in ["first", "bad", "third", "fourth"]:
        logger.add_log_to_queue(prediction, **ENTRY)
    before = set(threading.enumerate())
    logger.start()
    (thread,) = new_threads(before)
    assert not thread.daemon
    logger.stop()
    logger.stop()
    thread.join(10)
    assert not thread.is_alive()
    assert [c[2]["payload"]["prediction"] for c in rpc.calls_to("POST")] == ["first", "bad", "third", "fourth"]
    assert messages(debug_logs, logging.WARNING) == ["Failed to log prediction info: backend down"]
    # After the thread has ended nothing more is sent.
    logger.add_log_to_queue("late", **ENTRY)
    assert logger.log_prediction_info_queue.qsize() == 1


def test_stop_wakes_an_idle_consumer():
    logger, rpc = make_logger()
    before = set(threading.enumerate())
    logger.start()
    (thread,) = new_threads(before)
    logger.add_log_to_queue("one", **ENTRY)
    assert wait_until(lambda: len(rpc.calls_to("POST")) == 1)
    logger.stop()
    thread.join(5)
    assert not thread.is_alive()


def test_stop_before_start_sends_what_is_queued_then_ends():
    logger, rpc = make_logger()
    logger.stop()
    logger.add_log_to_queue("one", **ENTRY)
    before = set(threading.enumerate())
    logger.start()
    for thread in new_threads(before):
        thread.join(5)
        assert not thread.is_alive()
    assert len(rpc.calls_to("POST")) == 1


@pytest.mark.parametrize("field,value", [("auth_key", None), ("input_data", "text"), ("input_data", bytearray(b"x")),
                                         ("request_time", None), ("latency", "1"), ("latency", True),
                                         ("deployment_instance_id", 5)])
def test_add_log_to_queue_refuses_bad_kinds(field, value):
    logger, _ = make_logger()
    logger.add_log_to_queue("kept", **ENTRY)
    with pytest.raises(TypeError):
        logger.add_log_to_queue("x", **{**ENTRY, field: value})
    assert logger.log_prediction_info_queue.qsize() == 1


def test_constructor_checks():
    with pytest.raises(TypeError):
        RequestsLogger(7, Session())
    with pytest.raises(AttributeError):
        RequestsLogger("dep", object())
