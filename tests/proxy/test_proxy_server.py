"""TalomaProxyInterface over real loopback HTTP: the route's road, its answers, and the
server's life (start, stop, failures to start, shutdown during requests, load)."""
import asyncio
import collections
import inspect
import json
import logging
import socket
import threading
import time

import httpx
import pytest
from fastapi import UploadFile

from proxy_kit import (DEPLOYMENT, GOOD_KEY, INSTANCE, OLD_KEY, SECOND_KEY, KeepAliveClient, ModelDouble,
                       PeerServer, free_port, messages, posted_logs, refused_url, running_proxy, wait_until)
from taloma_common.session import Session
from taloma_inference.deploy.server.proxy import proxy_front, proxy_support
from taloma_inference.deploy.server.proxy.proxy_front import TalomaProxyInterface

REFUSED = "Invalid or missing auth key"


@pytest.fixture(scope="module")
def served():
    """One proxy with short URL settings for the table tests, and its URL server."""
    peer = PeerServer()
    core = ModelDouble()
    with running_proxy(core, input_url_timeout=1.0, input_url_max_bytes=4096) as (proxy, session, base):
        with httpx.Client(base_url=base, timeout=30, trust_env=False) as client:
            yield proxy, session, client, core, peer
    peer.close()


@pytest.fixture
def fresh(served):
    proxy, session, client, core, peer = served
    core.calls.clear()
    core.error = core.result_override = None
    core.post_processing = True
    with peer.lock:
        peer.requests.clear()
    return served


def post(client, data=None, files=None):
    return client.post("/inference", data=data or {}, files=files)


def upload(content=b"uploaded", name="input"):
    return {name: ("in.bin", content, "application/octet-stream")}


AUTH_CASES = [
    ("auth_key", {"auth_key": GOOD_KEY}, 200),
    ("authKey", {"authKey": SECOND_KEY}, 200),
    ("auth_key before authKey", {"auth_key": GOOD_KEY, "authKey": "wrong"}, 200),
    ("a wrong auth_key is not rescued by authKey", {"auth_key": "wrong", "authKey": GOOD_KEY}, 401),
    ("empty auth_key falls back to authKey", {"auth_key": "", "authKey": GOOD_KEY}, 200),
    ("absent", {}, 401),
    ("empty", {"auth_key": "", "authKey": ""}, 401),
    ("unknown", {"auth_key": "never-listed"}, 401),
    ("expired", {"auth_key": OLD_KEY}, 401),
    ("wrong case", {"auth_key": GOOD_KEY.upper()}, 401),
    ("trailing space", {"auth_key": GOOD_KEY + " "}, 401),
]


@pytest.mark.parametrize("case,fields,status", AUTH_CASES, ids=[c[0] for c in AUTH_CASES])
def test_auth_key(case, fields, status, fresh):
    proxy, session, client, core, peer = fresh
    reply = post(client, {**fields, "input_url": peer.url("/ok/fetched")}, upload())
    assert reply.status_code == status, reply.text
    if status == 401:
        assert reply.json() == {"detail": REFUSED}
        assert core.calls == [] and peer.seen() == []  # refused before the URL or the model
    else:
        assert [c["input1"] for c in core.calls] == [b"fetched"]


def test_components_are_needed_once_a_key_is_given():
    proxy = TalomaProxyInterface(Session(), DEPLOYMENT, INSTANCE, free_port(), ModelDouble())
    assert proxy.validate_auth_key(None) is False and proxy.validate_auth_key("") is False
    with pytest.raises(RuntimeError):
        proxy.validate_auth_key("some-key")
    with pytest.raises(RuntimeError):
        proxy.log_prediction_info({"r": 1}, time.time(), b"input", "some-key")


