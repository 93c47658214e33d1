"""Kafka stream workers: messages/s from the input topic through the consumer worker, a
pass-through task and the producer worker to acknowledged output, against a plain-Python
worker pair (the same loops, decode and document, written here), both on the stand-in
Kafka client and librdkafka's mock cluster, in one run. 16 KB frames, 20-detection
results. Also each end apart, and a client-only loop (consume, hand over, produce with
no decode or document) as the ceiling that the stand-in's own cost sets.

    PYTHONPATH=<stage> python -P bench/kafka_workers.py
"""
import asyncio
import base64
import datetime
import logging
import os
import random
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "support"))
sys.path.insert(0, HERE)

from kafka_cluster import MockCluster  # noqa: E402
from transmission import PyServer  # noqa: E402  the plain-Python decode of the transmission bench

from taloma_inference.deploy.server.stream.kafka_emitter import KafkaProducerWorker  # noqa: E402
from taloma_inference.deploy.server.stream.kafka_intake import KafkaConsumerWorker  # noqa: E402
from taloma_inference.deploy.stream import kafka_link  # noqa: E402

UTC = datetime.timezone.utc
PARTITIONS = 8  # the mock keeps ~5 MB per partition: spread the backlog
WARM, N, ROUNDS = 40, 500, 5
FRAME = random.Random(7).randbytes(16 * 1024)
DETECTIONS = [{"bbox": [10.0 + i, 20.0, 110.0 + i, 220.0], "confidence": 0.5 + i / 100, "category": "car",
               "category_id": 3, "track_id": i} for i in range(20)]
SUMMARY = {"status": "success", "agg_summary": {"counts": {"car": 20}, "alerts": [], "latency_stats": {"ms": 1.0}}}


def payload(i):
    return {"input_stream": {"content": base64.b64encode(FRAME).decode(), "input_hash": f"h{i}",
                             "transmission_strategy": "full", "stream_unit": "frame", "input_order": i,
                             "camera_info": {"camera_name": f"cam{i % PARTITIONS}", "camera_group": "g",
                                             "location": "hall"}}}


def as_result(record):
    """What a stream inference worker puts on the output queue for a record."""
    return {"message_key": record["message_key"], "input_stream": record["input_stream"],
            "camera_info": record["camera_info"], "model_result": DETECTIONS, "insight_rules_result": SUMMARY,
            "inference_timestamp": datetime.datetime.now(UTC), "frame_runner_id": "runner_0",
            "original_timestamp": record["timestamp"], "consumer_worker_id": record["consumer_worker_id"]}


# ---- plain-Python worker pair ---------------------------------------------------------

class PyConsumer:
    def __init__(self, worker_id, link, queue):
        self.worker_id, self.kafka_deployment, self.input_queue = worker_id, link, queue
        self.txh = PyServer()
        self.logger = logging.getLogger("bench.consumer." + worker_id)
        self.is_running, self._stop_event = True, asyncio.Event()
        self.messages_consumed = self.messages_queued = self.messages_dropped = 0
        self.last_message_time = None

    def _process_kafka_message(self, message):
        if not isinstance(message, dict):
            raise ValueError("Invalid message format: expected dictionary")
        value = message.get("value")
        if not value or not isinstance(value, dict):
            raise ValueError("Invalid message format: missing or invalid 'value' field")
        return self.txh.process_input_message(value, message.get("key"), self.worker_id)

    async def _processing_loop(self):
        retry_delay, consecutive_errors = 1.0, 0
        while self.is_running and not self._stop_event.is_set():
            try:
                try:
                    message = await self.kafka_deployment.async_consume_message(timeout=60)
                except asyncio.CancelledError:
                    break
                except Exception as e:
                    self.logger.error(f"Error consuming message: {e}")
                    message = None
                if not message:
                    await asyncio.sleep(0.1)
                    continue
                try:
                    record = self._process_kafka_message(message)
                    if self.logger.isEnabledFor(logging.DEBUG):
                        self.logger.debug(f"Consumed key={record.get('message_key')}")
                    try:
                        await self.input_queue.put(record)
                        self.messages_consumed += 1
                        self.messages_queued += 1
                        self.last_message_time = datetime.datetime.now(UTC)
                        retry_delay, consecutive_errors = 1.0, 0
                    except asyncio.CancelledError:
                        break
                    except Exception as e:
                        self.messages_dropped += 1
                        self.logger.error(f"Failed to put message in queue for consumer {self.worker_id}: {e}")
                except Exception as e:
                    self.logger.error(f"Error processing message in consumer {self.worker_id}: {e}")
                    self.messages_dropped += 1
            except Exception as e:
                consecutive_errors += 1
                self.logger.error(f"Error in consumer loop for worker {self.worker_id} (error #{consecutive_errors}): {e}")
                await asyncio.sleep(retry_delay)
                retry_delay = min(retry_delay * 1.5, 30.0)


def py_json_safe(value):
    if isinstance(value, dict):
        return {k if isinstance(k, str) else str(k): py_json_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple, set)):
        return [py_json_safe(v) for v in value]
    if value is None or isinstance(value, (int, bool, str, float)):
        return value
    if isinstance(value, datetime.datetime):
        return value.isoformat()
    return str(value)


