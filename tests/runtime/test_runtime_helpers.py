import asyncio
import datetime
import inspect
import json
import logging
import re
import threading
import time

import pytest

probe = pytest.importorskip("_taloma_rt_probe")


class MyStr(str):
    pass


class MyDict(dict):
    pass


@pytest.mark.parametrize("v, kind, none_ok, expected_error", [
    ("a", "text", False, None),
    (MyStr("a"), "text", False, "value must be str, not MyStr"),
    (b"a", "text", False, "value must be str, not bytes"),
    ({}, "map", False, None),
    (MyDict(), "map", False, "value must be dict, not MyDict"),
    ([], "list", False, None),
    ((), "list", False, "value must be list, not tuple"),
    (3, "integer", False, None),
    (True, "integer", False, "value must be int, not bool"),
    (3.0, "integer", False, "value must be int, not float"),
    (1.5, "float", False, None),
    (1, "float", False, "value must be float, not int"),
    (1, "number", False, None),
    (False, "number", False, "value must be int or float, not bool"),
    (b"x", "bytes", False, None),
    (bytearray(b"x"), "bytes", False, "value must be bytes, not bytearray"),
    (None, "text", False, "value must be str, not NoneType"),
    (None, "text", True, None),
    (5, "text", True, "value must be str or None, not int"),
])
def test_kind_checks(v, kind, none_ok, expected_error):
    if expected_error is None:
        probe.check_kind(v, kind, none_ok)
    else:
        with pytest.raises(TypeError) as info:
            probe.check_kind(v, kind, none_ok)
        assert str(info.value) == expected_error


def test_coroutine_operations_check_kinds_at_the_call():
    with pytest.raises(TypeError, match="integer must be int, not bool"):
        probe.checked("t", {}, True)
    with pytest.raises(TypeError, match="number must be int or float or None, not str"):
        probe.checked("t", {}, 1, number="1")
    assert asyncio.run(probe.checked("t", {}, 1)) == {"text": "t"}


def test_logging_goes_through_python_logging(caplog):
    caplog.set_level(logging.INFO)
    probe.log("taloma.test", logging.INFO, "100% done {x}")
    probe.log("", logging.WARNING, "root says")
    probe.log("taloma.test", logging.DEBUG, "hidden")
    got = [(r.name, r.levelno, r.getMessage()) for r in caplog.records]
    assert got == [("taloma.test", logging.INFO, "100% done {x}"), ("root", logging.WARNING, "root says")]


def test_lazy_logging_formats_only_when_enabled(caplog):
    caplog.set_level(logging.INFO, logger="taloma.lazy")
    assert probe.log_lazy("taloma.lazy", logging.DEBUG) == 0
    assert probe.log_lazy("taloma.lazy", logging.INFO) == 1
    assert [r.getMessage() for r in caplog.records] == ["made lazily"]


def test_enabled_check_follows_level_changes():
    # The check may answer from what the logger cached; every way of changing the
    # answer must still be seen at once.
    lg = logging.getLogger("taloma.levels")
    lg.setLevel(logging.WARNING)
    try:
        assert probe.log_lazy("taloma.levels", logging.INFO) == 0
        lg.setLevel(logging.INFO)
        assert probe.log_lazy("taloma.levels", logging.INFO) == 1
        lg.disabled = True
        assert probe.log_lazy("taloma.levels", logging.INFO) == 0
        lg.disabled = False
        logging.disable(logging.INFO)
        assert probe.log_lazy("taloma.levels", logging.INFO) == 0
        logging.disable(logging.NOTSET)
        assert probe.log_lazy("taloma.levels", logging.INFO) == 1
        logging.getLogger("taloma").setLevel(logging.ERROR)  # a parent's level counts once ours is unset
        lg.setLevel(logging.NOTSET)
        assert probe.log_lazy("taloma.levels", logging.WARNING) == 0
    finally:
        lg.setLevel(logging.NOTSET)
        lg.disabled = False
        logging.getLogger("taloma").setLevel(logging.NOTSET)
        logging.disable(logging.NOTSET)


def test_logging_with_exception_info(caplog):
    caplog.set_level(logging.ERROR)
    try:
        raise ValueError("kaput")
    except ValueError as e:
        probe.log_exc("taloma.exc", "failed", e)
    (record,) = caplog.records
    assert record.exc_info[0] is ValueError and "kaput" in caplog.text


@pytest.mark.parametrize("v", ["é", 1.0, 1e16, None, True, [1, "a"], {"k": (1,)}, b"\x00\xff", 10**30])
def test_str_and_repr_are_pythons(v):
    assert probe.py_str(v) == str(v)
    assert probe.py_repr(v) == repr(v)