# (case, form fields built from the peer, upload?, status, detail (exact, or prefix ending in ": "),
#  input bytes the model got, paths the URL server saw)
URL_CASES = [
    ("200 body replaces the upload", lambda p: {"input_url": p.url("/ok/from-url")}, True, 200, None,
     b"from-url", ["/ok/from-url"]),
    ("inputUrl when input_url is empty", lambda p: {"input_url": "", "inputUrl": p.url("/ok/second")}, False, 200,
     None, b"second", ["/ok/second"]),
    ("404", lambda p: {"input_url": p.url("/missing")}, True, 400, "HTTP error fetching input URL: 404", None,
     ["/missing"]),
    ("302 is not followed", lambda p: {"inputUrl": p.url("/redirect")}, True, 400,
     "HTTP error fetching input URL: 302", None, ["/redirect"]),
    ("200 with empty body", lambda p: {"input_url": p.url("/empty")}, True, 400, "No input provided", None,
     ["/empty"]),
    ("refused connection", lambda p: {"input_url": refused_url()}, True, 400, "Error fetching input URL: ", None, []),
    ("time-out", lambda p: {"input_url": p.url("/slow")}, True, 408, "Timeout fetching input URL", None, ["/slow"]),
    ("body over the cap", lambda p: {"input_url": p.url("/big/5000")}, True, 400,
     "Error fetching input URL: response body larger than 4096 bytes", None, ["/big/5000"]),
    ("body at the cap", lambda p: {"input_url": p.url("/big/4096")}, False, 200, None, b"x" * 4096, ["/big/4096"]),
    ("ftp scheme", lambda p: {"input_url": f"ftp://127.0.0.1:{p.port}/x"}, True, 400,
     "Error fetching input URL: unsupported URL scheme 'ftp' (only http and https are fetched)", None, []),
    ("file scheme", lambda p: {"input_url": "file:///etc/hostname"}, True, 400,
     "Error fetching input URL: unsupported URL scheme 'file' (only http and https are fetched)", None, []),
    ("data scheme", lambda p: {"input_url": "data:text/plain;base64,eA=="}, True, 400,
     "Error fetching input URL: unsupported URL scheme 'data' (only http and https are fetched)", None, []),
    ("no scheme", lambda p: {"input_url": f"//127.0.0.1:{p.port}/ok/x"}, True, 400,
     "Error fetching input URL: unsupported URL scheme '' (only http and https are fetched)", None, []),
    ("upper-case HTTP is fetched", lambda p: {"input_url": p.url("/ok/up").replace("http:", "HTTP:")}, False,
     200, None, b"up", ["/ok/up"]),
    ("malformed URL", lambda p: {"input_url": "http://[::1"}, True, 400, "Error fetching input URL: ", None, []),
]


@pytest.mark.parametrize("case,fields,with_upload,status,detail,model_input,fetched", URL_CASES,
                         ids=[c[0] for c in URL_CASES])
def test_input_url(case, fields, with_upload, status, detail, model_input, fetched, fresh):
    proxy, session, client, core, peer = fresh
    logged = len(posted_logs(session))
    reply = post(client, {"auth_key": GOOD_KEY, **fields(peer)}, upload() if with_upload else None)
    assert reply.status_code == status, reply.text
    assert [p for _, p, _ in peer.seen("GET")] == fetched
    if status == 200:
        assert [c["input1"] for c in core.calls] == [model_input]
        # The prediction log carries what the model got.
        assert wait_until(lambda: len(posted_logs(session)) == logged + 1)
        assert posted_logs(session)[-1][2]["payload"]["prediction"]["echo"] == model_input.decode("latin-1")
    else:
        assert core.calls == []
        got = reply.json()["detail"]
        assert got.startswith(detail) if detail.endswith(": ") else got == detail
        if detail.endswith(": "):
            assert len(got) > len(detail)
    if "scheme" in case:
        assert "scheme" in reply.json()["detail"]


# Upload cap 10 bytes, the two parts together; over it: 413 before any part is read.
UPLOAD_CAP_CASES = [
    ("at the cap", upload(b"x" * 10), 200),
    ("one byte over", upload(b"x" * 11), 413),
    ("two parts together over", {**upload(b"x" * 6), **upload(b"y" * 5, "input2")}, 413),
    ("two parts together at the cap", {**upload(b"x" * 5), **upload(b"y" * 5, "input2")}, 200),
    ("large part", upload(b"z" * 3_000_000), 413),
]


