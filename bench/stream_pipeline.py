"""The whole stream pipeline: frames/s from the input topic to acknowledged results on
the output topic, StreamManager with its native workers against the same pipeline in
plain Python (the Python workers of bench/kafka_workers.py and bench/frame_runner.py),
on the stand-in Kafka client and librdkafka's mock cluster, with the same inference
interface, model and stand-ins, in one run. Also the Kafka-only floor: consume, hand
over and produce with no decode, decision or document.

    PYTHONPATH=<stage> python -P bench/stream_pipeline.py [--quick]

Mixes, from client-made payloads (ClientTransmissionHandler) of four cameras:
"skip-heavy 720p" (a full frame, then skips of it), "camera-like 720p" (a creeping
scene: mostly skips and differences, a full frame now and then) and "full 64x64"
(distinct frames). The model decodes the JPEG and answers its mean colour. Time runs
from the first consumed message to the last acknowledged result; best of the rounds.
"""
import asyncio
import base64
import datetime
import hashlib
import json
import logging
import os
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "support"))
sys.path.insert(0, HERE)

import cv2  # noqa: E402
import numpy as np  # noqa: E402
from confluent_kafka import Producer  # noqa: E402
from frame_runner import PyWorker, _stream_info, frame  # noqa: E402  the plain-Python inference worker
from kafka_cluster import MockCluster  # noqa: E402
from kafka_workers import PyConsumer, PyProducer  # noqa: E402  the plain-Python Kafka workers
from transmission import PyServer  # noqa: E402

from taloma.job_tracker import ActionTracker  # noqa: E402
from taloma_inference.deploy.optimize.transmission import ClientTransmissionHandler  # noqa: E402
from taloma_inference.deploy.server.inference.model_pool import ModelManager  # noqa: E402
from taloma_inference.deploy.server.inference.predict_core import InferenceInterface  # noqa: E402
from taloma_inference.deploy.server.stream.feed_director import StreamManager  # noqa: E402
from taloma_inference.deploy.stream import kafka_link  # noqa: E402

CAMERAS = 4
PARTITIONS = 8  # the mock keeps ~5 MB per partition: spread the backlog
SETTLE = 0.3  # no new result for this long (all input taken): the run is over


class PyDecoder(PyServer):
    """The transmission bench's plain-Python decode, which also hands a skip its
    reference hash as the native handler does (without it no skip is answered)."""

    def process_input_message(self, raw, message_key, worker_id):
        record = super().process_input_message(raw, message_key, worker_id)
        payload = record["input_stream"]
        if record["transmission_strategy"] == "skip" and payload.get("reference_input_hash"):
            record["stream_info"]["reference_input_hash"] = payload["reference_input_hash"]
        return record


class PyStreamWorker(PyWorker):
    """The frame-runner bench's worker with the difference road it leaves out: the frame
    is rebuilt by the transmission handler, inferred under its own hash, and its result
    filed under the reference's hash for later skips."""

    async def _process_single_inference_with_caching(self, message):
        if message.get("transmission_strategy") != "difference":
            return await super()._process_single_inference_with_caching(message)
        try:
            jpeg, effective = self.txh.reconstruct_from_difference(message, self.frame_cache)
        except Exception:
            return
        copy = dict(message, input_content=jpeg)
        if effective:
            copy["input_hash"] = effective
        key = message.get("message_key")
        loop = asyncio.get_running_loop()
        start = loop.time()
        try:
            model_result, pp = await asyncio.wait_for(
                self.predict_core.inference(jpeg, apply_insight_rules=True, stream_key=key,
                                            stream_info=_stream_info(message.get("input_stream", {})),
                                            camera_info=message.get("camera_info"),
                                            input_hash=hashlib.md5(jpeg).hexdigest()),
                self.process_timeout)
        except Exception as e:
            self.logger.error(f"Inference error in worker {self.worker_id}: {e}")
            return
        if effective:
            entry = {"model_result": model_result,
                     "timestamp": datetime.datetime.now(datetime.timezone.utc).isoformat()}
            self.memo_store.set_cached_result(effective, entry, key)
            self.cache_misses += 1
        await self.output_queue.put(self._create_result_message(copy, model_result, pp))
        self.messages_output += 1
        self.total_inference_time += loop.time() - start
        self.messages_processed += 1


