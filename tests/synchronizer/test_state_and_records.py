"""Construction, the error record, the synchronized result record, sending and forcing."""
import collections
import logging
import queue
import time

import pytest

from taloma_inference.deploy.aggregator.synchronizer import ResultsSynchronizer

from sync_kit import feed, queues, record, root_lines

STATS_KEYS = ["results_consumed", "results_synchronized", "partial_syncs", "complete_syncs", "timeouts",
              "start_time", "errors", "last_error", "last_error_time", "pending_keys", "avg_sync_time",
              "max_sync_time"]
META_KEYS = ["deployments_count", "expected_deployments", "complete", "timeout", "sync_duration_seconds",
             "sync_start_timestamp", "sync_end_timestamp", "missing_deployments", "sync_completeness_ratio",
             "synchronizer_version"]


def test_new_object_state(make_sync):
    qs = queues("d1", "d2")
    s = make_sync(qs, 30)
    assert s.results_queues is qs
    assert s.deployment_ids == ["d1", "d2"]
    assert s.sync_timeout == 30.0 and type(s.sync_timeout) is float
    assert s._is_running is False and s._synchronization_thread is None
    assert not s._stop_synchronization.is_set()
    assert isinstance(s.synchronized_results_queue, queue.Queue) and s.synchronized_results_queue.qsize() == 0
    assert s._pending_results == {} and s._result_timestamps == {}
    assert list(s.stats) == STATS_KEYS
    assert s.stats == dict.fromkeys(STATS_KEYS, 0) | {"start_time": None, "last_error": None,
                                                     "last_error_time": None, "avg_sync_time": 0.0,
                                                     "max_sync_time": 0.0}
    # The lock is re-entrant.
    with s._lock:
        with s._lock:
            pass
    # A queue added later is drained but never expected.
    qs["late"] = queue.PriorityQueue()
    assert s.deployment_ids == ["d1", "d2"]
    assert ResultsSynchronizer({}).sync_timeout == 60.0


@pytest.mark.parametrize("results_queues, sync_timeout, argument", [
    (None, 60.0, "results_queues"),
    (collections.defaultdict(queue.PriorityQueue), 60.0, "results_queues"),
    (collections.OrderedDict(), 60.0, "results_queues"),
    ([("d1", queue.PriorityQueue())], 60.0, "results_queues"),
    ({}, "60", "sync_timeout"),
    ({}, None, "sync_timeout"),
    ({}, True, "sync_timeout"),
])
def test_constructor_refuses(results_queues, sync_timeout, argument):
    with pytest.raises(TypeError, match=argument):
        ResultsSynchronizer(results_queues, sync_timeout)


def test_zero_and_negative_time_outs_are_kept():
    assert ResultsSynchronizer({}, 0).sync_timeout == 0.0
    assert ResultsSynchronizer({}, -1.5).sync_timeout == -1.5


def test_record_error_counts_keeps_the_last_and_logs_each(make_sync, caplog_root):
    s = make_sync(queues("d1"))
    before = time.time()
    s._record_error("A")
    s._record_error("B")
    assert s.stats["errors"] == 2 and s.stats["last_error"] == "B"
    assert before <= s.stats["last_error_time"] <= time.time()
    assert root_lines(caplog_root, logging.ERROR) == ["Synchronizer error: A", "Synchronizer error: B"]
    with pytest.raises(TypeError, match="error_message"):
        s._record_error(b"C")
    assert s.stats["errors"] == 2


def created(s, key, results, complete, timeout, age=None):
    if age is not None:
        s._result_timestamps[key] = time.time() - age
    return s._create_synchronized_result(key, results, complete, timeout)