@pytest.mark.parametrize("case,files,status", UPLOAD_CAP_CASES, ids=[c[0] for c in UPLOAD_CAP_CASES])
def test_uploads_are_capped_before_they_are_read(case, files, status, fresh, monkeypatch):
    proxy, session, client, core, peer = fresh
    read = []
    original = UploadFile.read

    async def recording_read(self, *args):
        read.append(self.filename)
        return await original(self, *args)

    monkeypatch.setattr(UploadFile, "read", recording_read)
    proxy.input_max_bytes = 10
    try:
        reply = post(client, {"auth_key": GOOD_KEY}, files)
    finally:
        proxy.input_max_bytes = 100 * 1024 * 1024
    assert reply.status_code == status, reply.text
    if status == 413:
        assert reply.json() == {"detail": "Uploaded input larger than 10 bytes"}
        assert core.calls == [] and read == []
    else:
        assert len(core.calls) == 1


@pytest.mark.parametrize("name, value, error", [
    ("input_max_bytes", 0, ValueError), ("input_max_bytes", -1, ValueError), ("input_max_bytes", 1.5, TypeError),
    ("input_url_max_bytes", 0, ValueError), ("input_url_max_bytes", None, TypeError),
    ("input_url_timeout", float("nan"), ValueError), ("input_url_timeout", float("inf"), ValueError),
    ("input_url_timeout", 0, ValueError), ("input_url_timeout", "1", TypeError),
])
def test_limits_are_checked_at_construction_and_at_set(name, value, error):
    with pytest.raises(error, match=name):
        TalomaProxyInterface(Session(), DEPLOYMENT, INSTANCE, 8000, ModelDouble(), **{name: value})
    proxy = TalomaProxyInterface(Session(), DEPLOYMENT, INSTANCE, 8000, ModelDouble())
    before = getattr(proxy, name)
    with pytest.raises(error, match=name):
        setattr(proxy, name, value)
    assert getattr(proxy, name) == before


def test_upload_cap_defaults_to_the_url_cap():
    proxy = TalomaProxyInterface(Session(), DEPLOYMENT, INSTANCE, 8000, ModelDouble())
    assert proxy.input_max_bytes == proxy.input_url_max_bytes == 100 * 1024 * 1024
    with pytest.raises(TypeError):
        TalomaProxyInterface(Session(), DEPLOYMENT, INSTANCE, 8000, ModelDouble(), 60.0, 100, 100)


INPUT_CASES = [
    ("nothing", {}, None, 400, None),
    ("only input2", {}, upload(b"second", "input2"), 400, None),
    ("empty upload", {}, upload(b""), 400, None),
    ("input and input2", {}, {**upload(b"first"), **upload(b"second", "input2")}, 200, (b"first", b"second")),
]


@pytest.mark.parametrize("case,fields,files,status,got", INPUT_CASES, ids=[c[0] for c in INPUT_CASES])
def test_inputs(case, fields, files, status, got, fresh):
    proxy, session, client, core, peer = fresh
    reply = post(client, {"auth_key": GOOD_KEY, **fields}, files)
    assert reply.status_code == status
    if status == 400:
        assert reply.json() == {"detail": "No input provided"} and core.calls == []
    else:
        assert [(c["input1"], c["input2"]) for c in core.calls] == [got]
        assert reply.json()["result"] == {"echo": "first", "second": "second"}


FLAG_CASES = [
    ({}, False), ({"apply_post_processing": "true"}, True), ({"apply_post_processing": "TRUE"}, True),
    ({"apply_post_processing": "Yes"}, True), ({"apply_post_processing": "1"}, True),
    ({"apply_post_processing": "false"}, False), ({"apply_post_processing": "no"}, False),
    ({"apply_post_processing": "0"}, False), ({"apply_post_processing": "on"}, False),
    ({"apply_post_processing": " true"}, False), ({"apply_post_processing": "true "}, False),
    ({"apply_post_processing": ""}, False), ({"apply_insight_rules": "true"}, True),
    ({"apply_insight_rules": "True", "apply_post_processing": "false"}, True),
    ({"apply_insight_rules": "no", "apply_post_processing": "yes"}, True), ({"apply_insight_rules": "false"}, False),
]


