"""Collecting from the deployments' queues and deciding which match keys are ready,
driven pass by pass as the worker drives them."""
import logging
import queue

import pytest

from sync_kit import feed, queues, record, root_lines


def one_pass(s):
    collected = s._collect_results_from_queues()
    out = s._process_synchronized_results()
    for r in out:
        s._send_synchronized_result(r)
    return collected, out


def keys_of(out):
    return [(r["stream_group_key"], r["stream_key"], r["input_order"]) for r in out]


def flags(r):
    meta = r["synchronization_metadata"]
    return meta["complete"], meta["timeout"], sorted(r["deployment_results"]), meta["missing_deployments"]


@pytest.mark.parametrize("case", [
    # name, sync_timeout, deliveries [(queue, record kwargs)], expected emitted [(key, complete, timeout, ids, missing)]
    ("all delivered", 60, [("d1", {}), ("d2", {})],
     [(("group-a", "cam-1", 0), True, False, ["d1", "d2"], [])]),
    ("partial after its time-out", 0, [("d1", {})],
     [(("group-a", "cam-1", 0), False, True, ["d1"], ["d2"])]),
    ("complete and timed out at once", 0, [("d1", {}), ("d2", {})],
     [(("group-a", "cam-1", 0), True, True, ["d1", "d2"], [])]),
    ("one key element apart", 0, [("d1", {}), ("d2", {"group": "group-b"}), ("d2", {"stream": "cam-2"}),
                                  ("d2", {"order": 1})],
     [(("group-a", "cam-1", 0), False, True, ["d1"], ["d2"]),
      (("group-b", "cam-1", 0), False, True, ["d2"], ["d1"]),
      (("group-a", "cam-2", 0), False, True, ["d2"], ["d1"]),
      (("group-a", "cam-1", 1), False, True, ["d2"], ["d1"])]),
    ("an unexpected deployment neither completes nor prevents", 60,
     [("d1", {}), ("extra", {}), ("d1", {"order": 1}), ("extra", {"order": 1}), ("d2", {"order": 1})],
     [(("group-a", "cam-1", 1), True, False, ["d1", "d2", "extra"], [])]),
    ("absent key fields read as None", 0, [("d1", {"drop": ("stream_key", "stream_group_key", "input_order")})],
     [((None, None, None), False, True, ["d1"], ["d2"])]),
    ("null key fields", 0, [("d1", {"group": None, "stream": None, "order": None})],
     [((None, None, None), False, True, ["d1"], ["d2"])]),
])
def test_matching_table(make_sync, case):
    name, sync_timeout, deliveries, expected = case
    qs = queues("d1", "d2")
    s = make_sync(qs, sync_timeout)
    qs["extra"] = queue.PriorityQueue()  # added by the host after construction
    for q, kw in deliveries:
        kw = dict(kw)
        drop = kw.pop("drop", ())
        rec = record(q, **kw)
        for k in drop:
            del rec[k]
        feed(qs[q], rec)
    collected, out = one_pass(s)
    assert collected == len(deliveries)
    assert [(k, *flags(r)) for k, r in zip(keys_of(out), out)] == [tuple(e) for e in expected], name
    assert s.stats["results_consumed"] == len(deliveries)
    assert s.stats["complete_syncs"] == sum(1 for e in expected if e[1])
    assert s.stats["partial_syncs"] == sum(1 for e in expected if not e[1])
    assert s.stats["timeouts"] == sum(1 for e in expected if e[2])
    assert s.stats["pending_keys"] == len(s._pending_results)
    assert s.stats["results_synchronized"] == len(out) == s.synchronized_results_queue.qsize()


def test_duplicates_replace_in_place_and_a_late_record_opens_a_new_key(make_sync, caplog_root):
    qs = queues("d1", "d2")
    s = make_sync(qs, 60)
    first = feed(qs["d1"], record("d1"))
    feed(qs["d1"], record("d1", stream="cam-2"))
    assert one_pass(s)[0] == 2
    started = s._result_timestamps[("group-a", "cam-1", 0)]
    second = feed(qs["d1"], record("d1"))
    assert one_pass(s) == (1, [])
    assert s._pending_results[("group-a", "cam-1", 0)] == {"d1": second}
    assert s._result_timestamps[("group-a", "cam-1", 0)] == started
    assert list(s._pending_results) == [("group-a", "cam-1", 0), ("group-a", "cam-2", 0)]
    assert s.stats["results_consumed"] == 3 and s.stats["pending_keys"] == 2
    collected_lines = [m for m in root_lines(caplog_root, logging.DEBUG) if m.startswith("Collected result")]
    assert collected_lines.count("Collected result from d1 for stream cam-1, stream group group-a") == 2

    rec_d2 = feed(qs["d2"], record("d2"))
    _, out = one_pass(s)
    assert [flags(r) for r in out] == [(True, False, ["d1", "d2"], [])]
    assert out[0]["deployment_results"]["d1"] is second and out[0]["deployment_results"]["d2"] is rec_d2
    assert first not in out[0]["deployment_results"].values()

    # After its key closed, a record opens the key anew; with two expected, only a time-out closes it.
    late = feed(qs["d2"], record("d2"))
    assert one_pass(s) == (1, [])
    s.sync_timeout = 0.0
    _, out = one_pass(s)
    assert keys_of(out) == [("group-a", "cam-2", 0), ("group-a", "cam-1", 0)]
    assert out[1]["deployment_results"] == {"d2": late}
    assert s.stats["partial_syncs"] == 2 and s.stats["complete_syncs"] == 1


