import collections
import logging
import shutil
import socket
import time

import pytest

from collector import Collector

LEVELS = ["low", "medium", "significant", "critical", "low"]


def frame(fid, severity="low", alert=True, human_text=None, as_map=False):
    incident = {"alerts": [{"ascending": True} if alert is True else alert], "severity_level": severity}
    if human_text is not None:
        incident["human_text"] = human_text
    incidents = incident if as_map else [incident, {"other": 1}]
    return {"result": {"value": {"agg_apps": [{"agg_summary": {str(fid): {"incidents": incidents}}}]}}}


def quiet(fid, human_text=None):
    return frame(fid, severity=None, alert={}, human_text=human_text)


def state(p):
    return list(p._sequence), p._hit_counter


@pytest.fixture
def collector():
    with Collector() as c:
        yield c


@pytest.fixture
def picker(gs, collector):
    def make(*args, **kwargs):
        return gs._RealTimeJsonEventPicker(*args, api_url=collector.url, api_user="ops", api_pass="pw", **kwargs)
    return make


def hits(p, start, severity, count):
    return [p.process(fid, frame(fid, severity)) for fid in range(start, start + count)]


def test_construction_and_reset(gs, picker):
    p = picker()
    assert p._base_sequence == LEVELS and isinstance(p._sequence, collections.deque)
    assert state(p) == (LEVELS, 0) and (p._consecutive_threshold, p._end_threshold) == (7, 130)
    p.reset()
    assert state(p) == (LEVELS, 0)
    p = picker(3, 50)
    hits(p, 10, "low", 4)
    hits(p, 20, "medium", 4)
    assert state(p) == (LEVELS[2:], 0)
    p._hit_counter = 2
    p.reset()
    p.reset()
    assert state(p) == (LEVELS, 0) and p._base_sequence == LEVELS
    assert (p._consecutive_threshold, p._end_threshold) == (3, 50)
    p._sequence.popleft()
    assert p._base_sequence == LEVELS  # the queue is a copy


@pytest.mark.parametrize("kwargs", [
    {"consecutive_threshold": True}, {"consecutive_threshold": None}, {"end_threshold": 1.0},
    {"api_url": b"http://x"}, {"api_pass": 1}, {"bogus": 1},
])
def test_construction_argument_kinds(gs, kwargs):
    with pytest.raises(TypeError):
        gs._RealTimeJsonEventPicker(**kwargs)


def test_severity_hit_after_eight_confirming_frames(gs, picker, collector):
    p = picker()
    events = hits(p, 100, "low", 8)
    assert events[:7] == [None] * 7
    assert events[7] == {"type": "severity_hit", "severity": "low", "ascending": True, "frame_id": 101,
                         "video_timestamp_secs": 101 / 30}
    assert list(events[7]) == ["type", "severity", "ascending", "frame_id", "video_timestamp_secs"]
    assert state(p) == (LEVELS[1:], 0)
    assert collector.bodies() == [frame(107)["result"]["value"]["agg_apps"][0]["agg_summary"]["107"]["incidents"][0]]


def test_other_severities_and_quiet_frames_lower_the_counter(picker, collector):
    p = picker()
    counters = []
    for i, sev in enumerate(["low"] * 7 + ["medium"] + ["low"] * 2):
        event = p.process(i + 1, frame(i + 1, sev))
        counters.append(p._hit_counter)
    assert counters == [1, 2, 3, 4, 5, 6, 7, 6, 7, 0] and event["type"] == "severity_hit"
    p.process(20, frame(20, "medium"))
    assert p._hit_counter == 1
    for fid in range(21, 25):  # hit phase: quiet frames lower, never below 0, "Event Over" ends nothing
        assert p.process(fid, quiet(fid, human_text="Event Over")) is None
    assert state(p) == (LEVELS[1:], 0)
    p._hit_counter = -4
    p.process(30, quiet(30))
    assert p._hit_counter == 0
    assert len(collector.requests) == 1