@pytest.mark.parametrize("fields,flag", FLAG_CASES)
def test_post_processing_switch_and_reply_shape(fields, flag, fresh):
    proxy, session, client, core, peer = fresh
    reply = post(client, {"auth_key": GOOD_KEY, **fields}, upload(b"abc"))
    assert reply.status_code == 200
    assert core.calls[0]["apply_post_processing"] is flag
    body = reply.json()
    result = {"echo": "abc", "second": None}
    if flag:
        assert list(body) == ["status", "message", "result", "insight_rules_result", "insight_rules_applied"]
        assert body == {"status": 1, "message": "Request success", "result": result,
                        "insight_rules_result": {"status": "success"}, "insight_rules_applied": True}
    else:
        assert list(body) == ["status", "message", "result", "insight_rules_applied"]
        assert body == {"status": 1, "message": "Request success", "result": result, "insight_rules_applied": False}


def test_post_processing_asked_without_configuration(fresh):
    proxy, session, client, core, peer = fresh
    core.post_processing = False  # the interface answers no post-processing result
    body = post(client, {"auth_key": GOOD_KEY, "apply_post_processing": "true"}, upload()).json()
    assert "insight_rules_result" not in body and body["insight_rules_applied"] is False


EXTRA_CASES = [
    (None, 200, None), ("", 200, None), ("{}", 200, {}), ('{"a": [1, 2], "b": null}', 200, {"a": [1, 2], "b": None}),
    ("[1]", 400, "extra_params must be a JSON object"), ("null", 400, "extra_params must be a JSON object"),
    ("{oops", 400, "Invalid JSON in extra_params: "),
]


@pytest.mark.parametrize("text,status,expected", EXTRA_CASES)
def test_extra_params(text, status, expected, fresh):
    proxy, session, client, core, peer = fresh
    fields = {"auth_key": GOOD_KEY} if text is None else {"auth_key": GOOD_KEY, "extra_params": text}
    reply = post(client, fields, upload())
    assert reply.status_code == status
    if status == 200:
        assert core.calls[0]["extra_params"] == expected
        assert type(core.calls[0]["extra_params"]) is type(expected)
    else:
        assert reply.json()["detail"].startswith(expected) and core.calls == []


class Unencodable:
    __slots__ = ()  # no __dict__ either: the encoder has nothing to turn into JSON


UNENCODABLE = Unencodable()

# (case, how the interface misbehaves, detail, whether the prediction is logged)
FAILURE_CASES = [
    ("model fails", {"error": RuntimeError("Model inference failed")}, "Model inference failed", False),
    ("model fails with cause", {"error": RuntimeError("Model inference failed: boom")},
     "Model inference failed: boom", False),
    ("pair too short", {"result_override": ("only",)}, "not enough values to unpack (expected 2, got 1)", False),
    ("pair too long", {"result_override": ("one", 2, 3)}, "too many values to unpack (expected 2)", False),
    ("result the encoder cannot convert", {"result_override": (UNENCODABLE, None)}, None, True),
]


@pytest.mark.parametrize("case,misbehaviour,detail,logged", FAILURE_CASES, ids=[c[0] for c in FAILURE_CASES])
def test_inference_failures_answer_500(case, misbehaviour, detail, logged, fresh, debug_logs):
    proxy, session, client, core, peer = fresh
    for name, value in misbehaviour.items():
        setattr(core, name, value)
    reply = post(client, {"auth_key": GOOD_KEY}, upload(f"failing {case}".encode()))
    assert reply.status_code == 500
    text = reply.json()["detail"]
    if detail is not None:
        assert text == detail
    errors = [m for m in messages(debug_logs, logging.ERROR) if m.startswith("Proxy error: ")]
    assert errors == [f"Proxy error: {text}"]
    # A later good request is logged; the queue is FIFO, so by then the failing one was
    # sent too, if it was queued at all.
    core.error = core.result_override = None
    marker = f"marker {case}"
    assert post(client, {"auth_key": GOOD_KEY}, upload(marker.encode())).status_code == 200
    assert wait_until(lambda: any(c[2]["payload"]["prediction"] == {"echo": marker, "second": None}
                                  for c in posted_logs(session)))
    predictions = [c[2]["payload"]["prediction"] for c in posted_logs(session)]
    assert sum(p is UNENCODABLE for p in predictions) == (1 if logged else 0)
    assert not any(p == "only" or p == "one" or (isinstance(p, dict) and p.get("echo") == f"failing {case}")
                   for p in predictions)


