"""Ingestor statistics and health reports."""
import logging
import time

import pytest

from taloma_inference.deploy.aggregator.ingestor import ResultsIngestor

from aggregator_kit import messages


class FakeThread:
    def __init__(self, alive):
        self.alive = alive

    def is_alive(self):
        return self.alive


def fill(q, n):
    for i in range(n):
        q.put((i, i, {}))


def test_never_started(clients, logs):
    ing = ResultsIngestor(["a", "b"], None)
    ing.results_queues["b"].put((0, 0, {}))
    stats = ing.get_stats()
    assert stats == {"results_consumed": 0, "results_processed": 0, "errors": 0, "last_error": None,
                     "last_error_time": None, "queue_sizes": {"a": 0, "b": 0}, "start_time": None,
                     "total_queue_size": 0}
    stats["queue_sizes"]["a"] = 99  # the copy is the caller's own
    assert ing.stats["queue_sizes"]["a"] == 0
    for _ in range(2):
        assert ing.get_health_status() == {
            "status": "unhealthy", "is_streaming": False, "deployments": 2, "active_threads": 0,
            "queue_sizes": {"a": 0, "b": 1}, "errors": 0, "reason": "Ingestor is not streaming"}
    assert messages(logs, logging.ERROR) == ["Ingestor is not streaming"] * 2


def test_stats_after_a_stop_and_what_takers_change(clients):
    ing = ResultsIngestor(["a"], None)
    ing.start_streaming()
    ing.stop_streaming()
    q = ing.results_queues["a"]
    fill(q, 3)
    ing.stats["queue_sizes"]["a"] = 3
    q.get_nowait()  # the synchronizer's take is not recorded
    stats = ing.get_stats()
    assert stats["runtime_seconds"] >= 0 and stats["total_queue_size"] == 3
    assert ing.get_health_status()["queue_sizes"] == {"a": 2}
    ing.get_results("a", timeout=0)  # a take through the ingestor is
    assert ing.get_stats()["queue_sizes"] == {"a": 1}
    time.sleep(0.01)
    assert ing.get_stats()["runtime_seconds"] > stats["runtime_seconds"]  # goes on after the stop


def streaming(ing, threads):
    """A streaming ingestor whose threads are the given doubles."""
    ing._is_streaming = True
    ing.results_streaming_threads = {dep: FakeThread(alive) for dep, alive in threads.items()}


# (queue sizes, seconds since the last error or None, dead thread ids, expected status,
#  reason, warnings)
CASES = [
    ({"cam-a": 1000}, 60.0, [], "healthy", None, []),
    ({"cam-a": 1001}, None, [], "degraded", "Queue for cam-a nearly full (1001)",
     ["Ingestor degraded: cam-a queue has 1001 items"]),
    ({"cam-a": 1001, "b": 0, "c": 1002}, None, [], "degraded", "Queue for c nearly full (1002)",
     ["Ingestor degraded: cam-a queue has 1001 items", "Ingestor degraded: c queue has 1002 items"]),
    ({}, 59.9, [], "degraded", "Recent error: boom", ["Ingestor degraded due to recent error: boom"]),
    ({"a": 0, "b": 0, "c": 0}, None, ["a", "c"], "degraded", "Dead threads for deployments: a, c",
     ["Ingestor degraded: dead threads for 2 deployments: a, c"]),
    ({"a": 1001, "b": 0}, 1.0, ["b"], "degraded", "Dead threads for deployments: b",
     ["Ingestor degraded: a queue has 1001 items", "Ingestor degraded due to recent error: boom",
      "Ingestor degraded: dead threads for 1 deployments: b"]),
]


@pytest.mark.parametrize("sizes, error_age, dead, status, reason, warnings", CASES)
def test_health_checks_at_and_above_thresholds(clients, logs, sizes, error_age, dead, status, reason, warnings):
    ids = list(sizes) or ["a"]
    ing = ResultsIngestor(ids, None)
    for dep, n in sizes.items():
        fill(ing.results_queues[dep], n)
    if error_age is not None:
        ing.stats.update(errors=1, last_error="boom", last_error_time=time.time() - error_age)
    streaming(ing, {dep: dep not in dead for dep in ids})
    report = ing.get_health_status()
    expected = {"status": status, "is_streaming": True, "deployments": len(ids),
                "active_threads": len(ids) - len(dead), "queue_sizes": {d: sizes.get(d, 0) for d in ids},
                "errors": 1 if error_age is not None else 0}
    if reason:
        expected["reason"] = reason
    assert report == expected and list(report) == list(expected)
    assert messages(logs, logging.WARNING) == warnings
    ing._is_streaming = False


def test_not_streaming_wins_after_the_warnings(clients, logs):
    ing = ResultsIngestor(["a"], None)
    fill(ing.results_queues["a"], 1001)
    ing.stats.update(last_error="boom", last_error_time=time.time())
    ing.results_streaming_threads = {"a": FakeThread(False)}  # not checked while not streaming
    report = ing.get_health_status()
    assert (report["status"], report["reason"], report["active_threads"]) == ("unhealthy", "Ingestor is not streaming", 0)
    assert list(report)[-1] == "reason"
    assert messages(logs, logging.WARNING) == ["Ingestor degraded: a queue has 1001 items",
                                               "Ingestor degraded due to recent error: boom"]
    assert messages(logs, logging.ERROR) == ["Ingestor is not streaming"]


def test_after_cleanup(clients):
    ing = ResultsIngestor(["a", "a", "b"], None)
    fill(ing.results_queues["a"], 2)
    ing.stats["queue_sizes"]["a"] = 2
    ing.cleanup()
    health = ing.get_health_status()
    assert health["queue_sizes"] == {} and health["deployments"] == 3
    stats = ing.get_stats()
    assert stats["queue_sizes"] == {"a": 2, "b": 0} and stats["total_queue_size"] == 2


def test_operations_take_no_arguments(clients):
    ing = ResultsIngestor(["a"], None)
    for op in (ing.get_stats, ing.get_health_status, ing.cleanup):
        with pytest.raises(TypeError):
            op(1)
