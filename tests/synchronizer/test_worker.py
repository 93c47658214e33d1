"""The synchronisation thread: start, stop, restart, failures, a worker that outlives its
stop, and a synchronizer dropped while running."""
import gc
import logging
import re
import threading
import time
import weakref

import pytest

from taloma_inference.deploy.aggregator.synchronizer import ResultsSynchronizer

from sync_kit import drain, feed, queues, record, root_lines, wait_until, worker_threads


def test_start_second_start_stop_and_restart(make_sync, caplog_root):
    qs = queues("d1", "d2")
    s = make_sync(qs, 0.5)
    assert s.start_synchronization() is True
    first_start = s.stats["start_time"]
    first_event = s._stop_synchronization
    assert s.start_synchronization() is True
    assert len(worker_threads()) == 1
    thread = s._synchronization_thread
    assert thread.daemon and thread.name == "ResultsSynchronizer" and s._is_running

    feed(qs["d1"], record("d1"))
    feed(qs["d2"], record("d2"))
    wait_until(lambda: s.synchronized_results_queue.qsize() == 1)
    s.stop_synchronization()
    assert not thread.is_alive() and s._synchronization_thread is None and not s._is_running
    assert first_event.is_set()
    s.stop_synchronization()

    assert s.start_synchronization() is True
    assert s._stop_synchronization is not first_event and not s._stop_synchronization.is_set()
    assert s.stats["start_time"] >= first_start and s.stats["complete_syncs"] == 1
    feed(qs["d1"], record("d1", order=1))
    wait_until(lambda: s.stats["partial_syncs"] == 1)  # times out after 0.5 s
    s.stop_synchronization()

    info = root_lines(caplog_root, logging.INFO)
    assert info.count("Started results synchronization for 2 deployment queues with timeout 0.5s") == 2
    assert info.count("Results synchronization worker started") == 2
    assert info.count("Results synchronization worker stopped") == 2
    assert info.count("Results synchronization is not running") == 1
    assert info.count("Processed 0 final results during shutdown") == 2
    assert root_lines(caplog_root, logging.WARNING).count("Results synchronization is already running") == 1
    assert root_lines(caplog_root, logging.ERROR) == []
    stopping = info.index("Stopping results synchronization...")
    assert info[stopping:stopping + 4] == ["Stopping results synchronization...", "Processed 0 final results during shutdown",
                                           "Results synchronization worker stopped", "Results synchronization stopped"]


def test_stop_before_any_start_only_logs(make_sync, caplog_root):
    s = make_sync(queues("d1"))
    s.stop_synchronization()
    assert root_lines(caplog_root) == ["Results synchronization is not running"]
    assert not s._stop_synchronization.is_set() and s.stats["start_time"] is None