def test_route_is_an_awaited_coroutine_with_the_form_signature(fresh):
    from fastapi.dependencies.models import _is_coroutine_callable

    proxy, session, client, core, peer = fresh
    (route,) = [r for r in proxy.app.routes if getattr(r, "path", None) == "/inference"]
    assert route.methods == {"POST"} and _is_coroutine_callable(route.endpoint)
    params = inspect.signature(route.endpoint).parameters
    assert list(params) == ["auth_key", "authKey", "input", "input2", "input_url", "inputUrl", "extra_params",
                            "apply_post_processing", "apply_insight_rules"]
    assert [params[n].default.default for n in params] == [None] * 7 + ["false", "false"]

    schema = client.get("/openapi.json").json()
    body = schema["paths"]["/inference"]["post"]["requestBody"]["content"]["multipart/form-data"]["schema"]
    fields = schema["components"]["schemas"][body["$ref"].rsplit("/", 1)[-1]]["properties"]
    assert set(fields) == set(params)
    assert "binary" in str(fields["input"]) and "binary" in str(fields["input2"])

    assert post(client, {"auth_key": GOOD_KEY}, upload()).status_code == 200
    assert core.calls[-1]["thread"] == "ProxyServer"  # served on the server's loop, not a worker thread


def test_inference_method_passes_four_positional_values():
    seen = []

    class Core:
        async def inference(self, *args, **kwargs):
            seen.append((args, kwargs))
            return "result", None

    proxy = TalomaProxyInterface(Session(), DEPLOYMENT, INSTANCE, free_port(), Core())
    assert asyncio.run(proxy.inference(b"a")) == ("result", None)
    assert asyncio.run(proxy.inference(b"a", b"b", {"k": 1}, True)) == ("result", None)
    assert seen == [((b"a", None, None, False), {}), ((b"a", b"b", {"k": 1}, True), {})]


def test_route_awaits_the_proxys_own_inference():
    class Tagging(TalomaProxyInterface):
        async def inference(self, input1, input2=None, extra_params=None, apply_post_processing=False):
            result, insight = await super().inference(input1, input2, extra_params, apply_post_processing)
            return {"tagged": result}, insight

    core = ModelDouble()
    with running_proxy(core, proxy_class=Tagging) as (proxy, session, base):
        reply = httpx.post(base + "/inference", data={"auth_key": GOOD_KEY}, files=upload(), trust_env=False)
    assert reply.status_code == 200
    assert list(reply.json()["result"]) == ["tagged"]
    assert len(core.calls) == 1


def test_construction_starts_nothing():
    before = set(threading.enumerate())
    session = Session()
    core = ModelDouble()
    proxy = TalomaProxyInterface(session, DEPLOYMENT, INSTANCE, free_port(), core)
    # Threads of earlier tests may end meanwhile; none may begin.
    assert set(threading.enumerate()) - before == set() and session.rpc.calls == []
    assert proxy.logger is None and proxy.auth_key_validator is None and proxy._server is None
    assert proxy.rpc is session.rpc and proxy.predict_core is core and not proxy._shutdown_event.is_set()


def test_fields_hold_none_like_attributes():
    proxy = TalomaProxyInterface(Session(), DEPLOYMENT, INSTANCE, 8000, ModelDouble())
    for name in ["session", "rpc", "deployment_id", "deployment_instance_id", "external_port", "app", "logger",
                 "auth_key_validator", "predict_core", "_shutdown_event", "_server", "_server_thread"]:
        setattr(proxy, name, None)
        assert getattr(proxy, name) is None, name


