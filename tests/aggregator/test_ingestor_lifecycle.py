"""Ingestor construction, consumer threads, start and stop, taking results, clean-up."""
import logging
import queue
import threading

import pytest

from taloma_inference.deploy.aggregator import ingestor as ingestor_module
from taloma_inference.deploy.aggregator.ingestor import ResultsIngestor

from aggregator_kit import document, messages, wait_for


def message(doc, key="k"):
    return {"key": key, "value": doc}


def streamer_threads():
    return [t for t in threading.enumerate() if t.name.startswith("ResultStreamer-")]


@pytest.mark.parametrize("ids, timeout, error", [
    (None, 60, "deployment_ids must be list"),
    (("a",), 60, "deployment_ids must be list"),
    (["a", 3], 60, "deployment_ids must be str"),
    (["a"], "60", "consumer_timeout must be int or float"),
    (["a"], True, "consumer_timeout must be int or float"),
])
def test_constructor_refuses_bad_arguments(clients, ids, timeout, error):
    with pytest.raises(TypeError, match=error):
        ResultsIngestor(ids, None, timeout)
    assert clients.made == []


def test_construction_fields_and_one_client_per_distinct_id(clients):
    session = object()
    ing = ResultsIngestor(["a", "b", "a"], session, 30)
    assert ing.consumer_timeout == 30.0 and isinstance(ing.consumer_timeout, float)
    assert list(ing.deployments_stream_utils) == ["a", "b"]
    assert [(c.session, c.deployment_id, c.kwargs) for c in clients.made] == [
        (session, "a", {"type": "client", "consumer_group_id": "aggregator-a", "consumer_group_instance_id": "aggregator-a"}),
        (session, "b", {"type": "client", "consumer_group_id": "aggregator-b", "consumer_group_instance_id": "aggregator-b"}),
    ]
    assert list(ing.results_queues) == ["a", "b"]
    assert all(type(q) is queue.PriorityQueue for q in ing.results_queues.values())
    assert ing.stats == {"results_consumed": 0, "results_processed": 0, "errors": 0, "last_error": None,
                         "last_error_time": None, "queue_sizes": {"a": 0, "b": 0}, "start_time": None}
    assert ing._queue_seq_counters == {"a": 0, "b": 0} and ing._counters == {}
    assert ing._is_streaming is False and not ing._stop_streaming.is_set()
    assert ing.results_streaming_threads == {}


def test_failing_client_fails_the_constructor(monkeypatch):
    def refuse(*args, **kwargs):
        raise ConnectionError("no broker")

    monkeypatch.setattr(ingestor_module, "TalomaKafkaDeployment", refuse)
    with pytest.raises(ConnectionError, match="no broker"):
        ResultsIngestor(["a"], None)


def test_counters_and_queue_order(clients):
    ing = ResultsIngestor(["a", "b"], None)
    assert [ing._get_priority_counter("a", "A", "g") for _ in range(3)] == [0, 1, 2]
    assert ing._get_priority_counter("a", "A", "h") == 0  # another group is another stream
    assert ing._get_priority_counter("b", "A", "g") == 0  # counted per deployment
    assert [ing._get_queue_sequence("a"), ing._get_queue_sequence("new")] == [0, 0]
    for bad in [(None, "A", "g"), ("a", 1, "g"), ("a", "A", None)]:
        with pytest.raises(TypeError):
            ing._get_priority_counter(*bad)
    with pytest.raises(TypeError):
        ing._get_queue_sequence(5)


def test_cameras_a_a_b_a_queue_by_order_then_arrival(clients):
    ing = ResultsIngestor(["a"], None)
    client = clients.made[0]
    client.messages.extend(message(document(cam)) for cam in "AABA")
    ing.start_streaming()
    try:
        assert wait_for(lambda: ing.get_stats()["results_consumed"] == 4)
    finally:
        ing.stop_streaming()
    entries = []
    q = ing.results_queues["a"]
    while not q.empty():
        entries.append(q.get_nowait())
    assert [(o, s, r["stream_key"]) for o, s, r in entries] == [(0, 0, "A"), (0, 2, "B"), (1, 1, "A"), (2, 3, "A")]
    assert set(client.timeouts) == {1.0}  # a consume never waits longer than 1 s