def drive_to_end_phase(p, start=1000):
    fid = start
    for level in LEVELS[:4]:
        for _ in range(p._consecutive_threshold + 1):
            event = p.process(fid, frame(fid, level))
            fid += 1
        assert event["type"] == "severity_hit" and event["severity"] == level
    assert state(p) == (["low"], 0)
    return fid


def test_event_end_by_count_and_the_next_event(picker, collector):
    p = picker()
    fid = drive_to_end_phase(p)
    assert p.process(fid, quiet(fid)) is None
    fid += 1
    assert p.process(fid, frame(fid, "critical")) is None  # one alert postpones the end by two frames
    assert p._hit_counter == 0
    fid += 1
    events = [p.process(f, quiet(f)) for f in range(fid, fid + 131)]
    assert events[:129] == [None] * 129 and events[130] is None
    end = events[129]
    assert end == {"type": "event_end", "frame_id": fid + 129, "video_timestamp_secs": (fid + 129) / 30}
    # the end restored the whole order: the next event is detected from "low" again
    assert state(p) == (LEVELS, 0)
    second = hits(p, 5000, "low", 8)
    assert second[-1]["type"] == "severity_hit" and second[-1]["severity"] == "low"
    assert len(collector.requests) == 4 + 1 + 1


@pytest.mark.parametrize("alert", [True, False])
def test_event_over_ends_the_end_phase_at_once(picker, collector, alert):
    p = picker()
    fid = drive_to_end_phase(p)
    f = frame(fid, "low", human_text="Event Over", as_map=True) if alert else quiet(fid, human_text="Event Over")
    assert p.process(fid, f) == {"type": "event_end", "frame_id": fid, "video_timestamp_secs": fid / 30}
    assert state(p) == (LEVELS, 0)
    assert collector.bodies()[-1]["human_text"] == "Event Over"


def test_thresholds_and_negative_frame_ids(picker):
    p = picker(0, 1)
    assert p.process(3, frame(3, "low"))["frame_id"] == -3
    assert p.process(4, frame(4, "low")) is None
    event = p.process(5, frame(5, "medium", alert={"ascending": False}))
    assert (event["frame_id"], event["ascending"], event["video_timestamp_secs"]) == (-1, False, -1 / 30)
    assert p.process(6, frame(6, "significant", alert={"x": 1}))["ascending"] is None
    p.process(7, frame(7, "critical"))
    assert p.process(8, quiet(8))["type"] == "event_end"


@pytest.mark.parametrize("bad", [
    [],
    {},
    {"result": None},
    {"result": {"value": {"agg_apps": []}}},
    {"result": {"value": {"agg_apps": {"0": {}}}}},
    {"result": {"value": {"agg_apps": [{"agg_summary": None}]}}},
    {"result": {"value": {"agg_apps": [{"agg_summary": {"8": {"incidents": []}}}]}}},
    {"result": {"value": {"agg_apps": [{"agg_summary": {"7": {}}}]}}},
    {"result": {"value": {"agg_apps": [{"agg_summary": {"7": {"incidents": None}}}]}}},
    {"result": {"value": {"agg_apps": [{"agg_summary": {"7": {"incidents": []}}}]}}},
    {"result": {"value": {"agg_apps": [{"agg_summary": {"7": {"incidents": [None]}}}]}}},
    {"result": {"value": {"agg_apps": [{"agg_summary": {"7": {"incidents": [{"severity_level": "low"}]}}}]}}},
    {"result": {"value": {"agg_apps": [{"agg_summary": {"7": {"incidents": [{"alerts": []}]}}}]}}},
])
def test_unreadable_frames_fail_and_change_nothing(picker, collector, bad):
    p = picker()
    hits(p, 1, "low", 3)
    before = state(p)
    with pytest.raises(Exception):
        p.process(7, bad)
    assert state(p) == before and collector.requests == []