@pytest.mark.parametrize("args,error", [
    ((Session(), 1, INSTANCE, 8000), TypeError), ((Session(), DEPLOYMENT, None, 8000), TypeError),
    ((Session(), DEPLOYMENT, INSTANCE, "8000"), TypeError), ((Session(), DEPLOYMENT, INSTANCE, True), TypeError),
    ((object(), DEPLOYMENT, INSTANCE, 8000), AttributeError)])
def test_construction_refuses_bad_arguments(args, error):
    with pytest.raises(error):
        TalomaProxyInterface(*args, ModelDouble())


def proxy_lines(caplog):
    return [m for m in messages(caplog) if not m.startswith(("Starting prediction", "Successfully loaded"))]


def test_stop_before_start_and_twice(debug_logs):
    session = Session()
    before = set(threading.enumerate())
    proxy = TalomaProxyInterface(session, DEPLOYMENT, INSTANCE, free_port(), ModelDouble())
    proxy.stop()
    assert proxy_lines(debug_logs) == ["Stopping proxy server...", "Running cleanup for TalomaProxyInterface",
                                       "Cleanup complete", "Proxy server stopped"]
    debug_logs.clear()
    proxy.stop()
    assert proxy_lines(debug_logs) == ["Stopping proxy server...", "Proxy server stopped"]
    # Threads of earlier tests may end meanwhile; none may begin.
    assert set(threading.enumerate()) - before == set() and session.rpc.calls == []
    # A stopped proxy does not serve again, and says so.
    with pytest.raises(RuntimeError, match="^Proxy server was stopped and cannot start again$"):
        proxy.start()
    assert proxy.logger is None and proxy.auth_key_validator is None
    assert "Proxy server thread started successfully" not in messages(debug_logs)
    assert proxy._server_thread is None  # nothing was started


class FailingStartLogger(proxy_support.RequestsLogger):
    def start(self):
        raise RuntimeError("logger start failed")


@pytest.mark.parametrize("failure", ["port in use", "on_start fails"])
def test_a_server_that_cannot_start_makes_start_raise(failure, debug_logs, monkeypatch):
    session = Session()
    port = free_port()
    holder = None
    if failure == "port in use":
        holder = socket.socket()
        holder.bind(("127.0.0.1", port))
        holder.listen()
    else:
        monkeypatch.setattr(proxy_support, "RequestsLogger", FailingStartLogger)
    proxy = TalomaProxyInterface(session, DEPLOYMENT, INSTANCE, port, ModelDouble())
    try:
        with pytest.raises(RuntimeError, match="Proxy server failed to start"):
            proxy.start()
        assert any(m.startswith("Failed to start proxy server: ") for m in messages(debug_logs, logging.ERROR))
        assert "Proxy server thread started successfully" not in messages(debug_logs)
        assert not proxy._server_thread.is_alive()
    finally:
        proxy.stop()
        if holder:
            holder.close()
    # Whatever the start-up created is stopped by now, once.
    assert proxy.auth_key_validator._stop.is_set()
    assert messages(debug_logs).count("Running cleanup for TalomaProxyInterface") == 1
    if failure == "on_start fails":
        assert "Stopped auth key validator" in messages(debug_logs)