def test_consume_waits_the_smaller_of_consumer_timeout_and_one_second(clients):
    ing = ResultsIngestor(["a"], None, consumer_timeout=0.25)
    ing.start_streaming()
    assert wait_for(lambda: len(clients.made[0].timeouts) > 2)
    ing.stop_streaming()
    assert set(clients.made[0].timeouts) == {0.25}


def test_thread_failures_are_counted_and_the_thread_goes_on(clients, logs):
    ing = ResultsIngestor(["a"], None)
    client = clients.made[0]
    client.messages.extend([RuntimeError("broker gone"), message(document("A")), "not a message",
                            message(document("A"))])
    ing.start_streaming()
    try:
        assert wait_for(lambda: ing.get_stats()["results_consumed"] == 2)
    finally:
        ing.stop_streaming()
    stats = ing.get_stats()
    assert stats["errors"] == 2 and stats["last_error"] == "'str' object has no attribute 'get'"
    assert messages(logs, logging.ERROR) == ["Error streaming results for deployment a: broker gone",
                                             "Error streaming results for deployment a: 'str' object has no attribute 'get'"]


def test_failed_put_is_counted_and_loses_only_that_result(clients, logs):
    ing = ResultsIngestor(["a"], None)
    ing.results_queues["a"] = queue.PriorityQueue(maxsize=1)  # a host's bounded queue
    clients.made[0].messages.extend(message(document("A")) for _ in range(3))
    ing.start_streaming()
    try:
        assert wait_for(lambda: ing.get_stats()["errors"] == 2)
    finally:
        ing.stop_streaming()
    assert ing.get_stats()["results_consumed"] == 1
    assert messages(logs, logging.ERROR)[0].startswith("Failed to enqueue result for deployment a: ")
    assert ing.results_queues["a"].get_nowait()[0] == 0


def test_start_stop_start(clients, logs):
    ing = ResultsIngestor(["a", "b", "c"], None)
    assert ing.start_streaming() is True
    first_event, first_start = ing._stop_streaming, ing.stats["start_time"]
    threads = dict(ing.results_streaming_threads)
    assert [t.name for t in threads.values()] == ["ResultStreamer-a", "ResultStreamer-b", "ResultStreamer-c"]
    assert all(t.daemon and t.is_alive() for t in threads.values())
    assert [m for m in messages(logs, logging.INFO) if m.startswith("Started")] == [
        "Started result streaming for deployment: a", "Started result streaming for deployment: b",
        "Started result streaming for deployment: c", "Started results streaming for 3 deployments"]

    assert ing.start_streaming() is True  # already running: nothing changes
    assert ing.results_streaming_threads == threads and ing.stats["start_time"] == first_start
    assert len(streamer_threads()) == 3
    assert "Results streaming is already running" in messages(logs, logging.WARNING)

    clients.made[0].messages.append(message(document("A")))
    assert wait_for(lambda: ing.get_stats()["results_consumed"] == 1)
    logs.clear()
    ing.stop_streaming()
    assert not any(t.is_alive() for t in threads.values())
    assert ing._is_streaming is False and first_event.is_set() and ing.results_streaming_threads == {}
    assert [c.closes for c in clients.made] == [1, 1, 1]
    assert not any(c.closed_during_call for c in clients.made)
    assert messages(logs, logging.INFO)[0] == "Stopping results streaming..."
    assert messages(logs, logging.INFO)[-1] == "Results streaming stopped"
    assert messages(logs, logging.WARNING) == [] and messages(logs, logging.ERROR) == []

    ing.stop_streaming()  # not running: a line, no close
    assert messages(logs, logging.INFO)[-1] == "Results streaming is not running"
    assert [c.closes for c in clients.made] == [1, 1, 1]

    assert ing.start_streaming() is True
    assert ing._stop_streaming is not first_event and not ing._stop_streaming.is_set()
    assert ing.stats["start_time"] >= first_start
    assert len(streamer_threads()) == 3
    assert ing.get_results("a", timeout=0)["stream_key"] == "A"  # queued before the stop
    ing.stop_streaming()
    assert [c.closes for c in clients.made] == [2, 2, 2]  # once per stop


def test_no_deployments(clients, logs):
    ing = ResultsIngestor([], None)
    assert ing.start_streaming() is True
    ing.stop_streaming()
    assert messages(logs, logging.INFO) == ["Started results streaming for 0 deployments",
                                            "Stopping results streaming...", "Results streaming stopped"]