@pytest.mark.parametrize("ids, delivered, complete, timeout, ratio, missing", [
    (["d1", "d2", "d3"], ["d1", "d2", "d3"], True, False, 1.0, []),
    (["d1", "d2", "d3"], ["d1", "d3"], False, True, 2 / 3, ["d2"]),
    (["d1", "d2", "d3"], ["d1", "d2", "d3"], True, True, 1.0, []),
    (["d1", "d2"], ["d2"], False, True, 0.5, ["d1"]),
    ([], ["x"], False, True, 0.0, []),
])
def test_record_shape(make_sync, ids, delivered, complete, timeout, ratio, missing):
    s = make_sync(queues(*ids), 60)
    key = ("group-a", "cam-1", 7)
    results = {d: record(d, order=7) for d in delivered}
    out = created(s, key, results, complete, timeout, age=1.5)
    assert list(out) == ["stream_key", "input_order", "stream_group_key", "deployment_results",
                         "synchronization_metadata"]
    assert (out["stream_key"], out["input_order"], out["stream_group_key"]) == ("cam-1", 7, "group-a")
    assert out["deployment_results"] == results and out["deployment_results"] is not results
    assert all(out["deployment_results"][d] is results[d] for d in delivered)
    meta = out["synchronization_metadata"]
    assert list(meta) == META_KEYS + (["timeout_reason"] if timeout else [])
    assert meta["deployments_count"] == len(delivered) and meta["expected_deployments"] == len(ids)
    assert meta["complete"] is complete and meta["timeout"] is timeout
    assert meta["missing_deployments"] == missing
    assert type(meta["sync_completeness_ratio"]) is float and meta["sync_completeness_ratio"] == pytest.approx(ratio)
    assert meta["synchronizer_version"] == "2.0"
    assert meta["sync_duration_seconds"] == meta["sync_end_timestamp"] - meta["sync_start_timestamp"]
    assert meta["sync_duration_seconds"] == pytest.approx(1.5, abs=0.5)
    assert s.stats["timeouts"] == (1 if timeout else 0)
    if timeout:
        assert meta["timeout_reason"] == "Sync timeout after 60.0 seconds"


@pytest.mark.parametrize("sync_timeout, shown", [
    (60, "60.0"), (2.5, "2.5"), (0.1 + 0.2, "0.30000000000000004"), (1e-05, "1e-05"), (1e16, "1e+16"),
    (0.0001, "0.0001"),
])
def test_timeout_reason_writes_the_shortest_round_trip_form(sync_timeout, shown):
    s = ResultsSynchronizer({}, sync_timeout)
    out = s._create_synchronized_result(("g", "c", 0), {}, False, True)
    assert out["synchronization_metadata"]["timeout_reason"] == "Sync timeout after %s seconds" % shown


def test_stream_group_is_the_first_set_value(make_sync):
    s = make_sync(queues("d1", "d2"))
    key = ("g", "c", 0)
    first_empty = {"d1": {"stream_group_key": ""}, "d2": {"stream_group_key": "yard"}}
    assert s._create_synchronized_result(key, first_empty, True, False)["stream_group_key"] == "yard"
    none_set = {"d1": {}, "d2": {"stream_group_key": ""}}
    assert s._create_synchronized_result(key, none_set, True, False)["stream_group_key"] == ""
    assert s._create_synchronized_result(key, {"d1": {}}, True, False)["stream_group_key"] is None
    assert s._create_synchronized_result(key, {}, True, False)["stream_group_key"] is None


def test_sync_time_statistics_are_the_true_mean_over_created_records(make_sync):
    s = make_sync(queues("d1"))
    for i, age in enumerate([1.0, 2.0, 3.0, 6.0]):
        created(s, ("g", "c", i), {}, False, False, age=age)
    assert s.stats["avg_sync_time"] == pytest.approx(3.0, abs=0.05)
    assert s.stats["max_sync_time"] == pytest.approx(6.0, abs=0.05)
    # No first-arrival time: zero duration; a clock set back: negative, in the mean only.
    out = s._create_synchronized_result(("g", "c", 99), {}, False, False)
    meta = out["synchronization_metadata"]
    assert meta["sync_duration_seconds"] == 0.0 and meta["sync_start_timestamp"] == meta["sync_end_timestamp"]
    created(s, ("g", "c", 100), {}, False, False, age=-6.0)
    assert s.stats["avg_sync_time"] == pytest.approx(6.0 / 6, abs=0.05)
    assert s.stats["max_sync_time"] == pytest.approx(6.0, abs=0.05)
    assert s.stats["results_synchronized"] == 0


@pytest.mark.parametrize("key, results, error", [
    (["g", "c", 0], {}, TypeError),
    (("g", "c"), {}, ValueError),
    (("g", "c", 0, 1), {}, ValueError),
    (("g", "c", 0), collections.OrderedDict(), TypeError),
    (("g", "c", 0), None, TypeError),
])
def test_create_refuses_bad_arguments_before_any_change(make_sync, key, results, error):
    s = make_sync(queues("d1"))
    before = dict(s.stats)
    with pytest.raises(error):
        s._create_synchronized_result(key, results, True, True)
    assert s.stats == before


