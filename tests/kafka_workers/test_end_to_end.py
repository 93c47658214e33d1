"""Both workers with the stand-in client on the mock cluster: input topic -> consumer ->
input queue -> pass-through task -> output queue -> producer -> output topic."""
import asyncio
import base64
import logging
import time

import pytest
from confluent_kafka import Producer

from kafka_kit import lines, settle
from taloma_inference.deploy.server.stream import kafka_emitter, kafka_intake
from taloma_inference.deploy.stream import kafka_link


def frame_value(i):
    return {"input_stream": {"content": base64.b64encode(b"frame-%d" % i).decode(), "input_hash": "h%d" % i,
                             "camera_info": {"camera_name": "cam1", "camera_group": "g1"}, "input_order": i}}


def as_result(record):
    """What a stream inference worker would put on the output queue for a record."""
    return {"message_key": record["message_key"], "input_stream": record["input_stream"],
            "camera_info": {"camera_name": "cam1"}, "model_result": [{"n": len(record["input_content"])}],
            "insight_rules_result": None, "consumer_worker_id": record["consumer_worker_id"]}


async def pass_through(inq, outq):
    while True:
        record = await inq.get()
        await outq.put(as_result(record))


def read_back(client, count, timeout=10.0):
    got, deadline = [], time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        m = client.consume_message(0.5)
        if m is not None:
            got.append(m)
    return got


class Pipeline:
    def __init__(self, dep, inq_size=0, produce_timeout=10.0):
        self.inq, self.outq = asyncio.Queue(inq_size), asyncio.Queue()
        self.consumer = kafka_intake.KafkaConsumerWorker("c1", None, dep, "inst", self.inq)
        self.producer = kafka_emitter.KafkaProducerWorker("p1", None, dep, "inst", self.outq, app_name="app",
                                                          produce_timeout=produce_timeout)
        self.task = None

    async def start(self, relay=True):
        await self.consumer.start()
        await self.producer.start()
        if relay:
            self.task = asyncio.create_task(pass_through(self.inq, self.outq))

    async def stop(self):
        if self.task:
            self.task.cancel()
        await asyncio.gather(self.consumer.stop(), self.producer.stop())


@pytest.fixture
def client(kafka_cluster, dep_id):
    link = kafka_link.TalomaKafkaDeployment(None, dep_id, type="client")
    yield link
    link.close()


def test_messages_flow_through_both_workers_in_order(kafka_cluster, dep_id, client, log):
    for i in range(20):
        client.produce_message(message=frame_value(i), key="cam1")

    async def scenario():
        p = Pipeline(dep_id)
        await p.start()
        await settle(lambda: p.producer.messages_produced == 20, timeout=15)
        metrics = p.consumer.get_metrics(), p.producer.get_metrics()
        await p.stop()
        return metrics

    consumer_metrics, producer_metrics = asyncio.run(scenario())
    assert consumer_metrics["messages_queued"] == 20 and consumer_metrics["messages_dropped"] == 0
    assert producer_metrics["messages_produced"] == 20 and producer_metrics["messages_failed"] == 0
    docs = read_back(client, 20)
    assert [d["key"] for d in docs] == ["cam1"] * 20
    assert [d["value"]["input_streams"][0]["input_order"] for d in docs] == list(range(20))
    first = docs[0]["value"]
    assert first["model_streams"][0]["model_stream"]["model_outputs"][0]["detections"] == [{"n": 7}]
    assert first["output_streams"][0]["output_stream"]["broker"] == kafka_cluster.bootstraps
    assert first["output_streams"][0]["output_stream"]["topic"] == dep_id + "_results"
    assert first["processing_metadata"]["consumer_worker_id"] == "c1"
    assert first["processing_metadata"]["producer_worker_id"] == "p1"
    assert not lines(log, logging.ERROR)