@pytest.mark.parametrize("validator_stop_fails", [False, True])
def test_components_start_and_stop_in_order_once(validator_stop_fails, monkeypatch, debug_logs):
    events = []

    class Validator(proxy_support.AuthKeyValidator):
        def __init__(self, *args):
            super().__init__(*args)
            events.append("validator created")

        def start(self):
            events.append("validator started")
            super().start()

        def stop(self):
            events.append("validator stopped")
            super().stop()
            if validator_stop_fails:
                raise RuntimeError("validator jammed")

    class Logger(proxy_support.RequestsLogger):
        def __init__(self, *args):
            super().__init__(*args)
            events.append("logger created")

        def start(self):
            events.append("logger started")
            super().start()

        def stop(self):
            events.append("logger stopped")
            super().stop()

    monkeypatch.setattr(proxy_support, "AuthKeyValidator", Validator)
    monkeypatch.setattr(proxy_support, "RequestsLogger", Logger)
    proxy = TalomaProxyInterface(Session(), DEPLOYMENT, INSTANCE, free_port(), ModelDouble())
    before = set(threading.enumerate())
    proxy.on_start()
    assert events == ["logger created", "validator created", "validator started", "logger started"]
    assert asyncio.run(proxy.on_stop()) is None
    asyncio.run(proxy.on_stop())
    proxy.stop()
    assert events[4:] == ["validator stopped", "logger stopped"]
    for thread in set(threading.enumerate()) - before:
        thread.join(5)
        assert not thread.is_alive()
    lines = proxy_lines(debug_logs)
    assert lines.count("Running cleanup for TalomaProxyInterface") == 1
    assert ("Error stopping auth key validator: validator jammed" in lines) == validator_stop_fails
    assert ("Stopped auth key validator" in lines) != validator_stop_fails
    assert "Stopped request logger" in lines
    assert lines[-3:] == ["Cleanup complete", "Stopping proxy server...", "Proxy server stopped"]


@pytest.fixture
def severe_records(monkeypatch):
    """Records at ERROR or above from any logger, also those that do not propagate
    (uvicorn's own loggers)."""
    seen = []
    handle = logging.Logger.handle

    def recording(self, record):
        if record.levelno >= logging.ERROR:
            seen.append(record)
        return handle(self, record)

    monkeypatch.setattr(logging.Logger, "handle", recording)
    return seen


def test_a_normal_stop_logs_no_error_and_cleans_up_once(severe_records, debug_logs):
    core = ModelDouble()
    with running_proxy(core) as (proxy, session, base):
        reply = httpx.post(base + "/inference", data={"auth_key": GOOD_KEY}, files=upload(), trust_env=False)
        assert reply.status_code == 200
        started = time.monotonic()
    assert time.monotonic() - started < 5
    assert [(r.name, r.getMessage()) for r in severe_records] == []
    assert not proxy._server_thread.is_alive()
    lines = messages(debug_logs)
    assert "Proxy server thread stopped successfully" in lines
    assert lines.count("Running cleanup for TalomaProxyInterface") == 1
    # The server's orderly shutdown ran the lifespan's exit, before the thread ended.
    assert lines.index("Running cleanup for TalomaProxyInterface") < lines.index("Proxy server thread stopped successfully")
    with pytest.raises(RuntimeError, match="^Proxy server was stopped and cannot start again$"):
        proxy.start()


def test_second_start_is_refused_with_a_warning(debug_logs):
    with running_proxy(ModelDouble()) as (proxy, session, base):
        thread = proxy._server_thread
        proxy.start()
        assert proxy._server_thread is thread
        assert "Proxy server already started" in messages(debug_logs, logging.WARNING)
        assert httpx.post(base + "/inference", data={"auth_key": GOOD_KEY}, files=upload(), trust_env=False).status_code == 200


def test_shutting_down_proxy_answers_503_before_looking_at_the_key(peer):
    core = ModelDouble()
    with running_proxy(core) as (proxy, session, base):
        proxy._shutdown_event.set()  # what stop does first
        reply = httpx.post(base + "/inference", files=upload(), trust_env=False)
        assert (reply.status_code, reply.json()) == (503, {"detail": "Server is shutting down"})
        assert core.calls == []


def test_shutdown_noticed_just_before_the_inference(peer):
    core = ModelDouble()
    with running_proxy(core) as (proxy, session, base):
        peer.on_get = lambda path: proxy._shutdown_event.set()  # stop begins while the URL is fetched
        reply = httpx.post(base + "/inference", data={"auth_key": GOOD_KEY, "input_url": peer.url("/ok/x")},
                           trust_env=False)
        assert (reply.status_code, reply.json()) == (503, {"detail": "Server is shutting down"})
        assert core.calls == []


def threads_of(proxy):
    return [t for t in threading.enumerate() if t.name == "ProxyServer"]


