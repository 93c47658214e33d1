"""Shared pieces of the stream inference worker tests: a recording model behind the
real inference interface, client-made stream messages, and log helpers."""
import asyncio
import base64
import hashlib

import cv2
import numpy as np

from taloma.job_tracker import ActionTracker
from taloma_inference.deploy.optimize.transmission import ClientTransmissionHandler, ServerTransmissionHandler
from taloma_inference.deploy.server.inference.model_pool import ModelManager
from taloma_inference.deploy.server.inference.predict_core import InferenceInterface
from taloma_inference.deploy.server.stream.frame_runner import InferenceWorker

LOGGER = "taloma_inference.deploy.server.stream.frame_runner"
MESSAGE_KEYS = ["message_key", "input_stream", "camera_info", "model_result", "insight_rules_result",
                "inference_timestamp", "frame_runner_id", "original_timestamp", "consumer_worker_id"]


class Model:
    """The user's predict function: records the inputs and answers a fresh map."""

    def __init__(self, fail=None):
        self.inputs = []
        self.fail = fail

    def predict(self, model, input1, stream_key=None):
        self.inputs.append(input1)
        if self.fail:
            raise self.fail
        return {"run": len(self.inputs), "predictions": [{"category": "person", "confidence": 0.9}]}


def make_interface(model=None, **kwargs):
    model = model or Model()
    manager = ModelManager("m", "rest", 0, "127.0.0.1", load_model=lambda tracker: "instance",
                           predict=model.predict)
    return InferenceInterface(ActionTracker({0: "person"}), manager, **kwargs), model


def make_worker(iface=None, input_queue=None, output_queue=None, worker_id="inference_0_t", **kwargs):
    if iface is None:
        iface, _ = make_interface()
    return InferenceWorker(worker_id, iface, input_queue if input_queue is not None else asyncio.Queue(),
                           output_queue if output_queue is not None else asyncio.Queue(), **kwargs)


def scene(seed, size=(96, 128), shift=0):
    """A smooth frame, distinct per seed; `shift` moves a bright block a little."""
    h, w = size
    y, x = np.mgrid[0:h, 0:w]
    img = np.empty((h, w, 3), np.uint8)
    img[..., 0] = x * 150 // w + 30 + seed * 9
    img[..., 1] = y * 150 // h + 30 + seed * 5
    img[..., 2] = ((np.sin(x / (12.0 + seed) + y / 17.0) * 60 + 120)).astype(np.uint8)
    cv2.rectangle(img, (10 + shift, 10), (40 + shift, 50), (250, 250, 250), -1)
    return img


def noise(seed, size=(96, 128)):
    """A frame unlike any other: the client sends it in full."""
    return np.random.default_rng(seed).integers(0, 255, (*size, 3), dtype=np.uint8)


def jpeg(img, quality=90):
    ok, buf = cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, quality])
    assert ok
    return buf.tobytes()


def md5(data):
    return hashlib.md5(data).hexdigest()


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return float("inf") if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


class Stream:
    """One camera: the client handler decides and encodes, the server handler decodes,
    as on the Kafka road."""

    def __init__(self, key="cam", unit="frame", fps=10, **client_kwargs):
        self.key, self.unit, self.fps = key, unit, fps
        self.client = ClientTransmissionHandler(**client_kwargs)
        self.server = ServerTransmissionHandler()
        self.counter = 0

    def message(self, img, **payload_extra):
        data, meta, strategy = self.client.prepare_transmission(
            img, stream_key=self.key, input_source="cam.mp4", video_props={"original_fps": self.fps}, fps=self.fps,
            quality=90, actual_width=img.shape[1], actual_height=img.shape[0], stream_type="camera",
            frame_counter=self.counter)
        self.counter += 1
        payload = {"content": base64.b64encode(data).decode("ascii"),
                   "input_hash": md5(data) if strategy == "full" else None,
                   "transmission_strategy": strategy, "stream_unit": self.unit, "original_fps": self.fps,
                   "start_frame": meta["start_frame"], "end_frame": meta["end_frame"], "input_order": self.counter,
                   "camera_info": {"camera_name": self.key}, "stream_info": {"stream_time": "t%d" % self.counter}}
        for k in ("reference_input_hash", "difference_metadata", "similarity_score", "skip_reason"):
            if k in meta:
                payload[k] = meta[k]
        payload.update(payload_extra)
        return self.server.process_input_message({"input_stream": payload}, self.key, "consumer_0_x")

    def reference(self):
        return self.client.frame_cache[self.key]


def lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name.startswith(LOGGER) and (level is None or r.levelname == level)]


def drain(queue):
    out = []
    while not queue.empty():
        out.append(queue.get_nowait())
    return out


class FakeInterface:
    """A duck-typed inference interface: records calls, can wait, fail or answer."""

    def __init__(self, answer=None, delay=0.0, fail=None, pp=None, record=True):
        self.calls, self.pp_calls = [], []
        self.record = record
        self.answer, self.delay, self.fail = answer, delay, fail
        self.pp = pp if pp is not None else {"status": "success"}

    async def inference(self, input1, **kwargs):
        if self.record:
            self.calls.append((input1, kwargs))
        if self.delay:
            await asyncio.sleep(self.delay)
        if self.fail:
            raise self.fail
        return self.answer if self.answer is not None else ({"raw": len(self.calls)}, self.pp)

    async def _apply_insight_rules(self, *args):
        if self.record:
            self.pp_calls.append(args)
        return args[0], self.pp


class ScriptedQueue:
    """An input queue double: hands out its script (raising the exceptions in it),
    then waits for good."""

    def __init__(self, script):
        self.script = list(script)

    async def get(self):
        if not self.script:
            await asyncio.Event().wait()
        item = self.script.pop(0)
        if isinstance(item, BaseException):
            raise item
        return item

    def qsize(self):
        return len(self.script)


async def run_messages(worker, messages, count=None):
    """Starts the worker, feeds the messages and collects `count` results (one per
    message by default), then stops it."""
    await worker.start()
    for m in messages:
        await worker.input_queue.put(m)
    results = [await asyncio.wait_for(worker.output_queue.get(), 5) for _ in range(len(messages) if count is None else count)]
    await settle(worker)
    await worker.stop()
    return results


async def settle(worker):
    """Lets the worker finish what it has taken."""
    for _ in range(50):
        await asyncio.sleep(0)
        if worker.input_queue.qsize() == 0:
            break
    for _ in range(10):
        await asyncio.sleep(0)
