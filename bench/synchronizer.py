"""ResultsSynchronizer against a plain-Python synchronizer with the same rules.

4 cameras in 2 groups; 3, 5 and 8 deployments, each skipping about 3% of the inputs
(seeded), so those keys leave by time-out (sync_timeout 0.05 s). The bench drives the
passes itself as the worker does (collect, process, send each record), filling every
deployment's priority queue with the next block of inputs before each pass (about 8
entries deep). Only the passes are timed. Both sides must emit the same keys with the
same complete and partial counts. Root logger at ERROR. Prints results matched per
second and the ratio native/plain (targets: >= 3x at 3 deployments, >= 2.5x at 8).
"""
import collections
import logging
import queue
import random
import sys
import threading
import time

from taloma_inference.deploy.aggregator.synchronizer import ResultsSynchronizer

CAMERAS = [("cam-%d" % c, "group-%d" % (c % 2)) for c in range(4)]
INPUTS_PER_CAMERA = 2500
BLOCK = 8  # input positions per pass: about 8 entries on each queue
SKIP = 0.03
SYNC_TIMEOUT = 0.05
ROUNDS = 3


class PlainSynchronizer:
    """The same matching in plain Python, rulings included."""

    def __init__(self, results_queues, sync_timeout=60.0):
        self.results_queues = results_queues
        self.synchronized_results_queue = queue.Queue()
        self.sync_timeout = float(sync_timeout)
        self.deployment_ids = list(results_queues.keys())
        self._stop_synchronization = threading.Event()
        self._lock = threading.RLock()
        self._pending_results = collections.defaultdict(dict)
        self._result_timestamps = {}
        self._created = 0
        self.stats = {"results_consumed": 0, "results_synchronized": 0, "partial_syncs": 0, "complete_syncs": 0,
                      "timeouts": 0, "start_time": None, "errors": 0, "last_error": None, "last_error_time": None,
                      "pending_keys": 0, "avg_sync_time": 0.0, "max_sync_time": 0.0}

    def _record_error(self, message):
        with self._lock:
            self.stats["errors"] += 1
            self.stats["last_error"] = message
            self.stats["last_error_time"] = time.time()
        logging.error(f"Synchronizer error: {message}")

    def _all_delivered(self, results):
        return bool(self.deployment_ids) and all(d in results for d in self.deployment_ids)

    def _collect_results_from_queues(self):
        stored = 0
        for deployment_id, q in list(self.results_queues.items()):
            try:
                while True:
                    try:
                        entry = q.get_nowait()
                    except queue.Empty:
                        break
                    if isinstance(entry, tuple) and len(entry) >= 3:
                        result = entry[2]
                    elif isinstance(entry, tuple) and len(entry) == 2:
                        result = entry[1]
                    else:
                        result = entry
                    stream_key = result.get("stream_key")
                    group_key = result.get("stream_group_key")
                    input_order = result.get("input_order")
                    key = (group_key, stream_key, input_order)
                    now = time.time()
                    with self._lock:
                        self._pending_results[key][deployment_id] = result
                        if key not in self._result_timestamps:
                            self._result_timestamps[key] = now
                        self.stats["results_consumed"] += 1
                        stored += 1
                    logging.debug(f"Collected result from {deployment_id} for stream {stream_key}, "
                                  f"stream group {group_key}")
            except Exception as e:
                if not self._stop_synchronization.is_set():
                    self._record_error(f"Error collecting results from {deployment_id}: {e}")
        return stored

    def _process_synchronized_results(self):
        out, done = [], []
        now = time.time()
        with self._lock:
            expected = len(self.deployment_ids)
            for key, results in self._pending_results.items():
                age = now - self._result_timestamps[key]
                is_complete = self._all_delivered(results)
                is_timeout = age >= self.sync_timeout
                if not (is_complete or is_timeout):
                    continue
                out.append(self._create_synchronized_result(key, results, is_complete, is_timeout))
                done.append(key)
                group, stream, order = key
                if is_complete:
                    self.stats["complete_syncs"] += 1
                    logging.debug(f"Complete sync for group {group}, stream {stream}, order {order} "
                                  f"with {len(results)} deployments")
                else:
                    self.stats["partial_syncs"] += 1
                    logging.warning(f"Partial sync for group {group}, stream {stream}, order {order}: "
                                    f"{len(results)}/{expected} deployments (timeout after {age:.2f}s)")
            for key in done:
                del self._pending_results[key]
                del self._result_timestamps[key]
            self.stats["pending_keys"] = len(self._pending_results)
        return out

    def _create_synchronized_result(self, key, results, is_complete, is_timeout):
        group, stream, order = key
        current = time.time()
        start = self._result_timestamps.get(key, current)
        duration = current - start
        with self._lock:
            if duration > self.stats["max_sync_time"]:
                self.stats["max_sync_time"] = duration
            n = self._created
            avg = self.stats["avg_sync_time"]
            self.stats["avg_sync_time"] = (avg * n + duration) / (n + 1) if n > 0 else duration
            self._created += 1
        group_value = None
        for r in results.values():
            group_value = r.get("stream_group_key")
            if group_value:
                break
        expected = len(self.deployment_ids)
        present = sum(1 for d in self.deployment_ids if d in results)
        meta = {
            "deployments_count": len(results),
            "expected_deployments": expected,
            "complete": is_complete,
            "timeout": is_timeout,
            "sync_duration_seconds": duration,
            "sync_start_timestamp": start,
            "sync_end_timestamp": current,
            "missing_deployments": [] if is_complete else [d for d in self.deployment_ids if d not in results],
            "sync_completeness_ratio": present / expected if expected else 0.0,
            "synchronizer_version": "2.0",
        }
        record = {"stream_key": stream, "input_order": order, "stream_group_key": group_value,
                  "deployment_results": dict(results), "synchronization_metadata": meta}
        if is_timeout:
            meta["timeout_reason"] = f"Sync timeout after {self.sync_timeout} seconds"
            with self._lock:
                self.stats["timeouts"] += 1
        return record

    def _send_synchronized_result(self, record):
        try:
            self.synchronized_results_queue.put(record)
            with self._lock:
                self.stats["results_synchronized"] += 1
            logging.debug(f"Sent synchronized result for group {record.get('stream_group_key')}, "
                          f"stream {record['stream_key']}, order {record['input_order']}")
        except Exception as e:
            self._record_error(f"Error sending synchronized result: {e}")


