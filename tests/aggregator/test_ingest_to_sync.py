"""Deployments' result documents on Kafka, through the real ingestor into the real
synchronizer: one synchronized result per input, complete or timed out."""
import json
import queue
import uuid

from confluent_kafka import Producer

from taloma_inference.deploy.aggregator.ingestor import ResultsIngestor
from taloma_inference.deploy.aggregator.synchronizer import ResultsSynchronizer

from aggregator_kit import document, wait_for


def publish(kafka_cluster, deployment_id, orders, camera="cam-1", group="lobby"):
    producer = Producer({"bootstrap.servers": kafka_cluster.bootstraps, "linger.ms": 5})
    for order in orders:
        doc = document(camera, group=group, order=order, tag=f"{deployment_id}:{order}")
        producer.produce(f"{deployment_id}_results", json.dumps(doc).encode(), camera.encode())
    assert producer.flush(10) == 0


def take_all(q, count):
    got = []
    assert wait_for(lambda: q.qsize() >= count, timeout=20)
    while True:
        try:
            got.append(q.get_nowait())
        except queue.Empty:
            return got


def test_results_of_one_frame_are_matched_across_deployments(kafka_cluster):
    a, b = ("dep" + uuid.uuid4().hex[:10] for _ in range(2))
    ing = ResultsIngestor([a, b], None, consumer_timeout=5)
    sync = ResultsSynchronizer(ing.results_queues, 3.0)  # room for a slow consumer start
    try:
        assert ing.start_streaming() is True
        assert sync.start_synchronization() is True
        # b skips frame 2: matching goes by the frame's own order, not by arrival.
        publish(kafka_cluster, a, range(5))
        publish(kafka_cluster, b, [0, 1, 3, 4])
        got = take_all(sync.synchronized_results_queue, 5)
    finally:
        sync.stop_synchronization()
        ing.stop_streaming()

    by_order = {r["input_order"]: r for r in got}
    assert sorted(by_order) == [0, 1, 2, 3, 4] and len(got) == 5
    for order, r in by_order.items():
        assert (r["stream_key"], r["stream_group_key"]) == ("cam-1", "lobby")
        tags = {dep: res["result"]["tag"] for dep, res in r["deployment_results"].items()}
        meta = r["synchronization_metadata"]
        if order == 2:
            assert not meta["complete"] and meta["missing_deployments"] == [b]
            assert tags == {a: f"{a}:2"}
        else:
            assert meta["complete"] and meta["missing_deployments"] == []
            assert tags == {a: f"{a}:{order}", b: f"{b}:{order}"}
    assert sync.stats["complete_syncs"] == 4 and sync.stats["partial_syncs"] == 1
