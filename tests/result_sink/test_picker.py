"""The event picker hand-off: after the file is on disk, and never at the file's cost."""
import json
import logging
import os
import socket
import sys

import pytest

from sink_kit import lines

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "feed_gateway"))
from collector import Collector  # noqa: E402


def frame(frame_id, severity="low"):
    incident = {"severity_level": severity, "alerts": [{"ascending": True}], "human_text": "smoke", "zone": "A"}
    return {"value": {"stream_key": "cam-1", "agg_apps": [{"agg_summary": {frame_id: {"incidents": [incident]}}}]},
            "frame_number": 3}


def handler(rs, gs, tmp_path, picker):
    config = gs.OutputConfig(type=gs.OutputType.FILE, file_config=gs.FileOutputConfig(directory=str(tmp_path)))
    h = rs.StreamingResultsHandler(None, config, picker, "svc")
    h._setup_output()
    return h


class OnDisk(list):
    """The collector's request list, noting which files exist when each POST arrives."""

    def __init__(self, folder):
        super().__init__()
        self.folder = folder
        self.files_seen = []

    def append(self, item):
        self.files_seen.append(sorted(os.listdir(self.folder)))
        super().append(item)


def test_collector_receives_the_incident_after_the_file_is_written(rs, gs, tmp_path, run):
    with Collector() as collector:
        collector.requests = OnDisk(tmp_path)
        picker = gs._RealTimeJsonEventPicker(consecutive_threshold=0, api_url=collector.url, api_user="u",
                                             api_pass="p")
        config = gs.OutputConfig(type=gs.OutputType.FILE, file_config=gs.FileOutputConfig(directory=str(tmp_path)))
        h = run([frame("17")], config, send_to_api=True, picker=picker, service_id="svc")
    [name] = os.listdir(tmp_path)
    assert collector.requests.files_seen == [[name]]
    assert collector.bodies() == [frame("17")["value"]["agg_apps"][0]["agg_summary"]["17"]["incidents"][0]]
    assert collector.requests[0]["headers"]["Authorization"] == Collector.basic_auth("u", "p")
    assert h.stats["errors"] == 0 and h._file_counter == 1


def test_picker_receives_integer_frame_id_and_the_record(rs, gs, tmp_path):
    calls = []

    class Recording:
        def process(self, frame_id, frame_json):
            calls.append((frame_id, frame_json))
            return {"type": "severity_hit", "frame_id": frame_id}

    h = handler(rs, gs, tmp_path, Recording())
    result = frame("17")
    h._save_result_to_file(result, send_to_api=True)
    h._save_result_to_file(frame(5), send_to_api=True)
    h._save_result_to_file(frame("-2"), True)
    h._save_result_to_file(result)  # without the flag, no hand-off
    assert [c[0] for c in calls] == [17, 5, -2] and type(calls[0][0]) is int
    record = calls[0][1]
    assert list(record) == ["timestamp", "service_id", "stream_key", "result"] and record["result"] is result
    files = sorted(os.listdir(tmp_path))
    assert f"result_3_cam-1_{record['timestamp']}.json" in files
    assert h._send_file_to_api_(record) == {"type": "severity_hit", "frame_id": 17}


def test_collector_down_costs_nothing(rs, gs, tmp_path, capsys):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    picker = gs._RealTimeJsonEventPicker(consecutive_threshold=0, api_url=f"http://127.0.0.1:{port}/events",
                                         api_user="u", api_pass="p")
    h = handler(rs, gs, tmp_path, picker)
    h._save_result_to_file(frame("1"), send_to_api=True)
    # The picker reports a failed post itself and answers normally.
    assert "Error forwarding frame" in capsys.readouterr().out
    assert len(os.listdir(tmp_path)) == 1 and h.stats["errors"] == 0


class Raising:
    def process(self, frame_id, frame_json):
        raise RuntimeError("picker exploded")


@pytest.mark.parametrize("picker, result, text", [
    (None, frame("1"), "No event picker"),
    (Raising(), frame("1"), "picker exploded"),
    (Raising(), {"value": {"stream_key": "s"}}, "Unreadable result record: agg_apps"),
    (Raising(), {"value": {"agg_apps": []}}, "Unreadable result record: agg_apps"),
    (Raising(), {"value": {"agg_apps": [{"agg_summary": {}}]}}, "Unreadable result record: agg_summary"),
    (Raising(), {"value": {"agg_apps": [{"agg_summary": {"x1": {}}}]}}, "Unreadable result record: frame id"),
    (Raising(), {"value": {"agg_apps": [None]}}, "Unreadable result record: agg_summary"),
])
def test_hand_off_failures_are_counted_and_keep_the_file(rs, gs, tmp_path, log, picker, result, text):
    h = handler(rs, gs, tmp_path, picker)
    h._save_result_to_file(result, send_to_api=True)
    assert len(os.listdir(tmp_path)) == 1 and h._file_counter == 1
    assert lines(log, logging.ERROR) == ["Event picker hand-off failed: " + text]
    assert h.stats["errors"] == 1 and h.stats["last_error"] == text and h.stats["last_error_time"] > 0
    [name] = os.listdir(tmp_path)
    assert json.loads((tmp_path / name).read_text())["result"] == result