def test_overlapping_starts_make_one_worker(make_sync):
    s = make_sync(queues("d1"))
    barrier = threading.Barrier(8)
    answers = []

    def start():
        barrier.wait()
        answers.append(s.start_synchronization())

    threads = [threading.Thread(target=start) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert answers == [True] * 8
    assert len(worker_threads()) == 1


def test_stop_leaves_young_keys_pending_and_emits_timed_out_ones(make_sync, caplog_root):
    qs = queues("d1", "d2")
    s = make_sync(qs, 60)
    s.start_synchronization()
    feed(qs["d1"], record("d1", order=0))
    wait_until(lambda: s.stats["results_consumed"] == 1)
    s.stop_synchronization()
    assert list(s._pending_results) == [("group-a", "cam-1", 0)]
    assert "Processed 0 final results during shutdown" in root_lines(caplog_root, logging.INFO)

    # A key that has reached its time-out since the last regular pass goes out in the last
    # one, which reads no queue. Run on this thread with the event already set, the worker
    # makes the last pass only.
    s._result_timestamps[("group-a", "cam-1", 0)] -= 61
    feed(qs["d1"], record("d1", order=1))
    s._stop_synchronization.set()
    s._synchronization_worker()
    assert "Processed 1 final results during shutdown" in root_lines(caplog_root, logging.INFO)
    assert s._pending_results == {} and s.stats["partial_syncs"] == 1
    assert s.synchronized_results_queue.qsize() == 1
    assert len(drain(qs["d1"])) == 1


def test_status_line(make_sync, caplog_root):
    qs = queues("d1", "d2")
    s = make_sync(qs, 60)
    s.start_synchronization()
    feed(qs["d1"], record("d1"))
    feed(qs["d2"], record("d2"))
    wait_until(lambda: any(m.startswith("Synchronizer: ") for m in root_lines(caplog_root, logging.DEBUG)))
    s.stop_synchronization()
    lines = [m for m in root_lines(caplog_root, logging.DEBUG) if m.startswith("Synchronizer: ")]
    pattern = re.compile(r"Synchronizer: collected=(\d+), synchronized=(\d+), pending_keys=(\d+), "
                         r"complete_ratio=(\d+)/(\d+) avg_sync_time=\d+\.\d{3}s")
    assert all(pattern.fullmatch(m) for m in lines), lines
    totals = [tuple(int(g) for g in pattern.fullmatch(m).groups()) for m in lines]
    assert sum(t[0] for t in totals) == 2 and sum(t[1] for t in totals) == 1
    assert totals[-1][3:] == (1, 1)


def test_pass_failures_are_recorded_until_the_stop(make_sync, caplog_root):
    s = make_sync(queues("d1"))
    s.start_synchronization()
    s.results_queues = 17  # the host broke the map: every pass fails
    wait_until(lambda: s.stats["errors"] >= 2)
    s.stop_synchronization()
    errors = s.stats["errors"]
    assert s.stats["last_error"] == "Error in synchronization worker: 'int' object has no attribute 'items'"
    time.sleep(0.3)
    assert s.stats["errors"] == errors
    lines = root_lines(caplog_root, logging.ERROR)
    assert set(lines) == {"Synchronizer error: Error in synchronization worker: 'int' object has no attribute 'items'"}


def test_a_thread_that_cannot_start(make_sync, caplog_root, monkeypatch):
    class RefusedThread(threading.Thread):
        def start(self):
            raise RuntimeError("can't start new thread")

    s = make_sync(queues("d1"))
    monkeypatch.setattr(threading, "Thread", RefusedThread)
    assert s.start_synchronization() is False
    monkeypatch.undo()
    assert s.stats["errors"] == 1
    assert s.stats["last_error"] == "Failed to start results synchronization: can't start new thread"
    assert s._is_running is False and s._synchronization_thread is None and s._stop_synchronization.is_set()
    assert s.stats["start_time"] is not None
    lines = root_lines(caplog_root)
    error_at = lines.index("Synchronizer error: Failed to start results synchronization: can't start new thread")
    assert lines[error_at + 1:] == ["Stopping results synchronization...", "Results synchronization stopped"]


class BlockingOnce:
    """A queue whose first take blocks until released; later takes find it empty."""

    def __init__(self):
        self.entered = threading.Event()
        self.release = threading.Event()
        self.calls = 0

    def get_nowait(self):
        import queue
        self.calls += 1
        if self.calls == 1:
            self.entered.set()
            self.release.wait(30)
        raise queue.Empty

    def qsize(self):
        return 0


def test_a_worker_that_outlives_its_stop_then_a_restart(make_sync, caplog_root):
    qs = queues("d1", "d2")
    s = make_sync(qs, 60)
    slow = qs["slow"] = BlockingOnce()
    s.start_synchronization()
    old_thread, old_event = s._synchronization_thread, s._stop_synchronization
    assert slow.entered.wait(10)
    s.stop_synchronization()  # waits its 5 s, then gives up on the thread
    assert "Results synchronization thread did not stop gracefully" in root_lines(caplog_root, logging.WARNING)
    assert old_thread.is_alive() and s._synchronization_thread is None and not s._is_running

    assert s.start_synchronization() is True  # neither waits for nor refuses the old worker
    new_thread = s._synchronization_thread
    assert new_thread is not old_thread and len(worker_threads()) == 2
    slow.release.set()
    old_thread.join(10)
    assert not old_thread.is_alive() and old_event.is_set()
    assert new_thread.is_alive() and not s._stop_synchronization.is_set()
    feed(qs["d1"], record("d1"))
    feed(qs["d2"], record("d2"))
    wait_until(lambda: s.stats["complete_syncs"] == 1)
    s.stop_synchronization()
    assert worker_threads() == []
    assert s.stats["errors"] == 0


def test_a_synchronizer_dropped_while_running_is_freed_and_its_worker_ends():
    s = ResultsSynchronizer(queues("d1"), 60)
    s.stats["self"] = s  # a cycle through the object
    s.start_synchronization()
    thread = s._synchronization_thread
    gone = weakref.ref(s)
    del s
    wait_until(lambda: (gc.collect(), gone() is None)[1])
    thread.join(10)
    assert not thread.is_alive()


def test_a_cycle_through_the_synchronizer_is_collected():
    s = ResultsSynchronizer(queues("d1"), 60)
    s._pending_results[("g", "c", 0)] = {"d1": {"owner": s}}
    gone = weakref.ref(s)
    del s
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize("runs", [1, 3])
def test_worker_method_runs_on_the_callers_thread_until_its_event(make_sync, runs):
    qs = queues("d1")
    s = make_sync(qs, 60)
    for i in range(runs):
        feed(qs["d1"], record("d1", order=i))
    threading.Timer(0.2, s._stop_synchronization.set).start()
    s._synchronization_worker()
    assert s.stats["complete_syncs"] == runs