@pytest.mark.parametrize("url, shown, secret", [
    ("http://alice:S3CRET@h:1/inference", "http://h:1/inference", "S3CRET"),
    ("https://tok3n@h/x?q=1", "https://h/x?q=1", "tok3n"),        # no password: the user is the secret
    ("http://al:p@ss@h/", "http://h/", "p@ss"),                   # the authority's last "@" ends it
    ("http://h/a@b?next=http://u:pw@x/y", "http://h/a@b?next=http://x/y", ""),
    # Read from the raw text: a raw "#", "/", "?" or "@" in a password does not end it.
    ("http://alice:S3#CRET@h/x", "http://h/x", "S3#CRET"),
    ("http://alice:S3/CRET@[::1]:8/x", "http://[::1]:8/x", "S3/CRET"),
    ("http://alice:S3?CR@ET@h?q=1", "http://h?q=1", "S3?CR@ET"),
    ("http://alice:S3%23CRET@h/x", "http://h/x", "S3%23CRET"),
    ("alice:S3#CRET@127.0.0.1:8000", "127.0.0.1:8000", "S3#CRET"),
    ("http://alice:S3/CR@ET/x", "http://ET/x", "S3/CR"),
    ("http://[::1]:8/a@b", "http://[::1]:8/a@b", ""),  # a plain host and port: the "@" is the path's
    ("alice:S3CRET@127.0.0.1:8000", "127.0.0.1:8000", "S3CRET"),  # a bare authority, as Triton's url
    ("alice:S3CRET@[::1]:8000", "[::1]:8000", "S3CRET"),
    ("127.0.0.1:8000", "127.0.0.1:8000", ""),
    ("/data/a@b.mp4", "/data/a@b.mp4", ""),
    ("", "", ""),
])
def test_url_settings_lose_their_user_information_in_texts(url, shown, secret):
    assert (probe.loggable_url(url), probe.url_secret(url)) == (shown, secret)


@pytest.mark.parametrize("text, secret, expected", [
    ("for url 'http://alice:S3CRET@h:1/x'", "", "for url 'http://h:1/x'"),
    ("a http://u:p(w)'x@h and b https://v:q@k", "", "a http://h and b https://k"),
    ("ftp://u:S3CRET@h, then S3CRET alone", "S3CRET", "ftp://h, then *** alone"),
    ("rtsp://h/live no credentials @ all", "", "rtsp://h/live no credentials @ all"),
    ("{'detail': 'http://alice:S3#C/R?E@T@h/x', 'user': 'bob@mail'}", "", "{'detail': 'http://h/x', 'user': 'bob@mail'}"),
    # The secret as given, decoded and encoded (fully, or with sub-delimiters kept).
    ("S3%23C S3#C S3%23C%21 S3#C! S3%23C! s3#c", "S3%23C", "*** *** ***%21 ***! ***! s3#c"),
    ("a!b# a%21b%23 a!b%23 A!B#", "a!b#", "*** *** *** A!B#"),
    # A raw "#", "/" or "?" in it: its pieces as a parser's errors quote them.
    ("Invalid port: 'S3'; path /CR@ET?x", "S3#CR@ET?x", "Invalid port: '***'; path /***@***?***"),
    ("Invalid port: 'S3'", "S3@CRET", "Invalid port: 'S3'"),
    ("x", "", "x"),
])
def test_redacted_texts(text, secret, expected):
    assert probe.redacted(text, secret) == expected


@pytest.mark.parametrize("host, expected", [
    ("::1", "[::1]"), ("[::1]", "[::1]"), ("10.0.0.1", "10.0.0.1"),
    ("alice:S3CRET@10.0.0.1", "alice:S3CRET@10.0.0.1"), ("alice:S3CRET@::1", "alice:S3CRET@[::1]"),
])
def test_url_hosts(host, expected):
    assert probe.url_host(host) == expected


def test_python_texts_keep_every_character():
    url = "rtsp://u:p\udc80@cam\u00e9/live\ud800"
    assert probe.without_userinfo(url) == "rtsp://cam\u00e9/live\ud800"
    plain = "rtsp://cam/live"
    assert probe.without_userinfo(plain) is plain


@pytest.mark.parametrize("us", [0, 1, 999_999, 1_700_000_000_000_000, 1_700_000_000_123_456, -1, 253402300799_999_999])
def test_utc_times_are_pythons(us):
    expected = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(microseconds=us)
    assert probe.utc_datetime(us) == expected and probe.utc_datetime(us).tzinfo is datetime.timezone.utc
    assert probe.utc_iso(us) == expected.isoformat()


@pytest.mark.parametrize("data", [b"", b"a", b"ab", b"abc", bytes(range(256)), bytearray(b"xyz1"), memoryview(b"q" * 7)])
def test_b64encode_is_pythons(data):
    import base64
    assert probe.b64encode(data) == base64.b64encode(data).decode("ascii")


