"""The results publisher: its thread, producing, failures, start and stop."""
import json
import logging
import queue
import threading
import uuid

import pytest
from confluent_kafka import Consumer, Producer, TopicPartition

from taloma_inference.deploy.aggregator.publisher import ResultsPublisher
from taloma_inference.deploy.stream import kafka_link

from aggregator_kit import messages, wait_for


def publisher_threads():
    return [t for t in threading.enumerate() if t.name.startswith("FinalResultsStreamer-")]


def result(stream_key=None, camera=None, **extra):
    r = dict(extra)
    if stream_key is not None:
        r["aggregation_metadata"] = {"stream_key": stream_key}
    if camera is not None:
        r["camera_info"] = {"camera_name": camera}
    return r


def read_back(kafka_cluster, topic, n):
    consumer = Consumer({"bootstrap.servers": kafka_cluster.bootstraps, "group.id": "check-" + topic,
                         "auto.offset.reset": "earliest"})
    try:
        meta = consumer.list_topics(topic, timeout=10).topics[topic]
        consumer.assign([TopicPartition(topic, p, 0) for p in meta.partitions])
        got = []
        for _ in range(200):
            msg = consumer.poll(0.1)
            if msg is not None and msg.error() is None:
                got.append((msg.key() and msg.key().decode(), json.loads(msg.value())))
            if len(got) == n:
                break
        return got
    finally:
        consumer.close()


def test_results_go_to_the_pipeline_stream_keyed_by_stream_key(kafka_cluster, logs):
    pipeline = "pipe" + uuid.uuid4().hex[:10]
    q = queue.Queue()
    pub = ResultsPublisher(pipeline, None, q)
    assert pub.kafka_handler.producing_topic == f"{pipeline}_results"
    sent = [result("cam-1", "Cam 1", n=1), result(n=2), {"aggregation_metadata": {}, "n": 3}]
    for r in sent:
        q.put(r)
    assert pub.start_streaming() is True
    try:
        q.join()
    finally:
        pub.stop_streaming()
    got = read_back(kafka_cluster, f"{pipeline}_results", 3)
    assert sorted(got, key=lambda kv: kv[1]["n"]) == [("cam-1", sent[0]), (None, sent[1]), (None, sent[2])]
    assert pub.get_stats()["messages_produced"] == 3
    assert messages(logs, logging.DEBUG).count("Successfully published camera_results for stream: unknown") == 2
    assert "Successfully published camera_results for stream: Cam 1" in messages(logs, logging.DEBUG)


def test_restart_produces_through_the_client_the_stop_closed(kafka_cluster, logs):
    pipeline = "pipe" + uuid.uuid4().hex[:10]
    q = queue.Queue()
    pub = ResultsPublisher(pipeline, None, q)
    for n in range(2):
        pub.start_streaming()
        q.put(result("s", n=n))
        q.join()
        pub.stop_streaming()
    assert [v["n"] for _, v in read_back(kafka_cluster, f"{pipeline}_results", 2)] == [0, 1]
    assert pub.get_stats()["kafka_errors"] == 0


def test_broker_down_is_a_produce_failure_and_the_result_is_marked_done(kafka_cluster, logs, monkeypatch):
    # Deliveries time out in 1.5 s instead of librdkafka's 5 minutes.
    monkeypatch.setattr(kafka_link, "Producer", lambda conf: Producer({**conf, "message.timeout.ms": 1500}))
    pipeline = "pipe" + uuid.uuid4().hex[:10]
    q = queue.Queue()
    pub = ResultsPublisher(pipeline, None, q)
    pub.start_streaming()
    try:
        q.put(result("s", n=1))
        q.join()
        kafka_cluster.set_down(1)
        try:
            q.put(result("s", n=2))
            q.join()
        finally:
            kafka_cluster.set_up(1)
    finally:
        pub.stop_streaming()
    stats = pub.get_stats()
    assert (stats["messages_produced"], stats["kafka_errors"], stats["errors"]) == (1, 1, 1)
    assert stats["last_error"].startswith("Failed to produce aggregated result to Kafka: ")


# (result, produced, kafka errors, handed to the summariser)
CASES = [
    (result("s", "c"), 1, 0, True),
    (result(), 1, 0, True),
    ({"aggregation_metadata": "no map"}, 0, 1, False),
    ({"aggregation_metadata": {}, "camera_info": "no map"}, 1, 1, False),
    (["not", "a", "map"], 0, 1, False),
]