def test_a_due_hit_with_an_unreadable_alert_changes_nothing(picker, collector):
    p = picker()
    hits(p, 1, "low", 6)
    assert p.process(7, frame(7, "low", alert="yes")) is None  # not due yet: the alert itself is not read
    assert state(p) == (LEVELS, 7)
    with pytest.raises(ValueError, match="first alert is not a map"):
        p.process(8, frame(8, "low", alert="yes"))
    assert state(p) == (LEVELS, 7) and collector.requests == []
    assert p.process(9, frame(9, "low"))["frame_id"] == 3
    empty = {"result": {"value": {"agg_apps": [{"agg_summary": {"10": {"incidents": {}}}}]}}}
    p._hit_counter = 4
    assert p.process(10, empty) is None and state(p) == (LEVELS[1:], 3)  # no alerts: lowered


@pytest.mark.parametrize("frame_id", [True, "7", 7.0, None])
def test_frame_id_must_be_an_integer(picker, frame_id):
    with pytest.raises(TypeError):
        picker().process(frame_id, frame(7))


def test_one_post_per_event_with_body_auth_and_content_type(picker, collector, capsys):
    p = picker(0)
    incident = {"alerts": [{"ascending": True}], "severity_level": "low", "note": "caf\u00e9"}
    event = p.process(1, {"result": {"value": {"agg_apps": [{"agg_summary": {"1": {"incidents": incident}}}]}}})
    assert event["type"] == "severity_hit"
    (request,) = collector.requests
    assert request["path"] == "/events"
    assert request["headers"]["Content-Type"] == "application/json"
    assert request["headers"]["Authorization"] == Collector.basic_auth("ops", "pw")
    assert collector.bodies() == [incident]
    assert capsys.readouterr().out == "HTTP 200\n"


def closed_port_url(userinfo="ops:topsecret@"):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://{userinfo}127.0.0.1:{port}/events"


def test_failed_posts_print_without_credentials_and_keep_the_event(gs, tmp_path, capsys):
    with Collector(status=500) as failing:
        p = gs._RealTimeJsonEventPicker(0, api_url=failing.url.replace("://", "://ops:topsecret@"), api_user="ops",
                                        api_pass="topsecret")
        assert p.process(1, frame(1))["type"] == "severity_hit"
        assert len(failing.requests) == 1
    out = capsys.readouterr().out
    assert out.startswith("Error forwarding frame: ") and "500" in out
    assert state(p) == (LEVELS[1:], 0)

    p = gs._RealTimeJsonEventPicker(0, api_url=closed_port_url(), api_user="ops", api_pass="topsecret")
    assert p.process(1, frame(1))["type"] == "severity_hit"
    out += capsys.readouterr().out

    p = gs._RealTimeJsonEventPicker(0, api_url="http://127.0.0.1:1/x", api_user="ops", api_pass="topsecret")
    p.send_api_call({"bad": float("nan")})  # a body that cannot be encoded
    out += capsys.readouterr().out
    lines = out.splitlines()
    assert len(lines) == 3 and all(line.startswith("Error forwarding frame: ") for line in lines)
    assert "topsecret" not in out and "ops:" not in out and "@127.0.0.1" not in out


@pytest.mark.parametrize("status", [200, 500, None])  # None: nothing listens
def test_credentials_in_the_collector_url_reach_the_request_only(gs, caplog, capsys, status):
    caplog.set_level(logging.DEBUG)
    with Collector(status=status or 200) as c:
        url = c.url if status else closed_port_url("")
        p = gs._RealTimeJsonEventPicker(0, api_url=url.replace("://", "://ops:S3CRET@"), api_user="ops",
                                        api_pass="S3CRET")
        assert p.process(1, frame(1))["type"] == "severity_hit"
    out, err = capsys.readouterr()
    assert out.startswith("HTTP 200" if status == 200 else "Error forwarding frame: ")
    if status:
        assert c.requests[0]["headers"]["Authorization"] == Collector.basic_auth("ops", "S3CRET")
    assert caplog.records and not [t for t in caplog.messages + [out, err] if "S3CRET" in t]