def test_undecodable_messages_are_skipped_between_good_ones(kafka_cluster, dep_id, log):
    raw = Producer({"bootstrap.servers": kafka_cluster.bootstraps})
    topic = dep_id + "_requests"
    import json
    values = [json.dumps(frame_value(0)).encode(), b"{not json", b"[1, 2]",
              json.dumps({"input_stream": {"content": "abc"}}).encode(), json.dumps(frame_value(1)).encode()]
    for v in values:
        raw.produce(topic, v, b"cam1")
    assert raw.flush(5) == 0

    async def scenario():
        p = Pipeline(dep_id)
        await p.start(relay=False)
        await settle(lambda: p.consumer.messages_queued == 2 and p.consumer.messages_dropped == 2, timeout=10)
        records = [p.inq.get_nowait(), p.inq.get_nowait()]
        assert p.consumer.is_running and not p.consumer._processing_task.done()
        await p.stop()
        return records

    records = asyncio.run(scenario())
    assert [r["input_content"] for r in records] == [b"frame-0", b"frame-1"]
    errors = lines(log, logging.ERROR)
    assert len(errors) == 3
    assert errors[0].startswith("Error consuming message: Kafka message at " + topic) and "is not JSON" in errors[0]
    assert errors[1] == "Error processing message in consumer c1: Invalid message format: missing or invalid 'value' field"
    assert errors[2].startswith("Error processing message in consumer c1: Failed to decode base64 full frame data")


def test_full_bounded_queue_loses_nothing(kafka_cluster, dep_id, client):
    for i in range(30):
        client.produce_message(message=frame_value(i), key="cam1")

    async def scenario():
        p = Pipeline(dep_id, inq_size=2)
        await p.start(relay=False)
        got = []
        while len(got) < 30:
            await asyncio.sleep(0.005)  # a slow reader
            got.append(await asyncio.wait_for(p.inq.get(), 10))
        metrics = p.consumer.get_metrics()
        await p.stop()
        return got, metrics

    got, metrics = asyncio.run(scenario())
    assert [r["input_content"] for r in got] == [b"frame-%d" % i for i in range(30)]
    assert (metrics["messages_queued"], metrics["messages_dropped"]) == (30, 0)


def test_stop_during_consume_is_prompt_and_restart_resumes(kafka_cluster, dep_id, client, log):
    async def scenario():
        p = Pipeline(dep_id)
        await p.start(relay=False)
        await asyncio.sleep(0.2)  # waiting in the consume
        started = time.monotonic()
        await p.consumer.stop()
        assert time.monotonic() - started < 1.0
        assert not p.consumer._processing_task.cancelled()
        await asyncio.to_thread(client.produce_message, message=frame_value(5), key="cam1")
        await p.consumer.start()
        record = await asyncio.wait_for(p.inq.get(), 10)
        await p.stop()
        return record

    record = asyncio.run(scenario())
    assert record["input_content"] == b"frame-5"
    assert lines(log).count("Processing loop ended for consumer worker c1") == 2


def test_broker_down_times_produce_out_then_recovers(kafka_cluster, dep_id, client, log):
    async def scenario():
        p = Pipeline(dep_id, produce_timeout=0.3)
        await p.start(relay=False)
        p.outq.put_nowait({"message_key": "k", "model_result": 1})
        await settle(lambda: p.producer.messages_produced == 1, timeout=10)
        kafka_cluster.set_down(1)
        try:
            p.outq.put_nowait({"message_key": "k", "model_result": 2})
            await settle(lambda: p.producer.messages_failed == 1, timeout=10)
        finally:
            kafka_cluster.set_up(1)
        p.producer.produce_timeout = 15.0  # room for the client's reconnect back-off
        p.outq.put_nowait({"message_key": "k", "model_result": 3})
        await settle(lambda: p.producer.messages_produced == 2, timeout=20)
        await p.stop()

    asyncio.run(scenario())
    assert "Timeout producing message in producer worker p1" in lines(log, logging.ERROR)
    detections = [d["value"]["model_streams"][0]["model_stream"]["model_outputs"][0]["detections"]
                  for d in read_back(client, 3, timeout=5)]
    # The timed-out produce may still land later; the acknowledged ones did.
    assert detections[0] == 1 and 3 in detections


def test_start_fails_when_nothing_listens(monkeypatch, unused_tcp_port, dep_id, log):
    monkeypatch.setattr(kafka_link, "BOOTSTRAP_SERVERS", "127.0.0.1:%d" % unused_tcp_port)
    monkeypatch.setattr(kafka_link, "CONNECT_TIMEOUT", 0.5)

    async def scenario():
        p = Pipeline(dep_id)
        with pytest.raises(RuntimeError, match="^Failed to set up async consumer: "):
            await p.consumer.start()
        with pytest.raises(RuntimeError, match="^Failed to set up async producer: "):
            await p.producer.start()
        assert not p.consumer.is_running and not p.producer.is_running

    asyncio.run(scenario())
    assert len(lines(log, logging.ERROR)) == 2
