"""Publisher statistics and health reports."""
import logging
import queue
import time

import pytest

from taloma_inference.deploy.aggregator.publisher import ResultsPublisher

from aggregator_kit import messages


@pytest.fixture
def pub(clients):
    return ResultsPublisher("p", None, queue.Queue())


def test_never_started(pub, logs):
    pub.final_results_queue.put({})
    stats = pub.get_stats()
    assert stats == {"start_time": None, "messages_produced": 0, "validation_errors": 0, "kafka_errors": 0,
                     "errors": 0, "last_error": None, "last_error_time": None, "is_running": False,
                     "queue_size": 1, "success_rate": 0.0}
    for _ in range(2):
        assert pub.get_health_status() == {
            "status": "unhealthy", "is_running": False, "queue_size": 1, "errors": 0, "validation_errors": 0,
            "kafka_errors": 0, "messages_produced": 0, "reason": "Publisher is not running"}
    assert messages(logs, logging.ERROR) == ["Publisher is not running"] * 2


def test_success_rate_and_rates_after_a_stop(pub):
    pub.stats.update(messages_produced=3, kafka_errors=1)
    assert pub.get_stats()["success_rate"] == 0.75
    pub.start_streaming()
    pub.stop_streaming()
    time.sleep(0.01)
    stats = pub.get_stats()
    assert stats["uptime"] > 0 and stats["messages_per_second"] == pytest.approx(3 / stats["uptime"], rel=0.1)
    assert list(stats)[-4:] == ["queue_size", "success_rate", "uptime", "messages_per_second"]
    pub.stats["start_time"] = time.time() + 100  # the clock stepped back
    assert "uptime" in pub.get_stats() and "messages_per_second" not in pub.get_stats()


# (produced, kafka errors, seconds since the last error or None, queue size, status,
#  reason, warnings)
CASES = [
    (9, 3, 60.0, 0, "degraded", "High error rate: 25.00% (3 kafka, 0 validation)",
     ["Publisher degraded: high error rate 25.00% with 3 kafka errors and 0 validation errors"]),
    (9, 2, None, 0, "degraded", "High error rate: 18.18% (2 kafka, 0 validation)",
     ["Publisher degraded: high error rate 18.18% with 2 kafka errors and 0 validation errors"]),
    (5, 5, None, 0, "healthy", None, []),
    (18, 2, None, 0, "healthy", None, []),
    (0, 0, None, 1000, "healthy", None, []),
    (0, 0, None, 1001, "degraded", "Queue size too large (1001 items)",
     ["Publisher degraded: queue has 1001 items (threshold: 1000)"]),
    (0, 0, 59.9, 0, "degraded", "Recent error: boom", ["Publisher degraded due to recent error: boom"]),
    (0, 0, 60.5, 0, "healthy", None, []),
    (9, 3, 1.0, 1001, "degraded", "High error rate: 25.00% (3 kafka, 0 validation)",
     ["Publisher degraded due to recent error: boom", "Publisher degraded: queue has 1001 items (threshold: 1000)",
      "Publisher degraded: high error rate 25.00% with 3 kafka errors and 0 validation errors"]),
]


@pytest.mark.parametrize("produced, kafka_errors, error_age, size, status, reason, warnings", CASES)
def test_health_checks_at_and_above_thresholds(pub, logs, produced, kafka_errors, error_age, size, status, reason,
                                               warnings):
    pub._is_running = True  # as if running, without a thread
    pub.stats.update(messages_produced=produced, kafka_errors=kafka_errors)
    if error_age is not None:
        pub.stats.update(errors=1, last_error="boom", last_error_time=time.time() - error_age)
    for i in range(size):
        pub.final_results_queue.put(i)
    report = pub.get_health_status()
    expected = {"status": status, "is_running": True, "queue_size": size,
                "errors": 1 if error_age is not None else 0, "validation_errors": 0,
                "kafka_errors": kafka_errors, "messages_produced": produced}
    if error_age is not None and error_age < 60:
        expected["last_error"] = "boom"
    if reason:
        expected["reason"] = reason
    assert report == expected and list(report) == list(expected)
    assert messages(logs, logging.WARNING) == warnings
    pub._is_running = False


def test_not_running_wins_and_keeps_the_last_error(pub, logs):
    pub._record_error("Start streaming failed: no threads")
    report = pub.get_health_status()
    assert (report["status"], report["last_error"], report["reason"]) == (
        "unhealthy", "Start streaming failed: no threads", "Publisher is not running")
    assert list(report)[-2:] == ["last_error", "reason"]
    assert messages(logs, logging.WARNING) == [
        "Publisher degraded due to recent error: Start streaming failed: no threads"]
