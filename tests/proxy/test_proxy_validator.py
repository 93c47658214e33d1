"""AuthKeyValidator against the recording backend client."""
import logging
import threading
import time
from datetime import datetime, timezone

import pytest

from proxy_kit import iso_in, keys_reply, messages, wait_until
from taloma_common.session import Session, failed, ok
from taloma_inference.deploy.server.proxy.proxy_support import AuthKeyValidator

FUTURE = iso_in(3600)
PAST = iso_in(-3600)
NEW = {"key": "new", "expiryTime": FUTURE}


def make_validator(*replies):
    session = Session()
    validator = AuthKeyValidator("dep-1", session)
    return validator, session.rpc


# (case, reply (or exception raised by the backend client, or a function making the reply), refresh raises,
#  key set afterwards (None: the previous set stays), log lines expected (level, prefix))
REFRESH_CASES = [
    ("success false", failed("denied"), False, None, [(logging.ERROR, "Failed to fetch auth keys")]),
    ("null reply", None, True, None, [(logging.ERROR, "Error fetching auth keys: ")]),
    ("backend raises", ConnectionError("backend down"), True, None,
     [(logging.ERROR, "Error fetching auth keys: backend down")]),
    ("no data", {"success": True}, True, None, [(logging.ERROR, "Error fetching auth keys: 'data'")]),
    ("no authKeys", ok({}), True, None, [(logging.ERROR, "Error fetching auth keys: 'authKeys'")]),
    ("authKeys empty", keys_reply(), False, None, [(logging.DEBUG, "No auth keys found for deployment")]),
    ("authKeys null", ok({"authKeys": None}), False, None, [(logging.DEBUG, "No auth keys found for deployment")]),
    ("authKeys not a list", ok({"authKeys": "abc"}), True, None, [(logging.ERROR, "Error fetching auth keys: ")]),
    ("future and past", keys_reply(NEW, {"key": "gone", "expiryTime": iso_in(-1)}), False, {"new"},
     [(logging.DEBUG, "Skipping expired auth key"), (logging.DEBUG, "Successfully loaded 1 valid auth keys")]),
    ("entry without expiry", keys_reply({"key": "x"}, NEW), False, {"new"},
     [(logging.ERROR, "Invalid auth key data: 'expiryTime'")]),
    ("unexpired entry without key", keys_reply({"expiryTime": FUTURE}), False, set(),
     [(logging.ERROR, "Invalid auth key data: 'key'"), (logging.DEBUG, "Successfully loaded 0 valid auth keys")]),
    ("expired entry without key", keys_reply({"expiryTime": PAST}, NEW), False, {"new"},
     [(logging.DEBUG, "Skipping expired auth key")]),
    ("unreadable expiry", keys_reply({"key": "x", "expiryTime": "soon"}, NEW), False, {"new"},
     [(logging.ERROR, "Invalid auth key data: ")]),
    ("null expiry", keys_reply({"key": "x", "expiryTime": None}, NEW), True, None,
     [(logging.ERROR, "Error fetching auth keys: ")]),
    ("entry not a map", keys_reply("abc", NEW), True, None, [(logging.ERROR, "Error fetching auth keys: ")]),
    ("key is a list", keys_reply({"key": ["a"], "expiryTime": FUTURE}), True, None,
     [(logging.ERROR, "Error fetching auth keys: ")]),
    # Built when the backend is asked: a short expiry fixed at collection would pass before a
    # late-running case gets here.
    ("key listed twice", lambda *call: keys_reply(NEW, {"key": "new", "expiryTime": iso_in(60)}), False, {"new"},
     [(logging.DEBUG, "Successfully loaded 1 valid auth keys")]),
    ("all expired", keys_reply({"key": "x", "expiryTime": PAST}), False, set(),
     [(logging.DEBUG, "Skipping expired auth key"), (logging.DEBUG, "Successfully loaded 0 valid auth keys")]),
]


@pytest.mark.parametrize("case,reply,raises,after,lines", REFRESH_CASES, ids=[c[0] for c in REFRESH_CASES])
def test_refresh_replies(case, reply, raises, after, lines, debug_logs):
    validator, rpc = make_validator()
    rpc.script("GET", "/v1/inference/", keys_reply({"key": "prev", "expiryTime": FUTURE}))
    validator.update_auth_keys()
    assert validator("prev")
    debug_logs.clear()

    rpc.script("GET", "/v1/inference/", reply)
    if raises:
        with pytest.raises(Exception):
            validator.update_auth_keys()
    else:
        validator.update_auth_keys()

    expected = {"prev"} if after is None else after
    assert validator.auth_keys == expected
    assert validator("prev") == ("prev" in expected)
    for level, prefix in lines:
        assert any(m.startswith(prefix) for m in messages(debug_logs, level)), (prefix, messages(debug_logs))
    skipped = messages(debug_logs, logging.DEBUG).count("Skipping expired auth key")
    assert skipped == sum(1 for lv, p in lines if p == "Skipping expired auth key")
    # The key never reaches a log line.
    assert not any("prev" in m or "new" in m for m in messages(debug_logs))
    assert rpc.calls_to("GET")[-1] == ("GET", "/v1/inference/dep-1",
                                       {"params": None, "headers": None, "timeout": None, "raise_exception": False})


