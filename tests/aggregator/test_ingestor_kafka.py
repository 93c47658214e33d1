"""The ingestor reading deployments' result documents from Kafka (mock cluster)."""
import json
import logging
import threading
import uuid

import pytest
from confluent_kafka import Producer

from taloma_inference.deploy.aggregator.ingestor import ResultsIngestor
from taloma_inference.deploy.stream import kafka_link

from aggregator_kit import document, messages, wait_for


def new_id():
    return "dep" + uuid.uuid4().hex[:10]


def publish(kafka_cluster, deployment_id, docs, key="cam"):
    """What a deployment's producer workers write: one document per result."""
    producer = Producer({"bootstrap.servers": kafka_cluster.bootstraps, "linger.ms": 5})
    for doc in docs:
        producer.produce(f"{deployment_id}_results", json.dumps(doc).encode(), key.encode())
    assert producer.flush(10) == 0


def drain(ing, deployment_id):
    out = []
    while (r := ing.get_results(deployment_id, timeout=0)) is not None:
        out.append(r)
    return out


def test_server_documents_reach_the_queue_through_the_deployment_client(kafka_cluster, logs):
    dep = new_id()
    server = kafka_link.TalomaKafkaDeployment(None, dep, "server", dep + "-producer-w", "i")
    ing = ResultsIngestor([dep], None, consumer_timeout=5)
    try:
        assert ing.start_streaming() is True
        server.produce_message(message=document("cam-1", tag=1), key="cam-1")
        server.produce_message(message=document("cam-1", tag=2, wrap=True), key="cam-1")
        assert wait_for(lambda: ing.get_stats()["results_consumed"] == 2)
    finally:
        ing.stop_streaming()
        server.close()
    got = drain(ing, dep)
    assert [(r["result"]["tag"], r["input_order"], r["stream_key"], r["stream_group_key"]) for r in got] == [
        (1, 0, "cam-1", "default_group"), (2, 1, "cam-1", "default_group")]
    assert all(r["deployment_id"] == dep for r in got)


def test_restart_over_the_same_clients_and_an_idle_stop_inside_the_wait(kafka_cluster, logs):
    dep = new_id()
    ing = ResultsIngestor([dep], None)  # consumes wait up to 60 s by the field, 1 s each in fact
    client = ing.deployments_stream_utils[dep]
    for round_ in range(2):
        assert ing.start_streaming() is True
        publish(kafka_cluster, dep, [document("cam", tag=round_)])
        assert wait_for(lambda: ing.get_stats()["results_consumed"] == round_ + 1)
        ing.stop_streaming()
        assert ing.results_streaming_threads == {}
    assert ing.deployments_stream_utils[dep] is client
    assert [r["result"]["tag"] for r in drain(ing, dep)] == [0, 1]
    assert not [m for m in messages(logs, logging.WARNING) if "did not stop gracefully" in m]
    assert messages(logs, logging.ERROR) == []


# (document, expected): a record (stream key, group, input order), a warning, or an error.
WARN_NONE = "Stream key: None, Stream group: default_group"
CASES = [
    ({"tag": "no streams"}, ("warning", WARN_NONE)),
    ({"tag": "empty streams", "input_streams": []}, ("warning", WARN_NONE)),
    (document(tag="no camera info"), ("warning", WARN_NONE)),
    (document("", tag="empty name"), ("warning", "Stream key: , Stream group: default_group")),
    (document("", group="g", tag="empty name, group"), ("warning", "Stream key: , Stream group: g")),
    (document(5, tag="name not text"), ("error", "stream_key must be str, not int")),
    (document("plain", tag="payload layout"), ("record", ("plain", "default_group", 0))),
    (document("wrapped", wrap=True, tag="wrapped layout"), ("record", ("wrapped", "default_group", 0))),
    (document("grp", group="", tag="empty group"), ("record", ("grp", "default_group", 0))),
    ({**document("grp", tag="null group"), "input_streams": [{"camera_info": {"camera_name": "grp", "camera_group": None}}]},
     ("record", ("grp", "default_group", 1))),
    (document("grp", group="north", tag="group"), ("record", ("grp", "north", 0))),
    (document("grp", group=7, tag="group not text"), ("error", "stream_group_key must be str, not int")),
    (document("ord", tag="order absent"), ("record", ("ord", "default_group", 0))),
    (document("ord", order=None, input_order=None, tag="order null"), ("record", ("ord", "default_group", 1))),
    (document("ord", order=True, tag="order bool"), ("record", ("ord", "default_group", 2))),
    (document("ord", order="9", tag="order text"), ("record", ("ord", "default_group", 3))),
    (document("ord", order=42, tag="order int"), ("record", ("ord", "default_group", 42))),
    (document("ord", order=43, wrap=True, tag="order int, wrapped"), ("record", ("ord", "default_group", 43))),
    (document("ord", tag="order absent again"), ("record", ("ord", "default_group", 4))),
    ({"tag": "element not a map", "input_streams": ["x"]}, ("error", "'str' object has no attribute 'get'")),
    ({"tag": "payload not a map", "input_streams": [{"input_stream": [1]}]},
     ("error", "'list' object has no attribute 'get'")),
    ({"tag": "camera info not a map", "input_streams": [{"camera_info": ["x"]}]},
     ("error", "'list' object has no attribute 'get'")),
]


