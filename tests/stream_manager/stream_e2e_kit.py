"""The end-to-end pieces: a small colour model behind the real inference interface, a
client that sends camera frames as the client streaming code does, and Kafka helpers
on the session's mock cluster."""
import asyncio
import base64
import hashlib
import json
import os
import sys
import time

import cv2
import numpy as np
from confluent_kafka import Producer

from taloma.job_tracker import ActionTracker
from taloma_inference.deploy.optimize.transmission import ClientTransmissionHandler
from taloma_inference.deploy.server.inference.model_pool import ModelManager
from taloma_inference.deploy.server.inference.predict_core import InferenceInterface
from taloma_inference.deploy.stream import kafka_link

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "frame_runner"))
from runner_kit import noise, scene  # noqa: E402,F401

POISON = (0, 0, 255)  # a frame of this one colour makes the model fail


def colour_model(model, input1, stream_key=None):
    """Decodes the JPEG and answers one detection (the bright block) and the mean colour;
    a video chunk gets its size."""
    img = cv2.imdecode(np.frombuffer(input1, np.uint8), cv2.IMREAD_COLOR)
    if img is None:
        return {"chunk_bytes": len(input1)}
    mean = img.reshape(-1, 3).mean(axis=0)
    if np.abs(mean - POISON).max() < 3:
        raise ValueError("poisoned frame")
    ys, xs = np.nonzero(img.min(axis=2) > 235)
    box = [int(xs.min()), int(ys.min()), int(xs.max()), int(ys.max())] if len(xs) else []
    return {"detections": [{"category": "block", "confidence": 0.9, "bbox": box}],
            "mean_colour": [round(float(c), 2) for c in mean]}


def real_interface():
    manager = ModelManager("colour", "rest", 0, "127.0.0.1", load_model=lambda tracker: "model",
                           predict=colour_model)
    return InferenceInterface(ActionTracker({0: "block"}), manager)


def md5(data):
    return hashlib.md5(data).hexdigest()


def decoded(data):
    return cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)


class Camera:
    """One client stream: each frame goes through the client transmission handler and
    becomes the payload the client streaming code sends."""

    def __init__(self, key, unit="frame", fps=10):
        self.key, self.unit, self.fps = key, unit, fps
        self.client = ClientTransmissionHandler()
        self.counter = 0
        self.sent = []  # (input order, strategy, frame as the client had it)

    def payload(self, img):
        data, meta, strategy = self.client.prepare_transmission(
            img, stream_key=self.key, input_source="cam.mp4", video_props={"original_fps": self.fps}, fps=self.fps,
            quality=90, actual_width=img.shape[1], actual_height=img.shape[0], stream_type="camera",
            frame_counter=self.counter)
        self.counter += 1
        payload = dict(meta)
        payload.update(content=base64.b64encode(data).decode("ascii"),
                       input_hash=md5(data) if strategy == "full" else None, stream_unit=self.unit,
                       input_order=self.counter, camera_info={"camera_name": self.key, "camera_group": "g"},
                       stream_info={"stream_time": "t%d" % self.counter})
        self.sent.append((self.counter, strategy, decoded(data) if strategy == "full" else img))
        return payload


def moving_scene(camera, seed, steps):
    """A scene whose block creeps (differences), pauses (skips) and jumps to a new scene
    now and then (full frames)."""
    out = []
    shifts = [0, 4, 4, 8, 8, 12, 12, 12]
    for step in range(steps):
        scene_no, at = divmod(step, len(shifts))
        out.append(camera.payload(scene(seed + 7 * scene_no, shift=shifts[at])))
    return out


class Topics:
    def __init__(self, cluster, dep, partitions=1):
        self.dep, self.cluster = dep, cluster
        cluster.create_topic(dep + "_requests", partitions)
        cluster.create_topic(dep + "_results", 1)
        self.producer = Producer({"bootstrap.servers": cluster.bootstraps, "linger.ms": 0})
        self.reader = kafka_link.TalomaKafkaDeployment(None, dep, type="client")

    def send(self, key, payload):
        self.send_raw(key, json.dumps({"input_stream": payload}).encode())

    def send_raw(self, key, value):
        self.producer.produce(self.dep + "_requests", value, key.encode())

    def flush(self):
        assert self.producer.flush(10) == 0

    def read(self, count, bound=30.0):
        """`count` results, then a short look for any extra one."""
        got, deadline = [], time.monotonic() + bound
        while len(got) < count and time.monotonic() < deadline:
            m = self.reader.consume_message(0.5)
            if m is not None:
                got.append(m)
        extra = self.reader.consume_message(0.5)
        return got + ([extra] if extra is not None else [])

    def close(self):
        self.reader.close()


async def until(predicate, bound=30.0):
    """Waits until predicate() holds; fails after `bound` seconds."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + bound
    while not predicate():
        if loop.time() > deadline:
            raise AssertionError("condition not reached within the bound")
        await asyncio.sleep(0.02)


def produced(manager):
    return sum(w.messages_produced for w in manager.producer_workers.values())


def by_order(docs):
    """{(key, input order): document value}; fails on a doubled result."""
    out = {}
    for d in docs:
        stream = d["value"]["input_streams"][0]
        k = (d["key"], stream["input_order"])
        assert k not in out, f"doubled result {k}"
        out[k] = d["value"]
    return out


def model_output(value):
    return value["model_streams"][0]["model_stream"]["model_outputs"][0]["detections"]