def test_send_queues_counts_and_logs(make_sync, caplog_root):
    s = make_sync(queues("d1"))
    rec = s._create_synchronized_result((None, "cam-1", 3), {}, False, True)
    s._send_synchronized_result(rec)
    assert s.synchronized_results_queue.get_nowait() is rec
    assert s.stats["results_synchronized"] == 1
    assert "Sent synchronized result for group None, stream cam-1, order 3" in root_lines(caplog_root, logging.DEBUG)


class RefusingQueue(queue.Queue):
    def put(self, item, block=True, timeout=None):
        raise RuntimeError("queue closed")


@pytest.mark.parametrize("level", [logging.DEBUG, logging.ERROR])
def test_send_failures_are_recorded_not_raised(make_sync, caplog, level):
    caplog.set_level(level)
    s = make_sync(queues("d1"))
    # No stream key: queued and counted, then the failure is recorded, whatever the level.
    s._send_synchronized_result({"input_order": 1})
    assert s.synchronized_results_queue.qsize() == 1 and s.stats["results_synchronized"] == 1
    assert s.stats["errors"] == 1 and s.stats["last_error"] == "Error sending synchronized result: 'stream_key'"
    # A put that fails: neither queued nor counted.
    s.synchronized_results_queue = RefusingQueue()
    s._send_synchronized_result({"stream_key": "c", "input_order": 1})
    assert s.stats["results_synchronized"] == 1
    assert s.stats["errors"] == 2 and s.stats["last_error"] == "Error sending synchronized result: queue closed"
    assert "Synchronizer error: Error sending synchronized result: queue closed" in root_lines(caplog, logging.ERROR)
    with pytest.raises(TypeError, match="synchronized_result"):
        s._send_synchronized_result(collections.OrderedDict(stream_key="c"))


def test_force_sync_with_nothing_pending(make_sync, caplog_root):
    s = make_sync(queues("d1"))
    before = dict(s.stats)
    assert s.force_sync_pending() == 0
    assert s.stats == before and s.synchronized_results_queue.qsize() == 0
    assert root_lines(caplog_root) == []


def test_force_sync_emits_every_pending_key_in_collection_order(make_sync, caplog_root):
    qs = queues("d1", "d2")
    s = make_sync(qs)
    orders = [4, 0, 3, 1, 2]
    for order in orders:
        feed(qs["d1"], record("d1", order=order, stream="cam-%d" % order))
    feed(qs["d2"], record("d2", order=3, stream="cam-3"))  # key 3 has every expected result
    assert s._collect_results_from_queues() == 6
    assert s.force_sync_pending() == 5
    out = [s.synchronized_results_queue.get_nowait() for _ in range(5)]
    assert [r["input_order"] for r in out] == sorted(orders)  # the queue hands out lowest order first
    for r in out:
        meta = r["synchronization_metadata"]
        assert meta["timeout"] is True and "timeout_reason" in meta
        complete = r["input_order"] == 3
        assert meta["complete"] is complete
        assert meta["missing_deployments"] == ([] if complete else ["d2"])
        assert meta["sync_completeness_ratio"] == (1.0 if complete else 0.5)
    assert s.stats["timeouts"] == 5 and s.stats["results_synchronized"] == 5
    assert s.stats["complete_syncs"] == 0 and s.stats["partial_syncs"] == 0 and s.stats["pending_keys"] == 0
    assert s._pending_results == {} and s._result_timestamps == {}
    assert root_lines(caplog_root, logging.INFO) == ["Force synchronized 5 pending result keys"]


def test_the_lock_is_reentrant_and_owned(make_sync):
    import threading
    qs = queues("d1")
    s = make_sync(qs)
    lock = s._lock
    answers = []

    def other():
        answers.append(lock.acquire(blocking=False))
        answers.append(lock.acquire(timeout=0.05))
        try:
            lock.release()
        except RuntimeError as e:
            answers.append(str(e))

    with lock:
        assert lock.acquire() is True
        lock.release()
        t = threading.Thread(target=other)
        t.start()
        t.join(10)
        # Collection takes the lock too: it waits for it without holding the GIL.
        feed(qs["d1"], record("d1"))
        worker = threading.Thread(target=s._collect_results_from_queues)
        worker.start()
        worker.join(0.2)
        assert worker.is_alive() and s.stats["results_consumed"] == 0
    worker.join(10)
    assert answers == [False, False, "cannot release un-acquired lock"]
    assert s.stats["results_consumed"] == 1
    with pytest.raises(RuntimeError, match="un-acquired"):
        lock.release()
    # A lock the host puts in its place is used through its own acquire and release.
    s._lock = threading.RLock()
    feed(qs["d1"], record("d1", order=1))
    assert s._collect_results_from_queues() == 1