@pytest.mark.parametrize("item, produced, kafka_errors, summarised", CASES)
def test_each_result_is_counted_and_marked_done_once(clients, logs, item, produced, kafka_errors, summarised):
    q = queue.Queue()
    seen = []

    class Summariser:
        def ingest_result(self, r):
            seen.append(r)

    pub = ResultsPublisher("p", None, q, Summariser())
    q.put(item)
    pub.start_streaming()
    q.join()
    pub.stop_streaming()
    stats = pub.get_stats()
    assert (stats["messages_produced"], stats["kafka_errors"], stats["errors"]) == (produced, kafka_errors, kafka_errors)
    assert seen == ([item] if summarised else [])
    if produced:
        key = item.get("aggregation_metadata", {}).get("stream_key") if isinstance(item, dict) else None
        assert clients.made[0].produced == [(key, item)]
    if kafka_errors:
        assert stats["last_error"].startswith("Failed to produce aggregated result to Kafka: ")
        assert messages(logs, logging.ERROR)[0] == "Publisher error: " + stats["last_error"]


def test_raising_client_is_counted_per_result(clients, logs):
    q = queue.Queue()
    pub = ResultsPublisher("p", None, q)
    clients.made[0].produce_error = RuntimeError("produce refused")
    for i in range(3):
        q.put(result("s", n=i))
    pub.start_streaming()
    q.join()
    pub.stop_streaming()
    stats = pub.get_stats()
    assert (stats["messages_produced"], stats["kafka_errors"], stats["errors"]) == (0, 3, 3)
    assert stats["last_error"] == "Failed to produce aggregated result to Kafka: produce refused"


@pytest.mark.parametrize("summariser, warned", [
    (None, False),
    (object(), False),  # no ingest_result: skipped without a word
    (type("Failing", (), {"ingest_result": lambda self, r: 1 / 0})(), True),
    (type("BadLookup", (), {"__getattr__": lambda self, name: 1 / 0 if name == "ingest_result" else None})(), True),
])
def test_summariser_failures_are_only_warnings(clients, logs, summariser, warned):
    q = queue.Queue()
    pub = ResultsPublisher("p", None, q, summariser)
    q.put(result("s"))
    q.put(result("s"))
    pub.start_streaming()
    q.join()
    pub.stop_streaming()
    stats = pub.get_stats()
    assert (stats["messages_produced"], stats["errors"], stats["kafka_errors"]) == (2, 0, 0)
    warnings = [m for m in messages(logs, logging.WARNING) if "summarizer" in m]
    assert warnings == (["Failed to forward to analytics summarizer: division by zero"] * 2 if warned else [])


def test_start_stop_and_their_repeats(clients, logs):
    q = queue.Queue()
    pub = ResultsPublisher("p1", None, q)
    assert (clients.made[0].deployment_id, clients.made[0].kwargs) == ("p1", {"type": "server"})
    pub.stop_streaming()
    assert messages(logs, logging.WARNING) == ["Final results streaming is not running"]
    assert pub.start_streaming() is True and pub.is_running
    first_event = pub._stop_streaming
    assert pub.start_streaming() is True
    assert [t.name for t in publisher_threads()] == ["FinalResultsStreamer-p1"]
    assert publisher_threads()[0].daemon
    assert "Final results streaming is already running" in messages(logs, logging.WARNING)
    assert "Final results streaming started for pipeline: p1" in messages(logs, logging.INFO)
    pub.stop_streaming()
    assert not pub.is_running and pub._streaming_thread is None and first_event.is_set()
    assert clients.made[0].closes == 1
    pub.stop_streaming()
    assert clients.made[0].closes == 1  # only a stop that passed the running check closes
    assert pub.start_streaming() is True and pub._stop_streaming is not first_event
    q.put(result("s"))
    q.join()
    pub.stop_streaming()
    assert clients.made[0].closes == 2 and clients.made[0].produced == [("s", result("s"))]
    with pytest.raises(AttributeError):
        pub.is_running = True


def test_concurrent_starts_make_one_thread(clients, logs):
    pub = ResultsPublisher("p", None, queue.Queue())
    barrier = threading.Barrier(8)

    def start():
        barrier.wait()
        pub.start_streaming()

    starters = [threading.Thread(target=start) for _ in range(8)]
    for t in starters:
        t.start()
    for t in starters:
        t.join()
    assert len(publisher_threads()) == 1
    pub.stop_streaming()