def py_remove_latency_stats(data):
    if isinstance(data, dict):
        return {k: py_remove_latency_stats(v) for k, v in data.items() if k != "latency_stats"}
    if isinstance(data, list):
        return [py_remove_latency_stats(v) for v in data]
    return data


class PyProducer:
    def __init__(self, worker_id, link, queue, deployment_id, instance_id, app_name="bench app"):
        self.worker_id, self.kafka_deployment, self.output_queue = worker_id, link, queue
        self.deployment_id, self.deployment_instance_id = deployment_id, instance_id
        self.app_name, self.app_version, self.produce_timeout = app_name, "1", 10.0
        self.logger = logging.getLogger("bench.producer." + worker_id)
        self.is_running, self._stop_event = True, asyncio.Event()
        self.messages_consumed = self.messages_produced = self.messages_failed = 0

    def _construct_output_stream(self, message):
        if type(message) is not dict:
            raise TypeError("message must be dict")
        model_result = message.get("model_result", {})
        insight = message.get("insight_rules_result", {})
        agg = {}
        if insight and isinstance(insight, dict):
            agg = insight.get("agg_summary", {})
        stream_time = datetime.datetime.now(UTC).strftime("%Y-%m-%d-%H:%M:%S.%f UTC")
        output = {"output_name": "detection_0", "output_unit": "detection",
                  "output_stream": {"broker": self.kafka_deployment.bootstrap_server,
                                    "topic": self.kafka_deployment.producing_topic, "stream_time": stream_time}}
        doc = {"application_name": self.app_name,
               "application_key_name": self.app_name.replace(" ", "_").replace("-", "_"),
               "application_version": self.app_version, "ip_key_name": "TODO",
               "camera_info": message.get("camera_info", {}), "input_streams": [message.get("input_stream", {})],
               "output_streams": [output],
               "model_streams": [{"model_name": "detection_0", "mp_order": 0, "model_stream": {
                   "deployment_id": self.deployment_id, "deployment_instance": self.deployment_instance_id,
                   "model_outputs": [{"output_name": "detection_0", "detections": model_result}]}}],
               "agg_summary": agg if agg else {},
               "processing_metadata": {
                   "consumer_worker_id": message.get("consumer_worker_id"),
                   "frame_runner_id": message.get("frame_runner_id"), "producer_worker_id": self.worker_id,
                   "original_timestamp": message.get("original_timestamp"),
                   "inference_timestamp": message.get("inference_timestamp"),
                   "produce_timestamp": datetime.datetime.now(UTC)}}
        return py_remove_latency_stats(py_json_safe(doc))

    async def _processing_loop(self):
        retry_delay, consecutive_errors, loop_count = 1.0, 0, 0
        while self.is_running and not self._stop_event.is_set():
            try:
                loop_count += 1
                try:
                    message = await self.output_queue.get()
                except asyncio.CancelledError:
                    break
                try:
                    document = self._construct_output_stream(message)
                    await asyncio.wait_for(
                        self.kafka_deployment.async_produce_message(document, key=message.get("message_key")),
                        timeout=self.produce_timeout)
                    self.messages_consumed += 1
                    self.messages_produced += 1
                    retry_delay, consecutive_errors = 1.0, 0
                except asyncio.CancelledError:
                    break
                except asyncio.TimeoutError:
                    self.messages_failed += 1
                    self.logger.error(f"Timeout producing message in producer worker {self.worker_id}")
                except Exception as e:
                    self.messages_failed += 1
                    self.logger.error(f"Error producing message in producer worker {self.worker_id}: {e}")
            except Exception as e:
                consecutive_errors += 1
                self.logger.error(f"Error in producer loop for worker {self.worker_id} (error #{consecutive_errors}): {e}")
                await asyncio.sleep(retry_delay)
                retry_delay = min(retry_delay * 1.5, 30.0)


# ---- arms -----------------------------------------------------------------------------