def colour_model(model, input1, stream_key=None):
    img = cv2.imdecode(np.frombuffer(input1, np.uint8), cv2.IMREAD_COLOR)
    if img is None:
        return {"bytes": len(input1)}
    return {"mean_colour": [float(c) for c in cv2.mean(img)[:3]]}


def interface():
    manager = ModelManager("bench", "rest", 0, "127.0.0.1", load_model=lambda t: "model", predict=colour_model)
    return InferenceInterface(ActionTracker({0: "object"}), manager)


# ---- client payloads ---------------------------------------------------------------------

def camera_payloads(key, images):
    client = ClientTransmissionHandler()
    out = []
    for i, img in enumerate(images):
        data, meta, strategy = client.prepare_transmission(
            img, stream_key=key, input_source="cam.mp4", video_props={"original_fps": 10}, fps=10, quality=90,
            actual_width=img.shape[1], actual_height=img.shape[0], stream_type="camera", frame_counter=i)
        payload = dict(meta)
        payload.update(content=base64.b64encode(data).decode("ascii"),
                       input_hash=hashlib.md5(data).hexdigest() if strategy == "full" else None,
                       stream_unit="frame", input_order=i + 1, camera_info={"camera_name": key},
                       stream_info={"stream_time": str(i)})
        out.append((key, json.dumps({"input_stream": payload}).encode(), strategy))
    return out