def test_stop_leaves_queued_results_unmarked(clients, logs):
    q = queue.Queue()
    pub = ResultsPublisher("p", None, q)
    client = clients.made[0]
    client.gate = threading.Event()
    for i in range(5):
        q.put(result("s", n=i))
    pub.start_streaming()
    assert client.entered.wait(5)
    stopper = threading.Thread(target=pub.stop_streaming)
    stopper.start()
    assert wait_for(lambda: pub._stop_streaming.is_set())
    client.gate.set()
    stopper.join(10)
    assert len(client.produced) == 1
    assert q.qsize() == 4 and q.unfinished_tasks == 4
    assert messages(logs, logging.WARNING) == []


def test_produce_blocking_past_the_wait_defers_the_close(clients, logs):
    q = queue.Queue()
    pub = ResultsPublisher("p", None, q)
    client = clients.made[0]
    client.gate = threading.Event()
    q.put(result("s"))
    pub.start_streaming()
    assert client.entered.wait(5)
    pub.stop_streaming()  # waits its 5 s
    assert messages(logs, logging.WARNING) == ["Final results streaming thread did not stop gracefully"]
    assert not pub.is_running and client.closes == 0
    client.gate.set()
    assert wait_for(lambda: not publisher_threads())
    assert client.closes == 1 and not client.closed_during_call
    assert q.unfinished_tasks == 0
    assert messages(logs, logging.INFO)[-1] == "Final results streaming thread stopped"


def test_stop_from_the_publishing_thread(clients, logs):
    q = queue.Queue()

    class Summariser:
        def ingest_result(self, r):
            pub.stop_streaming()

    pub = ResultsPublisher("p", None, q, Summariser())
    q.put(result("s"))
    pub.start_streaming()
    assert wait_for(lambda: not publisher_threads())
    assert messages(logs, logging.ERROR) == ["Error joining streaming thread: cannot join current thread"]
    assert not pub.is_running and clients.made[0].closes == 1
    assert "Final results streaming stopped" in messages(logs, logging.INFO)


def test_start_failure_is_recorded(clients, logs, monkeypatch):
    pub = ResultsPublisher("p", None, queue.Queue())

    def refuse(*args, **kwargs):
        raise RuntimeError("can't start new thread")

    real_thread = threading.Thread
    monkeypatch.setattr(threading, "Thread", refuse)
    assert pub.start_streaming() is False
    monkeypatch.setattr(threading, "Thread", real_thread)
    stats = pub.get_stats()
    assert not pub.is_running and stats["errors"] == 1
    assert stats["last_error"] == "Start streaming failed: can't start new thread"
    assert messages(logs, logging.ERROR) == ["Failed to start final results streaming: can't start new thread",
                                             "Publisher error: Start streaming failed: can't start new thread"]
    assert pub.start_streaming() is True
    pub.stop_streaming()


def test_start_failing_after_its_thread_started_ends_that_thread(clients, logs, monkeypatch):
    pub = ResultsPublisher("p", None, queue.Queue())
    real_log = logging.Logger.log

    def failing_log(self, level, msg, *args, **kwargs):
        if str(msg).startswith("Final results streaming started"):
            raise RuntimeError("log failed")
        return real_log(self, level, msg, *args, **kwargs)

    monkeypatch.setattr(logging.Logger, "log", failing_log)
    assert pub.start_streaming() is False
    monkeypatch.setattr(logging.Logger, "log", real_log)
    assert not pub.is_running and pub._stop_streaming.is_set()
    assert wait_for(lambda: not publisher_threads())


class FailingQueue(queue.Queue):
    def get(self, block=True, timeout=None):
        raise OSError("queue broken")


def test_loop_failures_are_recorded_then_paused_and_dropped_once_stopping(clients, logs):
    pub = ResultsPublisher("p", None, FailingQueue())
    pub.start_streaming()
    assert wait_for(lambda: pub.get_stats()["errors"] >= 2)
    pub.stop_streaming()
    errors = pub.get_stats()["errors"]
    assert pub.get_stats()["last_error"] == "Streaming error: queue broken"
    assert messages(logs, logging.ERROR)[0] == "Error streaming final result: queue broken"
    assert errors <= 30  # paused between failures, not spinning
    assert pub.get_stats()["errors"] == errors


def test_bad_arguments(clients):
    for bad in (None, 5, b"p"):
        with pytest.raises(TypeError, match="serving_pipeline_id must be str"):
            ResultsPublisher(bad, None, queue.Queue())
    pub = ResultsPublisher("p", None, queue.Queue())
    with pytest.raises(TypeError, match="error_message must be str"):
        pub._record_error(5)
    with pytest.raises(TypeError):
        pub.get_stats(1)