def test_emission_follows_first_collection_order(make_sync):
    qs = queues("A", "B")
    s = make_sync(qs, 0)
    feed(qs["B"], record("B", order=0, stream="only-b"))
    for order in (2, 0, 1):
        feed(qs["A"], record("A", order=order))
    _, out = one_pass(s)
    assert keys_of(out) == [("group-a", "cam-1", 0), ("group-a", "cam-1", 1), ("group-a", "cam-1", 2),
                            ("group-a", "only-b", 0)]


def test_partial_sync_warning_and_complete_sync_debug_lines(make_sync, caplog_root):
    qs = queues("d1", "d2")
    s = make_sync(qs, 0)
    feed(qs["d1"], record("d1", order=5))
    feed(qs["d1"], record("d1", order=6))
    feed(qs["d2"], record("d2", order=6))
    one_pass(s)
    warnings = root_lines(caplog_root, logging.WARNING)
    assert warnings == ["Partial sync for group group-a, stream cam-1, order 5: 1/2 deployments (timeout after 0.00s)"]
    assert "Complete sync for group group-a, stream cam-1, order 6 with 2 deployments" in root_lines(
        caplog_root, logging.DEBUG)


def test_no_expected_deployments_means_every_key_leaves_partial(make_sync):
    qs = {}
    s = make_sync(qs, 60)
    assert one_pass(s) == (0, []) and s.stats["pending_keys"] == 0
    qs["late"] = queue.PriorityQueue()
    feed(qs["late"], record("late"))
    assert one_pass(s) == (1, [])
    s.sync_timeout = 0.0
    _, out = one_pass(s)
    meta = out[0]["synchronization_metadata"]
    assert (meta["complete"], meta["expected_deployments"], meta["missing_deployments"],
            meta["sync_completeness_ratio"]) == (False, 0, [], 0.0)
    assert s.stats["partial_syncs"] == 1


class Unhashable(list):
    pass


@pytest.mark.parametrize("entry, stored, error", [
    (lambda r: (0, 1, r), True, None),
    (lambda r: (0, 1, r, "extra"), True, None),
    (lambda r: (0, r), True, None),
    (lambda r: r, True, None),
    (lambda r: (r,), False, "'tuple' object has no attribute 'get'"),
    (lambda r: (0, 1, 42), False, "'int' object has no attribute 'get'"),
    (lambda r: (0, 1, dict(r, input_order=[1])), False, "unhashable type: 'list'"),
])
def test_entry_shapes_and_malformed_entries(make_sync, entry, stored, error):
    qs = queues("bad", "good")
    s = make_sync(qs, 60)
    qs["bad"] = q = queue.Queue()  # keeps the order put, whatever the entries are
    q.put(entry(record("bad")))
    q.put((1, 2, record("bad", order=1)))
    feed(qs["good"], record("good", order=3))
    collected = s._collect_results_from_queues()
    if stored:
        assert collected == 3 and s.stats["errors"] == 0 and q.qsize() == 0
    else:
        # The bad entry ends its own queue's drain for this pass, never the other queue's.
        assert collected == 1 and q.qsize() == 1
        assert s.stats["errors"] == 1
        assert s.stats["last_error"] == "Error collecting results from bad: " + error
        assert ("group-a", "cam-1", 3) in s._pending_results
        assert s._collect_results_from_queues() == 1  # the rest waits for the next pass


class BrokenQueue:
    def get_nowait(self):
        raise OSError("queue gone")

    def qsize(self):
        return 0


def test_collection_failures_after_a_stop_leave_no_trace(make_sync, caplog_root):
    qs = queues("d1")
    s = make_sync(qs, 60)
    qs["broken"] = BrokenQueue()
    feed(qs["d1"], record("d1"))
    assert s._collect_results_from_queues() == 1
    assert s.stats["errors"] == 1 and s.stats["last_error"] == "Error collecting results from broken: queue gone"
    s._stop_synchronization.set()
    assert s._collect_results_from_queues() == 0
    assert s.stats["errors"] == 1
    assert root_lines(caplog_root, logging.ERROR) == ["Synchronizer error: Error collecting results from broken: queue gone"]


class FailingGroup:
    """A stream group that fails when a record is made for its key."""

    def __bool__(self):
        raise RuntimeError("group unreadable")


def test_a_failing_record_discards_the_whole_pass(make_sync):
    qs = queues("d1")
    s = make_sync(qs, 60)
    bad = FailingGroup()
    feed(qs["d1"], record("d1", order=0))
    feed(qs["d1"], record("d1", order=1, group=bad))
    assert s._collect_results_from_queues() == 2
    with pytest.raises(RuntimeError, match="group unreadable"):
        s._process_synchronized_results()
    # The key built before the failure stays pending and was counted once already.
    assert len(s._pending_results) == 2 and len(s._result_timestamps) == 2
    assert s.stats["complete_syncs"] == 1 and s.stats["pending_keys"] == 0
    assert s.synchronized_results_queue.qsize() == 0
    s._pending_results.pop((bad, "cam-1", 1))
    s._result_timestamps.pop((bad, "cam-1", 1))
    out = s._process_synchronized_results()
    assert keys_of(out) == [("group-a", "cam-1", 0)] and s.stats["complete_syncs"] == 2
