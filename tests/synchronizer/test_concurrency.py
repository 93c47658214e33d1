"""Feeders, a statistics reader, a periodic force and a host changing the map, all at
once with the worker: every fed record comes out exactly once and no counter goes back."""
import queue
import random
import threading
import time

from sync_kit import feed, queues, record, wait_until

COUNTERS = ["results_consumed", "results_synchronized", "partial_syncs", "complete_syncs", "timeouts"]


def test_everything_at_once(make_sync):
    ids = ["d1", "d2", "d3"]
    qs = queues(*ids)
    s = make_sync(qs, 0.2)
    per_deployment = 1500
    fed = []
    done = threading.Event()
    problems = []

    def kept(seed):
        rnd = random.Random(seed)
        return [order for order in range(per_deployment) if rnd.random() >= 0.05]  # others time out

    def feeder(dep, q, seed):
        for order in kept(seed):
            fed.append(feed(q, record(dep, stream="cam-%d" % (order % 4), order=order)))
            if order % 50 == 0:
                time.sleep(0.001)

    def reader():
        last = {}
        while not done.is_set():
            stats = s.get_stats()
            s.get_health_status()
            for k in COUNTERS:
                if stats[k] < last.get(k, 0):
                    problems.append("%s went back" % k)
                last[k] = stats[k]

    def forcer():
        while not done.is_set():
            s.force_sync_pending()
            time.sleep(0.05)

    def host():
        extra = queue.PriorityQueue()
        while not done.is_set():
            qs["extra"] = extra
            q = qs.pop("d2")
            time.sleep(0.002)
            qs["d2"] = q
            del qs["extra"]
            time.sleep(0.002)

    s.start_synchronization()
    feeders = [threading.Thread(target=feeder, args=(d, qs[d], i)) for i, d in enumerate(ids)]
    helpers = [threading.Thread(target=f) for f in (reader, forcer, host)]
    try:
        for t in feeders + helpers:
            t.start()
        for t in feeders:
            t.join(60)
        # The host thread changes the map meanwhile: read its queues in one step.
        wait_until(lambda: all(q.qsize() == 0 for q in tuple(qs.values()))
                   and s.stats["results_consumed"] >= len(fed), timeout=30)
    finally:
        done.set()  # a failure must not leave the helpers running into later tests
        for t in helpers:
            if t.ident is not None:  # started
                t.join(10)
    s.stop_synchronization()
    s.force_sync_pending()

    out = []
    while True:
        try:
            out.append(s.synchronized_results_queue.get_nowait())
        except queue.Empty:
            break
    emitted = [id(r) for sync in out for r in sync["deployment_results"].values()]
    assert len(fed) == sum(len(kept(i)) for i in range(len(ids)))
    assert sorted(emitted) == sorted(id(r) for r in fed)
    assert s.stats["results_consumed"] == len(fed)
    assert s.stats["errors"] == 0 and problems == []
    assert s.stats["results_synchronized"] == len(out)
    assert s.stats["complete_syncs"] + s.stats["partial_syncs"] <= len(out)
