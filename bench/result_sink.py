"""Results per second through StreamingResultsHandler._consume_results against a
plain-Python handler written here that does the same steps (strip, count under the lock,
optional post-processing into a top-level copy, `json.dump(indent=2, default=str)` into a
".tmp" file, `os.replace`, retention of the newest `max_files` every tenth file). Each
result carries ~30 detections; file output into a temp folder, `max_files` 200. Prints
native/Python ratios measured in this one run (best of several rounds each).

    PYTHONPATH=<stage> python bench/result_sink.py
"""
import copy
import datetime
import json
import os
import re
import tempfile
import threading
import time

from taloma_inference.deploy.client.client_feed import ClientStreamUtils
from taloma_inference.deploy.client.feed_gateway import gateway_setup as gs
from taloma_inference.deploy.client.feed_gateway import result_sink as rs
from taloma_inference.deploy.utils.insight_rules import PostProcessor
from taloma_inference.deploy.utils.insight_rules.core.config import BaseConfig

COUNT = 1500
ROUNDS = 5
MAX_FILES = 200


def make_record(n):
    detections = [{"category": ["person", "car", "dog"][i % 3], "confidence": round(0.3 + (i % 7) / 10, 2),
                   "bounding_box": {"xmin": i * 3, "ymin": i * 2, "xmax": i * 3 + 40, "ymax": i * 2 + 80},
                   "track_id": i, "label": f"object-{i}"} for i in range(30)]
    return {"key": "cam-1", "frame_number": n,
            "value": {"input": b"\xff\xd8" + bytes(2000), "stream_key": "cam-1",
                      "stream_info": {"stream_key": "cam-1", "fps": 30,
                                      "timestamp": datetime.datetime(2025, 1, 31, 14, 25, 30)},
                      "camera_id": "cam-1"},
            "result": detections}


class Feed(ClientStreamUtils):
    """Serves prepared records, then stops its handler."""

    def __init__(self, records):
        super().__init__()
        self.records = records
        self.handler = None

    def consume_result(self, timeout=60):
        if self.records:
            return self.records.pop()
        self.handler._stop_streaming.set()
        return None


# ---- plain-Python handler -------------------------------------------------------------

class PyHandler:
    def __init__(self, client_feed, directory, pattern, max_files, post_processor):
        self.client_feed = client_feed
        self.directory, self.pattern, self.max_files = directory, pattern, max_files
        self.post_processor = post_processor
        self.save_original_results = True
        self._state_lock = threading.RLock()
        self._stop_streaming = threading.Event()
        self._file_counter = 0
        self.stats = {"results_received": 0, "results_post_processed": 0, "errors": 0}
        glob = re.escape(pattern).replace(r"\{frame_number\}", "[^/]*").replace(r"\{stream_key\}", "[^/]*")
        self._own = re.compile(glob.replace(r"\{timestamp\}", "[^/]*"))

    def _consume_results(self):
        while not self._stop_streaming.is_set():
            result = self.client_feed.consume_result(timeout=5)
            if not result:
                continue
            if "input" in result["value"]:
                del result["value"]["input"]
            with self._state_lock:
                self.stats["results_received"] += 1
            if self.post_processor is not None:
                result = self._apply_insight_rules(result)
            self._save_result_to_file(result)

    def _apply_insight_rules(self, result):
        data = result.get("result", result)
        answer = self.post_processor.process(data)
        with self._state_lock:
            self.stats["results_post_processed"] += 1
        out = dict(result)
        out["insight_rules_applied"] = True
        out["insight_rules_result"] = answer
        out["original_result"] = data
        return out

    def _save_result_to_file(self, result):
        value = result["value"]
        key = ((value.get("stream_info") or {}).get("stream_key") or value.get("stream_key")
               or value.get("camera_id") or value.get("stream_id") or value.get("source_id") or value.get("key")
               or result.get("key"))
        timestamp = datetime.datetime.now().strftime("%Y%m%d_%H%M%S_%f")[:-3]
        frame = result["frame_number"] if "frame_number" in result else self._file_counter
        name = self.pattern.format(frame_number=frame, stream_key=key, timestamp=timestamp)
        path = os.path.join(self.directory, name)
        record = {"timestamp": timestamp, "service_id": "svc", "stream_key": key, "result": result}
        with open(path + ".tmp", "w") as f:
            json.dump(record, f, indent=2, default=str)
        os.replace(path + ".tmp", path)
        self._file_counter += 1
        if self.max_files and self._file_counter % 10 == 0:
            self._cleanup_old_files()

    def _cleanup_old_files(self):
        files = []
        with os.scandir(self.directory) as it:
            for e in it:
                if e.name.endswith(".json") and self._own.fullmatch(e.name) and e.is_file(follow_symlinks=False):
                    files.append((e.stat(follow_symlinks=False).st_ctime, e.path))
        files.sort(key=lambda f: f[0])
        for _, path in files[:max(0, len(files) - self.max_files)]:
            os.remove(path)


# ---- measurement ------------------------------------------------------------------------

def rules():
    return BaseConfig(usecase="object_detection", index_to_category={}, map_index_to_category=False)


def native_round(records, folder, post):
    config = gs.OutputConfig(type=gs.OutputType.FILE,
                             file_config=gs.FileOutputConfig(directory=folder, max_files=MAX_FILES),
                             insight_rules_config=rules() if post else None, apply_insight_rules=post)
    feed = Feed(records)
    handler = rs.StreamingResultsHandler(feed, config, None, "svc")
    feed.handler = handler
    handler._setup_output()
    start = time.perf_counter()
    handler._consume_results()
    elapsed = time.perf_counter() - start
    assert handler.stats["results_received"] == COUNT and handler.stats["errors"] == 0
    return elapsed


def python_round(records, folder, post):
    feed = Feed(records)
    pattern = "result_{frame_number}_{stream_key}_{timestamp}.json"
    processor = PostProcessor(config=rules(), index_to_category={}, map_index_to_category=False) if post else None
    handler = PyHandler(feed, folder, pattern, MAX_FILES, processor)
    feed.handler = handler
    start = time.perf_counter()
    handler._consume_results()
    elapsed = time.perf_counter() - start
    assert handler.stats["results_received"] == COUNT
    return elapsed


def best_rate(fn, post):
    prepared = [make_record(n) for n in range(COUNT)]
    best = 0.0
    for _ in range(ROUNDS):
        with tempfile.TemporaryDirectory() as folder:
            records = copy.deepcopy(prepared)
            best = max(best, COUNT / fn(records, folder, post))
            assert len(os.listdir(folder)) <= MAX_FILES + 10
    return best


def main():
    print(f"{'road':28} {'native res/s':>13} {'python res/s':>13} {'ratio':>7}")
    for label, post, target in [("file, no post-processing", False, 3.0), ("file, post-processing", True, 2.0)]:
        native = best_rate(native_round, post)
        python = best_rate(python_round, post)
        print(f"{label:28} {native:13.0f} {python:13.0f} {native / python:6.2f}x  (target >= {target:.0f}x)")


if __name__ == "__main__":
    main()