@pytest.mark.skipif(shutil.which("openssl") is None, reason="needs the openssl command to make a certificate")
def test_a_self_signed_collector_is_refused(gs, tmp_path, capsys):
    with Collector(tls_dir=tmp_path) as tls:
        p = gs._RealTimeJsonEventPicker(0, api_url=tls.url.replace("://", "://ops:topsecret@"), api_user="ops",
                                        api_pass="topsecret")
        assert p.process(1, frame(1))["type"] == "severity_hit"
        assert tls.requests == []  # the handshake fails before any request
    out = capsys.readouterr().out
    assert out.startswith("Error forwarding frame: ") and "CERTIFICATE_VERIFY_FAILED" in out
    assert "topsecret" not in out and "ops:" not in out


def test_a_collector_slower_than_the_time_out(gs, capsys):
    with Collector(delay=6.5) as slow:
        p = gs._RealTimeJsonEventPicker(0, api_url=slow.url, api_user="u", api_pass="p")
        started = time.monotonic()
        assert p.process(1, frame(1))["type"] == "severity_hit"
        took = time.monotonic() - started
    assert 4.5 < took < 6.4
    out = capsys.readouterr().out
    assert out.startswith("Error forwarding frame: ") and "timed out" in out


def test_endpoint_settings_come_from_the_module_at_construction(gs, monkeypatch, collector, capsys):
    before = gs._RealTimeJsonEventPicker(0)
    monkeypatch.setattr(gs, "API_URL", collector.url)
    monkeypatch.setattr(gs, "API_USER", "host-user")
    monkeypatch.setattr(gs, "API_PASS", "host-pass")
    after = gs._RealTimeJsonEventPicker(0)
    after.process(1, frame(1))
    assert collector.requests[0]["headers"]["Authorization"] == Collector.basic_auth("host-user", "host-pass")
    before.process(1, frame(1))  # built while the settings were empty: no URL to post to
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "HTTP 200" and out[1].startswith("Error forwarding frame: ")
    assert len(collector.requests) == 1
    monkeypatch.setattr(gs, "API_URL", None)
    with pytest.raises(TypeError):
        gs._RealTimeJsonEventPicker()


def test_pickers_in_cycles_are_collected_and_nothing_leaks_at_exit(gs):
    import gc
    import subprocess
    import sys
    import weakref

    p = gs._RealTimeJsonEventPicker()
    p._sequence = collections.deque([p])
    ref = weakref.ref(p)
    del p
    gc.collect()
    assert ref() is None
    code = ("from taloma_inference.deploy.client.feed_gateway import gateway_setup as g\n"
            "p = g._RealTimeJsonEventPicker(); p._base_sequence = [p]\n"
            "c = g.InputConfig(0); c.source = [c, p]\n")
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and "leak" not in out.stderr, out.stderr


@pytest.mark.parametrize("listening", [True, False])  # False: a refused port on the IPv6 loopback
@pytest.mark.parametrize("password", ["S3CRET", "S3CRET%23%2F%3F%40TAIL", "S3CRET@TAIL", "S3CRET#TAIL",
                                      "S3CRET/TAIL", "S3CRET?TAIL"])
def test_no_printed_line_shows_the_collector_url_password_whatever_its_shape(gs, caplog, capsys, password, listening):
    """A raw "#", "/" or "?" in the password makes the HTTP library quote a part of it
    as the host or port."""
    caplog.set_level(logging.DEBUG)
    with Collector(status=500) as c:
        origin = c.url.split("/")[2] if listening else "[::1]:1"
        p = gs._RealTimeJsonEventPicker(0, api_url=f"http://ops:{password}@{origin}/events", api_user="ops",
                                        api_pass="pw")
        assert p.process(1, frame(1))["type"] == "severity_hit"
    out, err = capsys.readouterr()
    assert out.startswith("Error forwarding frame: ")
    assert not [t for t in caplog.messages + [out, err] if "S3CRET" in t or "TAIL" in t]