def test_duplicate_ids_one_client_queue_and_thread(clients):
    ing = ResultsIngestor(["d", "d"], None)
    assert len(clients.made) == 1
    ing.start_streaming()
    assert [t.name for t in streamer_threads()] == ["ResultStreamer-d"]
    health = ing.get_health_status()
    assert health["deployments"] == 2 and health["queue_sizes"] == {"d": 0} and health["active_threads"] == 1
    ing.stop_streaming()
    assert clients.made[0].closes == 1


def test_failed_close_is_logged_and_the_others_still_close(clients, logs):
    ing = ResultsIngestor(["a", "b", "c"], None)

    def broken():
        raise OSError("close failed")

    clients.made[0].sync_kafka.close = broken
    ing.start_streaming()
    ing.stop_streaming()
    assert messages(logs, logging.ERROR) == ["Error stopping streaming for deployment a: close failed"]
    assert [c.closes for c in clients.made] == [0, 1, 1]


def test_start_failing_on_a_thread_stops_everything(clients, logs, monkeypatch):
    ing = ResultsIngestor(["a", "b"], None)
    real_thread = threading.Thread

    def second_fails(*args, **kwargs):
        if kwargs.get("name") == "ResultStreamer-b":
            raise RuntimeError("can't start new thread")
        return real_thread(*args, **kwargs)

    monkeypatch.setattr(threading, "Thread", second_fails)
    assert ing.start_streaming() is False
    monkeypatch.setattr(threading, "Thread", real_thread)
    assert messages(logs, logging.ERROR) == ["Failed to start results streaming: can't start new thread"]
    assert ing._is_streaming is False and ing.results_streaming_threads == {}
    assert [c.closes for c in clients.made] == [1, 1]
    assert streamer_threads() == []
    assert ing.start_streaming() is True  # a later start may succeed
    ing.stop_streaming()


def test_concurrent_starts_make_one_thread_per_deployment(clients, logs):
    ing = ResultsIngestor(["a"], None)
    barrier = threading.Barrier(8)
    results = []

    def start():
        barrier.wait()
        results.append(ing.start_streaming())

    starters = [threading.Thread(target=start) for _ in range(8)]
    for t in starters:
        t.start()
    for t in starters:
        t.join()
    assert results == [True] * 8
    assert len(streamer_threads()) == 1
    assert messages(logs, logging.WARNING).count("Results streaming is already running") == 7
    ing.stop_streaming()


def test_consume_blocking_past_the_wait_defers_the_close_to_the_thread(clients, logs):
    ing = ResultsIngestor(["a"], None)
    client = clients.made[0]
    client.gate = threading.Event()
    ing.start_streaming()
    assert client.entered.wait(5)
    ing.stop_streaming()  # waits its 5 s
    assert messages(logs, logging.WARNING) == ["Result streaming thread for a did not stop gracefully"]
    assert client.closes == 0 and ing._is_streaming is False and ing.results_streaming_threads == {}
    client.gate.set()
    assert wait_for(lambda: not streamer_threads())
    assert client.closes == 1 and not client.closed_during_call
    assert messages(logs, logging.INFO)[-1] == "Stopped result streaming for deployment: a"


def test_a_new_run_keeps_the_client_a_lingering_thread_would_close(clients, logs):
    ing = ResultsIngestor(["a"], None)
    client = clients.made[0]
    gate = client.gate = threading.Event()
    ing.start_streaming()
    assert client.entered.wait(5)
    old_event = ing._stop_streaming
    ing.stop_streaming()
    client.gate = None  # the new run's consumes return at once
    assert ing.start_streaming() is True
    assert old_event.is_set()  # the old thread keeps its own stop
    gate.set()
    assert wait_for(lambda: len(streamer_threads()) == 1)
    assert client.closes == 0  # the new run owns the client now
    ing.stop_streaming()
    assert client.closes == 1 and not client.closed_during_call


def test_stop_event_set_while_consuming_ends_the_thread_quietly(clients, logs):
    ing = ResultsIngestor(["a"], None)
    ing.start_streaming()
    thread = ing.results_streaming_threads["a"]
    ing._stop_streaming.set()
    thread.join(5)
    assert not thread.is_alive()
    assert messages(logs, logging.ERROR) == []
    assert "Stopped result streaming for deployment: a" in messages(logs, logging.INFO)
    ing.stop_streaming()


