"""Helpers for the synchronizer tests: records and queue entries as the ingestor makes
them, bounded waits, log lines."""
import itertools
import logging
import queue
import threading
import time

_sequence = itertools.count()


def record(deployment, stream="cam-1", group="group-a", order=0):
    """An EnhancedResult as the ingestor queues it."""
    return {"deployment_id": deployment, "stream_key": stream, "stream_group_key": group,
            "input_order": order, "timestamp": time.time(), "result": {"from": deployment, "order": order}}


def feed(q, rec):
    """Queue `rec` as the ingestor does: (input order, sequence, record)."""
    q.put((rec.get("input_order", 0), next(_sequence), rec))
    return rec


def queues(*ids):
    return {i: queue.PriorityQueue() for i in ids}


def drain(q):
    out = []
    while True:
        try:
            out.append(q.get_nowait())
        except queue.Empty:
            return out


def wait_until(predicate, timeout=10.0, interval=0.01):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met within %.1f s" % timeout)
        time.sleep(interval)


def root_lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == "root" and (level is None or r.levelno == level)]


def worker_threads():
    return [t for t in threading.enumerate() if t.name == "ResultsSynchronizer"]
