"""Statistics, health and clean-up."""
import logging
import time

import pytest

from sync_kit import feed, queues, record, root_lines


def test_stats_of_a_synchronizer_never_started(make_sync):
    s = make_sync(queues("d1"))
    stats = s.get_stats()
    assert list(stats)[12:] == ["completion_rate", "timeout_rate", "output_queue_size"]
    assert "runtime_seconds" not in stats
    assert (stats["completion_rate"], stats["timeout_rate"], stats["output_queue_size"]) == (0.0, 0.0, 0)
    stats["errors"] = 99
    assert s.stats["errors"] == 0  # the caller's own copy


def test_stats_rates_and_runtime(make_sync):
    qs = queues("d1")
    s = make_sync(qs, 0)
    feed(qs["d1"], record("d1"))
    s._collect_results_from_queues()
    s.force_sync_pending()  # timed out, but no worker sync yet
    stats = s.get_stats()
    assert stats["timeouts"] == 1 and stats["timeout_rate"] == 0.0 and stats["output_queue_size"] == 1
    with s._lock:
        s.stats.update(complete_syncs=3, partial_syncs=1, timeouts=6, start_time=time.time() - 5)
    stats = s.get_stats()
    assert stats["completion_rate"] == 0.75 and stats["timeout_rate"] == 1.5
    assert stats["runtime_seconds"] == pytest.approx(5, abs=1)
    assert list(stats)[12:] == ["runtime_seconds", "completion_rate", "timeout_rate", "output_queue_size"]


RECENT = "Synchronizer degraded due to recent error: boom"


@pytest.mark.parametrize("stats, status, issue, warnings", [
    ({}, "healthy", None, []),
    ({"last_error": "boom", "last_error_ago": 59.9}, "degraded", "Recent error: boom", [RECENT]),
    ({"last_error": "boom", "last_error_ago": 60.5}, "healthy", None, []),
    ({"pending_keys": 1000}, "healthy", None, []),
    ({"pending_keys": 1001}, "degraded", "Too many pending sync keys (1001)",
     ["Synchronizer degraded: too many pending sync keys (1001, threshold: 1000)"]),
    ({"complete_syncs": 0, "partial_syncs": 10}, "healthy", None, []),
    ({"complete_syncs": 8, "partial_syncs": 2}, "healthy", None, []),
    ({"complete_syncs": 8, "partial_syncs": 3}, "degraded", "Low completion rate: 72.73% (8/11)",
     ["Synchronizer degraded: low completion rate 72.73% (8/11 complete)"]),
    ({"avg_sync_time": 48.0}, "healthy", None, []),
    ({"avg_sync_time": 48.01}, "degraded", "High average sync time: 48.01s (timeout: 60.0s)",
     ["Synchronizer degraded: high average sync time 48.01s (timeout threshold: 48.0s)"]),
    ({"last_error": "boom", "last_error_ago": 1, "pending_keys": 5000, "avg_sync_time": 50.0}, "degraded",
     "High average sync time: 50.00s (timeout: 60.0s)",
     [RECENT, "Synchronizer degraded: too many pending sync keys (5000, threshold: 1000)",
      "Synchronizer degraded: high average sync time 50.00s (timeout threshold: 48.0s)"]),
])
def test_health_at_and_above_each_threshold(make_sync, caplog_root, stats, status, issue, warnings):
    s = make_sync(queues("d1", "d2"), 60)
    stats = dict(stats)
    ago = stats.pop("last_error_ago", None)
    if ago is not None:
        stats["last_error_time"] = time.time() - ago
    s.stats.update(stats)
    s._is_running = True  # isolates the checks before the last
    report = s.get_health_status()
    assert report["status"] == status and report.get("issue") == issue
    assert root_lines(caplog_root, logging.WARNING) == warnings
    keys = ["status", "is_running", "deployments", "queue_sizes", "pending_sync_keys", "errors",
            "completion_rate", "avg_sync_time"]
    if RECENT in warnings:
        keys.append("recent_error")
        assert report["recent_error"] == "boom"
    if issue:
        keys.append("issue")
    assert list(report) == keys
    s._is_running = False


def test_health_of_a_stopped_synchronizer(make_sync, caplog_root):
    qs = queues("d1", "d2")
    s = make_sync(qs, 45.5)
    feed(qs["d2"], record("d2"))
    s.stats.update(last_error="boom", last_error_time=time.time(), complete_syncs=1, partial_syncs=3,
                   avg_sync_time=40.0)
    for _ in range(2):
        report = s.get_health_status()
        assert report == {"status": "unhealthy", "is_running": False, "deployments": 2,
                          "queue_sizes": {"d1": 0, "d2": 1}, "pending_sync_keys": 0, "errors": 0,
                          "completion_rate": 0.25, "avg_sync_time": 40.0, "recent_error": "boom",
                          "issue": "Synchronizer is not running"}
    assert root_lines(caplog_root, logging.ERROR) == ["Synchronizer is not running"] * 2
    assert "Synchronizer degraded: high average sync time 40.00s (timeout threshold: 36.4s)" in root_lines(
        caplog_root, logging.WARNING)


def test_cleanup_stops_drains_and_clears_but_keeps_statistics(make_sync, caplog_root):
    qs = queues("d1", "d2")
    s = make_sync(qs, 60)
    s.start_synchronization()
    feed(qs["d1"], record("d1", order=0))
    feed(qs["d2"], record("d2", order=0))
    feed(qs["d1"], record("d1", order=1))
    from sync_kit import wait_until
    wait_until(lambda: s.stats["complete_syncs"] == 1 and s.stats["pending_keys"] == 1)
    feed(qs["d2"], record("d2", order=5))
    before = dict(s.stats)
    caplog_root.clear()
    s.cleanup()
    assert not s._is_running and s.synchronized_results_queue.qsize() == 0
    assert s._pending_results == {} and s._result_timestamps == {}
    after = dict(s.stats)
    for key in ("complete_syncs", "errors", "start_time"):
        assert after[key] == before[key]
    assert root_lines(caplog_root, logging.INFO)[-1] == "Results synchronizer cleanup completed"
    assert qs["d2"].qsize() in (0, 1)  # the ingestor's queues are not the synchronizer's to empty
    caplog_root.clear()
    s.cleanup()
    assert root_lines(caplog_root, logging.INFO) == ["Results synchronization is not running",
                                                     "Results synchronizer cleanup completed"]