def mix(name, per_camera):
    cams = []
    for c in range(CAMERAS):
        if name == "skip-heavy 720p":
            still = frame(c + 1, (720, 1280))
            images = [still] * per_camera
        elif name == "camera-like 720p":
            images = [frame(c + 1 + 10 * (i // 24), (720, 1280), shift=160 * ((i % 24) // 3)) for i in range(per_camera)]
        else:
            images = [frame(100 * c + i, (64, 64)) for i in range(per_camera)]
        cams.append(camera_payloads(f"cam{c}", images))
    # Interleaved, as the cameras send.
    return [cams[c][i] for i in range(per_camera) for c in range(CAMERAS)]


def preload(cluster, dep, messages):
    for suffix in ("_requests", "_results"):
        cluster.create_topic(dep + suffix, PARTITIONS)
    raw = Producer({"bootstrap.servers": cluster.bootstraps, "linger.ms": 5})
    for key, value, _ in messages:
        raw.produce(dep + "_requests", value, key.encode())
        raw.poll(0)
    assert raw.flush(30) == 0


# ---- pipelines ---------------------------------------------------------------------------

class Native:
    def __init__(self, dep, counts):
        self.manager = StreamManager(None, dep, "inst", interface(), *counts, app_name="bench app", app_version="1")

    async def start(self):
        await self.manager.start()

    def consumed(self):
        return sum(w.messages_consumed for w in self.manager.consumer_workers.values())

    def produced(self):
        return sum(w.messages_produced for w in self.manager.producer_workers.values())

    def queued(self):
        return self.manager.input_queue.qsize() + self.manager.output_queue.qsize()

    async def stop(self):
        await self.manager.stop()


class Python:
    """The plain-Python workers in the manager's order, on the same client."""

    def __init__(self, dep, counts, floor=False):
        self.dep, self.counts, self.floor = dep, counts, floor
        self.inq, self.outq = asyncio.Queue(), asyncio.Queue()
        self.tasks, self.links, self.runners = [], [], []
        self.consumers, self.producers = [], []
        self.floor_consumed = self.floor_produced = 0

    def link(self, role, i):
        link = kafka_link.TalomaKafkaDeployment(None, self.dep, "server", f"{self.dep}-{role}{i}", "i")
        self.links.append(link)
        return link

    async def start(self):
        c, r, p = self.counts
        if self.floor:
            for i in range(c):
                link = self.link("c", i)
                await link._ensure_async_consumer()
                self.tasks.append(asyncio.create_task(self.floor_consume(link)))
            for i in range(p):
                link = self.link("p", i)
                await link._ensure_async_producer()
                self.tasks.append(asyncio.create_task(self.floor_produce(link)))
            return
        for i in range(c):
            link = self.link("c", i)
            await link._ensure_async_consumer()
            self.consumers.append(PyConsumer(f"consumer_{i}", link, self.inq))
            self.consumers[-1].txh = PyDecoder()
            self.tasks.append(asyncio.create_task(self.consumers[-1]._processing_loop()))
        for i in range(r):
            worker = PyStreamWorker(f"inference_{i}", interface(), self.inq, self.outq)
            await worker.start()
            self.runners.append(worker)
        for i in range(p):
            link = self.link("p", i)
            await link._ensure_async_producer()
            self.producers.append(PyProducer(f"producer_{i}", link, self.outq, self.dep, "inst"))
            self.tasks.append(asyncio.create_task(self.producers[-1]._processing_loop()))

    async def floor_consume(self, link):
        while True:
            m = await link.async_consume_message(timeout=60)
            if m:
                self.floor_consumed += 1
                await self.inq.put(m)

    async def floor_produce(self, link):
        while True:
            m = await self.inq.get()
            doc = {"key": m["key"], "size": len(m["value"]["input_stream"]["content"])}
            await asyncio.wait_for(link.async_produce_message(doc, key=m["key"]), 10.0)
            self.floor_produced += 1

    def consumed(self):
        return self.floor_consumed if self.floor else sum(c.messages_consumed for c in self.consumers)

    def produced(self):
        return self.floor_produced if self.floor else sum(p.messages_produced for p in self.producers)

    def queued(self):
        return self.inq.qsize() + self.outq.qsize()

    async def stop(self):
        for t in self.tasks:
            t.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)
        for w in self.runners:
            await w.stop()
        for link in self.links:
            await link.close()


async def run(cluster, kind, counts, messages):
    dep = f"pipe{uuid.uuid4().hex[:10]}"
    await asyncio.to_thread(preload, cluster, dep, messages)
    arm = Native(dep, counts) if kind == "native" else Python(dep, counts, floor=kind == "floor")
    await arm.start()
    while arm.consumed() == 0:
        await asyncio.sleep(0.0005)
    start = time.perf_counter()
    last_count, last_change = arm.produced(), time.perf_counter()
    while True:
        await asyncio.sleep(0.0005)
        now, count = time.perf_counter(), arm.produced()
        if count != last_count:
            last_count, last_change = count, now
        elif arm.consumed() >= len(messages) and arm.queued() == 0 and now - last_change > SETTLE:
            break
    await arm.stop()
    return last_count, last_change - start


def main():
    quick = "--quick" in sys.argv
    logging.basicConfig(level=logging.ERROR)
    rounds = 2 if quick else 3
    cases = [("skip-heavy 720p", 25 if quick else 100), ("camera-like 720p", 12 if quick else 36),
             ("full 64x64", 100 if quick else 400)]
    print(f"Python {sys.version.split()[0]}; {CAMERAS} cameras; best of {rounds} rounds")
    print(f"{'mix':18} {'workers':>7} {'msgs':>5} {'results':>9} {'native f/s':>11} {'python f/s':>11} "
          f"{'floor f/s':>10} {'native/python':>13}")
    with MockCluster() as cluster:
        kafka_link.BOOTSTRAP_SERVERS = cluster.bootstraps
        for name, per_camera in cases:
            messages = mix(name, per_camera)
            strategies = {s: sum(1 for *_, t in messages if t == s) for s in ("full", "difference", "skip")}
            print(f"  {name}: " + ", ".join(f"{k} {v}" for k, v in strategies.items()))
            for counts in ((1, 1, 1), (1, 2, 2)):
                best = {}
                for _ in range(rounds):
                    for kind in ("native", "python", "floor"):
                        results, took = asyncio.run(run(cluster, kind, counts, messages))
                        rate = len(messages) / took
                        if rate > best.get(kind, (0, 0))[0]:
                            best[kind] = (rate, results)
                label = "/".join(map(str, counts))
                print(f"{name:18} {label:>7} {len(messages):5d} {best['native'][1]:4d}/{best['python'][1]:<4d} {best['native'][0]:11.0f} "
                      f"{best['python'][0]:11.0f} {best['floor'][0]:10.0f} "
                      f"{best['native'][0] / best['python'][0]:13.2f}")


if __name__ == "__main__":
    main()