def test_b64encode_refuses_text():
    with pytest.raises(TypeError, match="bytes-like object is required, not 'str'"):
        probe.b64encode("abc")


def test_time_uuid_and_json_helpers():
    stamp = datetime.datetime.fromisoformat(probe.utc_now_iso())
    assert stamp.utcoffset() == datetime.timedelta(0)
    assert abs((datetime.datetime.now(datetime.timezone.utc) - stamp).total_seconds()) < 5
    ids = {probe.uuid4_hex() for _ in range(1000)}
    assert len(ids) == 1000
    assert all(re.fullmatch(r"[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}", i) for i in ids)
    doc = {"ü": [1, 2.5, None, True], "n": {"x": "y"}}
    assert probe.json_dumps(doc) == json.dumps(doc)
    assert probe.json_loads(json.dumps(doc)) == doc
    with pytest.raises(json.JSONDecodeError):
        probe.json_loads("{bad")


def test_threads_are_python_threads_with_bounded_join():
    t = probe.start_sleeper("TalomaSleeper", True, 0.3)
    assert t.name == "TalomaSleeper" and t.daemon
    assert t in threading.enumerate()
    started = time.monotonic()
    assert probe.join_thread(t, 0.01) is False
    # The main thread kept running while the worker slept without the GIL.
    assert time.monotonic() - started < 0.25
    assert probe.join_thread(t, 5) is True
    unnamed = probe.start_sleeper("", False, 0)
    assert unnamed.name.startswith("Thread-") and not unnamed.daemon
    assert probe.join_thread(unnamed, 5) is True


def test_thread_body_errors_reach_excepthook(monkeypatch):
    seen = []
    monkeypatch.setattr(threading, "excepthook", seen.append)
    assert probe.join_thread(probe.start_raiser("body failed"), 5) is True
    (args,) = seen
    assert args.exc_type is ValueError and str(args.exc_value) == "body failed"


class Owner:
    steps = 0
    done = False


@pytest.mark.parametrize("ending", ["done", "owner freed"])
def test_loop_holds_its_owner_weakly(ending):
    owner, event = Owner(), threading.Event()
    thread = probe.start_counting_loop(owner, event, 0.02)
    deadline = time.monotonic() + 5
    while owner.steps < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert owner.steps >= 3 and thread.is_alive()
    if ending == "done":
        owner.done = True
    else:
        del owner  # nothing else holds it: the loop ends at its next step
    assert probe.join_thread(thread, 5) is True
    assert not event.is_set()


def make_signature():
    from fastapi import Form
    P = inspect.Parameter
    return inspect.Signature([
        P("name", P.KEYWORD_ONLY, default=Form(None), annotation=str | None),
        P("count", P.KEYWORD_ONLY, default=Form("1"), annotation=str),
    ])


def test_coroutine_function_passes_host_checks():
    sig = make_signature()
    ep = probe.make_endpoint(sig)
    assert asyncio.iscoroutinefunction(ep)
    assert inspect.signature(ep) == sig
    assert ep.__name__ == "endpoint"
    assert asyncio.run(ep(a=1)) == {"a": 1}


def test_fastapi_awaits_the_native_endpoint():
    from fastapi import FastAPI
    from fastapi.dependencies.models import _is_coroutine_callable
    from fastapi.testclient import TestClient

    ep = probe.make_endpoint(make_signature())
    assert _is_coroutine_callable(ep)
    app = FastAPI()
    app.post("/echo")(ep)
    with TestClient(app) as client:
        reply = client.post("/echo", data={"name": "x"})
        schema = client.get("/openapi.json").json()
    # Run in a thread pool instead of awaited, the reply would be an unserialisable coroutine.
    assert reply.status_code == 200 and reply.json() == {"name": "x", "count": "1"}
    body = schema["paths"]["/echo"]["post"]["requestBody"]["content"]
    assert "application/x-www-form-urlencoded" in body


class FastProbe:
    """The signature the probe's hand-bound `call` declares."""

    def call(self, a, b, c=None, *, d=None):
        return [a, b, c, d]


@pytest.mark.parametrize("args, kwargs", [
    ((1, 2), {}),
    ((1,), {"b": 2, "d": 4}),
    ((), {"a": 1, "b": 2, "c": 3}),
    ((1, 2, 3, 4), {}),
    ((1,), {}),
    ((), {}),
    ((), {"c": 3}),
    ((1, 2), {"e": 5}),
    ((1, 2), {"a": 1}),
])
def test_fast_call_binding_matches_python(args, kwargs):
    def outcome(obj):
        try:
            return obj.call(*args, **kwargs)
        except TypeError as e:
            return str(e)
    assert outcome(probe.FastProbe()) == outcome(FastProbe())