def test_documents_become_records_warnings_or_errors(kafka_cluster, logs):
    dep = new_id()
    publish(kafka_cluster, dep, [doc for doc, _ in CASES])
    ing = ResultsIngestor([dep], None, consumer_timeout=5)
    expected_records = {doc["tag"]: want for doc, (kind, want) in CASES if kind == "record"}
    expected_warnings = [f"Missing stream_key for deployment {dep}, skipping result. {want}"
                         for _, (kind, want) in CASES if kind == "warning"]
    expected_errors = [f"Error streaming results for deployment {dep}: {want}"
                       for _, (kind, want) in CASES if kind == "error"]
    try:
        ing.start_streaming()
        assert wait_for(lambda: ing.get_stats()["results_consumed"] == len(expected_records)
                        and ing.get_stats()["errors"] == len(expected_errors))
    finally:
        ing.stop_streaming()
    got = {r["result"]["tag"]: (r["stream_key"], r["stream_group_key"], r["input_order"]) for r in drain(ing, dep)}
    assert got == expected_records
    assert [m for m in messages(logs, logging.WARNING) if m.startswith("Missing")] == expected_warnings
    assert [m for m in messages(logs, logging.ERROR) if m.startswith("Error streaming")] == expected_errors
    stats = ing.get_stats()
    assert stats["last_error"] == expected_errors[-1].split(": ", 1)[1]
    assert stats["results_processed"] == 0
    # Dropped documents drew no counter: "ord" went on from 4, and nothing counted for
    # the streams that were only warned about or failed.
    assert set(k[1] for k in ing._counters) == {"plain", "wrapped", "grp", "ord"}


def test_a_deployment_that_skips_frames_lines_up_by_frame(kafka_cluster, logs):
    full, skipping = new_id(), new_id()
    frames = range(6)
    publish(kafka_cluster, full, [document("cam", order=f, tag=f) for f in frames])
    publish(kafka_cluster, skipping, [document("cam", order=f, tag=f, wrap=True) for f in frames if f != 2])
    ing = ResultsIngestor([full, skipping], None, consumer_timeout=5)
    try:
        ing.start_streaming()
        assert wait_for(lambda: ing.get_stats()["results_consumed"] == 11)
    finally:
        ing.stop_streaming()
    by_order = {dep: {r["input_order"]: r["result"]["tag"] for r in drain(ing, dep)} for dep in (full, skipping)}
    assert by_order[full] == {f: f for f in frames}
    assert by_order[skipping] == {f: f for f in frames if f != 2}


def test_load_four_deployments_with_a_parallel_drainer_lose_nothing(kafka_cluster, logs):
    logs.set_level(logging.WARNING)
    deps = [new_id() for _ in range(4)]
    per = 5000
    for dep in deps:
        publish(kafka_cluster, dep, [document(f"cam{i % 3}", tag=i) for i in range(per)], key="k")
    ing = ResultsIngestor(deps, None, consumer_timeout=5)
    queues = dict(ing.results_queues)  # as the synchronizer holds it
    seen, done = [], threading.Event()

    def drainer():
        import queue
        while not done.is_set() or any(q.qsize() for q in queues.values()):
            for dep, q in queues.items():
                try:
                    while True:
                        seen.append((dep, q.get_nowait()[2]["result"]["tag"]))
                except queue.Empty:
                    pass

    t = threading.Thread(target=drainer)
    t.start()
    try:
        ing.start_streaming()
        assert wait_for(lambda: ing.get_stats()["results_consumed"] == 4 * per, timeout=90)
    finally:
        ing.stop_streaming()
        done.set()
        t.join(30)
    assert len(seen) == 4 * per
    assert set(seen) == {(dep, i) for dep in deps for i in range(per)}
    assert ing.get_stats()["errors"] == 0