@pytest.mark.parametrize("waiting_on", ["its inference", "its input URL"])
def test_stop_while_a_request_waits(waiting_on, peer, debug_logs):
    core = ModelDouble()
    core.park = waiting_on == "its inference"
    fields = {"auth_key": GOOD_KEY}
    if waiting_on == "its input URL":
        fields["input_url"] = peer.url("/slow")
    answers = []
    with running_proxy(core) as (proxy, session, base):
        client = threading.Thread(target=lambda: answers.append(
            httpx.post(base + "/inference", data=fields, files=upload(), timeout=30, trust_env=False)))
        client.start()
        assert wait_until(lambda: core.entered.is_set() or peer.seen("GET"), timeout=10)
        logger, validator = proxy.logger, proxy.auth_key_validator
        proxy.stop()
        client.join(30)
    (reply,) = answers
    assert (reply.status_code, reply.json()) == (503, {"detail": "Request cancelled due to server shutdown"})
    cancelled_line = "Request cancelled during inference due to shutdown" in messages(debug_logs, logging.INFO)
    assert cancelled_line == (waiting_on == "its inference")  # the URL fetch logs nothing
    assert not proxy._server_thread.is_alive()
    assert "Proxy server thread stopped successfully" in messages(debug_logs)
    assert messages(debug_logs).count("Running cleanup for TalomaProxyInterface") == 1
    assert validator._stop.is_set() and logger._stop
    assert posted_logs(session) == []
    # The stopped server no longer accepts connections.
    with pytest.raises(httpx.ConnectError):
        httpx.post(base + "/inference", trust_env=False)


def test_stop_is_bounded_while_a_model_call_holds_the_loop(debug_logs):
    core = ModelDouble()
    core.hold = threading.Event()
    with running_proxy(core) as (proxy, session, base):
        client = threading.Thread(target=lambda: httpx.post(
            base + "/inference", data={"auth_key": GOOD_KEY}, files=upload(), timeout=30, trust_env=False))
        client.start()
        assert core.entered.wait(10)
        proxy.stop()  # joins 5 s, then cleans up itself
        lines = proxy_lines(debug_logs)
        assert "Proxy server thread did not stop within timeout" in lines
        cut = lines.index("Proxy server thread did not stop within timeout")
        assert lines[cut + 1:cut + 6] == ["Running cleanup for TalomaProxyInterface", "Stopped auth key validator",
                                          "Stopped request logger", "Cleanup complete", "Proxy server stopped"]
        core.hold.set()
        proxy._server_thread.join(15)
        client.join(30)
    assert not proxy._server_thread.is_alive()
    # The lifespan's exit found the cleanup done.
    assert messages(debug_logs).count("Running cleanup for TalomaProxyInterface") == 1


def test_load_every_request_answered_and_logged_once():
    clients, per_client = 64, 50
    core = ModelDouble()
    with running_proxy(core) as (proxy, session, base):
        port = int(base.rsplit(":", 1)[1])

        async def one_client(c):
            answers = []
            async with KeepAliveClient(port) as http:
                for i in range(per_client):
                    status, body = await http.post("/inference", {"auth_key": GOOD_KEY},
                                                   {"input": ("x", f"c{c}-r{i}".encode())})
                    answers.append((status, json.loads(body)["result"]["echo"] if status == 200 else body))
            return answers

        async def main():
            return await asyncio.wait_for(asyncio.gather(*(one_client(c) for c in range(clients))), 90)

        results = asyncio.run(main())
    expected = {f"c{c}-r{i}" for c in range(clients) for i in range(per_client)}
    assert all(status == 200 for per in results for status, _ in per)
    assert {echo for per in results for _, echo in per} == expected
    # stop has told the logger to drain: every entry reaches the backend, once.
    assert wait_until(lambda: len(posted_logs(session)) >= len(expected), timeout=60)
    logged = collections.Counter(c[2]["payload"]["prediction"]["echo"] for c in posted_logs(session))
    assert set(logged) == expected and set(logged.values()) == {1}
    assert all(c[2]["payload"]["_idDeploymentInstance"] == INSTANCE for c in posted_logs(session))