@pytest.mark.parametrize("entry, expected", [
    ((3, 0, {"r": 1}), {"r": 1}),
    ((3, {"r": 2}), {"r": 2}),
    ({"r": 3}, {"r": 3}),
    ((None,), "error"),
    ((1, 2, 5), "error"),
])
def test_get_results_unwraps_entries(clients, logs, entry, expected):
    ing = ResultsIngestor(["a"], None)
    q = ing.results_queues["a"] = queue.Queue()  # any queue the host put there
    q.put(entry)
    got = ing.get_results("a", timeout=0.5)
    assert q.unfinished_tasks == 0
    if expected == "error":
        assert got is None
        assert messages(logs, logging.ERROR)[0].startswith("Error getting result from deployment a: ")
    else:
        assert got is (entry[-1] if isinstance(entry, tuple) else entry) and got == expected
        assert ing.stats["queue_sizes"]["a"] == 0


def test_get_results_missing_queue_empty_queue_and_bad_id(clients, logs):
    ing = ResultsIngestor(["a"], None)
    ing.stats["queue_sizes"]["a"] = 7
    assert ing.get_results("zz", timeout=30) is None  # no wait for an unknown id
    assert messages(logs, logging.ERROR) == ["No queue found for deployment: zz"]
    logs.clear()
    assert ing.get_results("a", timeout=0.05) is None
    assert logs.records == [] and ing.stats["queue_sizes"]["a"] == 7
    for bad in (5, None):
        with pytest.raises(TypeError, match="deployment_id must be str"):
            ing.get_results(bad)
    with pytest.raises(TypeError, match="^timeout must be int or float, not str$"):
        ing.get_results("a", timeout="soon")  # text is no number, though float() reads some


def test_get_all_results_takes_at_most_one_per_deployment(clients):
    ing = ResultsIngestor(["a", "b", "c"], None)
    ing.results_queues["b"].put((0, 0, {"x": 1}))
    ing.results_queues["b"].put((1, 1, {"x": 2}))
    ing.results_queues["c"].put((0, 0, {}))  # an empty record is skipped
    assert ing.get_all_results(timeout=0.01) == [{"x": 1}]
    assert ing.get_all_results(timeout=0.01) == [{"x": 2}]


def test_cleanup_while_another_thread_drains(clients, logs):
    ing = ResultsIngestor(["a", "b"], None)
    queues = dict(ing.results_queues)
    for q in queues.values():
        for i in range(20000):
            q.put((i, i, {"i": i}))
    ing.start_streaming()
    taken, go = [], threading.Event()

    def synchronizer():
        go.set()
        while ing.results_queues or any(not q.empty() for q in queues.values()):
            for dep, q in list(ing.results_queues.items()):
                try:
                    taken.append((dep, q.get_nowait()))
                except queue.Empty:
                    pass

    t = threading.Thread(target=synchronizer)
    t.start()
    go.wait()
    ing.cleanup()
    t.join(10)
    assert ing.results_queues == {} and ing._counters == {}
    assert all(q.empty() for q in queues.values())
    # What the other taker got is still unfinished on its queue; what clean-up drained is done.
    for dep, q in queues.items():
        assert q.unfinished_tasks == sum(1 for d, _ in taken if d == dep)
    assert ing._is_streaming is False and [c.closes for c in clients.made] == [1, 1]
    steps = {"Cleaning up results streamer...", "Stopping results streaming...", "Results streaming stopped",
             "Results streamer cleanup completed"}
    assert [m for m in messages(logs, logging.INFO) if m in steps] == [
        "Cleaning up results streamer...", "Stopping results streaming...", "Results streaming stopped",
        "Results streamer cleanup completed"]
    assert ing.get_all_results(timeout=5) == []  # no queue: returns at once
    assert ing.start_streaming() is False
    assert messages(logs, logging.ERROR)[-1] == "Failed to start results streaming: 'a'"
    ing.cleanup()  # again: nothing to do
    assert messages(logs, logging.INFO)[-2:] == ["Cleaning up results streamer...", "Results streamer cleanup completed"]