class Arm:
    """One pipeline: `kind` native, python or ceiling; `ends` both, consumer or producer."""

    def __init__(self, kind, ends, dep):
        self.kind, self.ends, self.dep = kind, ends, dep
        self.inq, self.outq = asyncio.Queue(), asyncio.Queue()
        self.tasks, self.links = [], []

    def done(self):
        if self.ends == "consumer":
            return self.received
        return self.produced()

    async def start(self):
        self.received = 0
        if self.kind == "native":
            self.consumer = KafkaConsumerWorker("c0", None, self.dep, "inst", self.inq)
            self.producer = KafkaProducerWorker("p0", None, self.dep, "inst", self.outq, app_name="bench app",
                                                app_version="1")
            if self.ends != "producer":
                await self.consumer.start()
            if self.ends != "consumer":
                await self.producer.start()
            self.produced = lambda: self.producer.messages_produced
        else:
            in_link = kafka_link.TalomaKafkaDeployment(None, self.dep, "server", self.dep + "-c", "i")
            out_link = kafka_link.TalomaKafkaDeployment(None, self.dep, "server", self.dep + "-p", "i")
            self.links = [in_link, out_link]
            if self.ends != "producer":
                await in_link._ensure_async_consumer()
            if self.ends != "consumer":
                await out_link._ensure_async_producer()
            if self.kind == "python":
                consumer = PyConsumer("c0", in_link, self.inq)
                producer = PyProducer("p0", out_link, self.outq, self.dep, "inst")
                loops = [consumer._processing_loop(), producer._processing_loop()]
                self.produced = lambda: producer.messages_produced
            else:
                count = [0]

                async def consume():
                    while True:
                        m = await in_link.async_consume_message(timeout=60)
                        if m:
                            await self.inq.put(m)

                async def produce():
                    while True:
                        m = await self.outq.get()
                        await asyncio.wait_for(out_link.async_produce_message(m, key=None), 10.0)
                        count[0] += 1

                loops = [consume(), produce()]
                self.produced = lambda: count[0]
            keep = {"both": loops, "consumer": loops[:1], "producer": loops[1:]}[self.ends]
            for coro in loops:
                if not any(coro is k for k in keep):
                    coro.close()
            self.tasks = [asyncio.create_task(c) for c in keep]
        if self.ends == "both":
            self.tasks.append(asyncio.create_task(self.relay()))
        elif self.ends == "consumer":
            self.tasks.append(asyncio.create_task(self.drain()))

    async def relay(self):
        while True:
            item = await self.inq.get()
            if self.kind == "ceiling":
                # The client-only loop hands over a document of the same size, built once.
                await self.outq.put(CEILING_DOC)
            else:
                await self.outq.put(as_result(item))

    async def drain(self):
        while True:
            await self.inq.get()
            self.received += 1

    async def stop(self):
        for t in self.tasks:
            t.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)
        if self.kind == "native":
            await asyncio.gather(self.consumer.stop(), self.producer.stop())
        for link in self.links:
            await link.close()


def preload(cluster, dep, count):
    """`count` input messages on the arm's own input topic."""
    for suffix in ("_requests", "_results"):
        cluster.create_topic(dep + suffix, PARTITIONS)
    client = kafka_link.TalomaKafkaDeployment(None, dep, type="client")
    from confluent_kafka import Producer
    import json
    raw = Producer({"bootstrap.servers": cluster.bootstraps, "linger.ms": 5})
    for i in range(count):
        raw.produce(client.producing_topic, json.dumps(payload(i)).encode(), f"cam{i % PARTITIONS}".encode())
        raw.poll(0)
    assert raw.flush(30) == 0
    client.close()


def result_messages(count):
    now = datetime.datetime.now(UTC)
    records = []
    for i in range(count):
        p = payload(i)["input_stream"]
        records.append({"message_key": f"cam{i % PARTITIONS}", "input_stream": p, "camera_info": p["camera_info"],
                        "timestamp": now, "consumer_worker_id": "c0"})
    return [as_result(r) for r in records]


async def measure(cluster, kind, ends):
    dep = f"bench{uuid.uuid4().hex[:10]}"
    arm = Arm(kind, ends, dep)
    total = WARM + N
    if ends == "producer":
        for suffix in ("_requests", "_results"):
            cluster.create_topic(dep + suffix, PARTITIONS)
        for m in result_messages(total):
            arm.outq.put_nowait(m if kind != "ceiling" else CEILING_DOC)
    else:
        await asyncio.to_thread(preload, cluster, dep, total)
    await arm.start()
    while arm.done() < WARM:
        await asyncio.sleep(0.001)
    start, first = time.perf_counter(), arm.done()
    while arm.done() < total:
        await asyncio.sleep(0.001)
    rate = (arm.done() - first) / (time.perf_counter() - start)
    await arm.stop()
    return rate


CEILING_DOC = None


async def main():
    global CEILING_DOC
    logging.getLogger().setLevel(logging.WARNING)
    with MockCluster() as cluster:
        kafka_link.BOOTSTRAP_SERVERS = cluster.bootstraps
        probe = KafkaProducerWorker("p", None, "d", "i", asyncio.Queue(), app_name="bench app", app_version="1")
        CEILING_DOC = probe._construct_output_stream(result_messages(1)[0])
        rows = []
        for ends in ("both", "consumer", "producer"):
            kinds = ("native", "python", "ceiling")
            best = dict.fromkeys(kinds, 0.0)
            for _ in range(ROUNDS):
                for kind in kinds:
                    best[kind] = max(best[kind], await measure(cluster, kind, ends))
            rows.append((ends, best))
        print(f"{'road':30} {'native msg/s':>13} {'python msg/s':>13} {'ceiling msg/s':>14} "
              f"{'native/python':>14} {'native/ceiling':>15}")
        names = {"both": "input topic -> acknowledged", "consumer": "consumer end (topic -> queue)",
                 "producer": "producer end (queue -> acked)"}
        for ends, best in rows:
            print(f"{names[ends]:30} {best['native']:13.0f} {best['python']:13.0f} {best['ceiling']:14.0f} "
                  f"{best['native'] / best['python']:14.2f} {best['native'] / best['ceiling']:15.2f}")


if __name__ == "__main__":
    asyncio.run(main())