def workload(deployments, seed=7):
    """Per deployment, its records by block of input positions (skips left out)."""
    rnd = random.Random(seed)
    positions = [(order, cam, group) for order in range(INPUTS_PER_CAMERA) for cam, group in CAMERAS]
    blocks = {}
    for d in range(deployments):
        dep = "deployment-%d" % d
        kept = [p for p in positions if rnd.random() >= SKIP]
        per_block = collections.defaultdict(list)
        for seq, (order, cam, group) in enumerate(kept):
            rec = {"deployment_id": dep, "stream_key": cam, "stream_group_key": group, "input_order": order,
                   "timestamp": 0.0, "result": {"order": order}}
            index = positions.index((order, cam, group)) if False else order * len(CAMERAS) + CAMERAS.index((cam, group))
            per_block[index // BLOCK].append((order, seq, rec))
        blocks[dep] = per_block
    return blocks, len(positions) // BLOCK


def run(cls, blocks, n_blocks):
    qs = {dep: queue.PriorityQueue() for dep in blocks}
    s = cls(qs, SYNC_TIMEOUT)
    spent = 0.0
    matched = 0
    emitted = []

    def one_pass():
        nonlocal spent, matched
        start = time.perf_counter()
        matched += s._collect_results_from_queues()
        out = s._process_synchronized_results()
        for r in out:
            s._send_synchronized_result(r)
        spent += time.perf_counter() - start
        return out

    for b in range(n_blocks):
        for dep, q in qs.items():
            for entry in blocks[dep].get(b, ()):
                q.put(entry)
        one_pass()
        if b % 64 == 0:
            emitted.extend(drain(s.synchronized_results_queue))
    deadline = time.monotonic() + 10
    while s._pending_results and time.monotonic() < deadline:
        time.sleep(0.01)
        one_pass()
    emitted.extend(drain(s.synchronized_results_queue))
    keys = sorted((r["stream_group_key"], r["stream_key"], r["input_order"],
                   r["synchronization_metadata"]["complete"]) for r in emitted)
    return matched / spent, keys, s.stats["complete_syncs"], s.stats["partial_syncs"]


def drain(q):
    out = []
    while True:
        try:
            out.append(q.get_nowait())
        except queue.Empty:
            return out


def main():
    logging.getLogger().setLevel(logging.ERROR)
    print("%-12s %14s %14s %7s %9s %8s" % ("deployments", "native res/s", "plain res/s", "ratio", "complete", "partial"))
    ok = True
    for deployments in (3, 5, 8):
        blocks, n_blocks = workload(deployments)
        best = {ResultsSynchronizer: 0.0, PlainSynchronizer: 0.0}
        seen = {}
        for _ in range(ROUNDS):
            for cls in (PlainSynchronizer, ResultsSynchronizer):
                rate, keys, complete, partial = run(cls, blocks, n_blocks)
                best[cls] = max(best[cls], rate)
                seen.setdefault(cls, (keys, complete, partial))
        same = seen[ResultsSynchronizer] == seen[PlainSynchronizer]
        ok = ok and same
        _, complete, partial = seen[ResultsSynchronizer]
        print("%-12d %14.0f %14.0f %6.2fx %9d %8d%s" % (
            deployments, best[ResultsSynchronizer], best[PlainSynchronizer],
            best[ResultsSynchronizer] / best[PlainSynchronizer], complete, partial,
            "" if same else "  MISMATCH: the two emitted different keys or counts"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