def test_no_key_passes_before_the_first_refresh_and_match_is_exact():
    validator, rpc = make_validator()
    assert validator.auth_keys == set()
    assert not validator("abc")
    rpc.script("GET", "/v1/inference/", keys_reply({"key": "Abc", "expiryTime": FUTURE}))
    validator.update_auth_keys()
    assert [validator(k) for k in ("Abc", "abc", "Abc ", " Abc", "", None, b"Abc")] == \
        [True, False, False, False, False, False, False]


def test_a_key_is_refused_once_it_expires_without_a_refresh():
    validator, rpc = make_validator()
    rpc.script("GET", "/v1/inference/", keys_reply({"key": "short", "expiryTime": iso_in(2)}, NEW))
    validator.update_auth_keys()
    assert validator("short") and validator("new")
    rpc.script("GET", "/v1/inference/", ConnectionError("backend down"))  # refreshes now fail
    with pytest.raises(ConnectionError):
        validator.update_auth_keys()
    assert wait_until(lambda: not validator("short"), timeout=10)
    assert validator("new")


def utc(*args):
    return datetime(*args, tzinfo=timezone.utc).timestamp()


EXPIRY_TEXTS = [
    ("2030-01-02T03:04:05Z", utc(2030, 1, 2, 3, 4, 5)),
    ("2030-01-02T03:04:05.5Z", utc(2030, 1, 2, 3, 4, 5, 500000)),
    ("2030-01-02T03:04:05.123456789+02:00", utc(2030, 1, 2, 1, 4, 5, 123456)),
    ("2030-01-02T03:04:05.1-05:00", utc(2030, 1, 2, 8, 4, 5, 100000)),
    ("2030-01-02T03:04:05+01:00", utc(2030, 1, 2, 2, 4, 5)),
    ("2030-01-02T03:04:05.25", datetime(2030, 1, 2, 3, 4, 5, 250000).timestamp()),  # local time
    ("2030-01-02T03:04:05", datetime(2030, 1, 2, 3, 4, 5).timestamp()),
]


@pytest.mark.parametrize("text,expected", EXPIRY_TEXTS)
def test_parse_expiry_time(text, expected):
    validator, _ = make_validator()
    assert validator._parse_expiry_time(text) == pytest.approx(expected, abs=1e-6)


@pytest.mark.parametrize("value,error", [("garbage", ValueError), ("2030-13-45T00:00:00Z", ValueError),
                                         (None, TypeError), (1893456000, TypeError)])
def test_parse_expiry_time_refuses(value, error):
    validator, _ = make_validator()
    with pytest.raises(error):
        validator._parse_expiry_time(value)


def new_threads(before):
    return [t for t in threading.enumerate() if t not in before]


def test_refresher_thread_refreshes_at_once_and_stops_during_its_wait(debug_logs):
    validator, rpc = make_validator()
    rpc.script("GET", "/v1/inference/", keys_reply(NEW))
    before = set(threading.enumerate())
    validator.start()
    (thread,) = new_threads(before)
    assert not thread.daemon
    assert wait_until(lambda: validator("new"))
    validator.stop()
    thread.join(5)  # the 60 s wait ends on stop
    assert not thread.is_alive()
    assert len(rpc.calls_to("GET")) == 1
    validator.stop()  # a second stop changes nothing


def test_failing_refresh_is_logged_by_the_loop_and_stop_ends_it(debug_logs):
    validator, rpc = make_validator()
    rpc.script("GET", "/v1/inference/", RuntimeError("backend down"))
    before = set(threading.enumerate())
    validator.start()
    (thread,) = new_threads(before)
    assert wait_until(lambda: "Error in auth key update loop: backend down" in messages(debug_logs, logging.ERROR))
    validator.stop()
    thread.join(5)
    assert not thread.is_alive()
    assert validator.auth_keys == set()


def test_stop_before_start_means_no_refresh():
    validator, rpc = make_validator()
    validator.stop()
    before = set(threading.enumerate())
    validator.start()
    for thread in new_threads(before):
        thread.join(5)
        assert not thread.is_alive()
    assert rpc.calls_to("GET") == []


@pytest.mark.parametrize("deployment_id", [None, 5])
def test_constructor_refuses_bad_arguments(deployment_id):
    with pytest.raises(TypeError):
        AuthKeyValidator(deployment_id, Session())


def test_constructor_needs_a_session_with_rpc():
    with pytest.raises(AttributeError):
        AuthKeyValidator("dep", object())
