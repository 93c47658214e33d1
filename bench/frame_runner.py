"""Messages per second through the stream inference worker, against a plain-Python
worker written here that makes the same decisions through the same transmission
handler, result cache, inference interface and stand-ins. Prints native/Python time
ratios (below 1: the native worker is faster) measured in this one run.

    PYTHONPATH=<stage> python bench/frame_runner.py [--quick]

Mixes: "cached" (skips of one reference frame), "similar" (frames the handler finds
similar to the stream's frame) and "full" (distinct frames), at 64x64 and 1280x720,
through a no-op model behind the real interface; "bare" (bytes that are no image, an
instant interface double) isolates the worker itself. "trickle" hands one message at a
time and waits for its result, so the event loop's own machinery dominates there.
The Python worker writes its debug lines only when enabled, like the native one.
"""
import asyncio
import base64
import datetime
import hashlib
import logging
import sys
import time

import cv2
import numpy as np

from taloma.job_tracker import ActionTracker
from taloma_inference.deploy.optimize.frame_likeness import SSIMComparator
from taloma_inference.deploy.optimize.memo_store import CacheManager
from taloma_inference.deploy.optimize.transmission import ServerTransmissionHandler
from taloma_inference.deploy.server.inference.model_pool import ModelManager
from taloma_inference.deploy.server.inference.predict_core import InferenceInterface
from taloma_inference.deploy.server.stream.clip_buffer import VideoBufferManager
from taloma_inference.deploy.server.stream.frame_runner import InferenceWorker

DEBUG = logging.DEBUG


# ---- plain-Python worker ----------------------------------------------------------------

def _decode(content):
    data = content if isinstance(content, bytes) else base64.b64decode(content)
    return cv2.imdecode(np.frombuffer(data, dtype=np.uint8), cv2.IMREAD_COLOR)


def _stream_info(payload):
    return {"input_settings": {
        "start_frame": payload.get("start_frame"), "end_frame": payload.get("end_frame"),
        "stream_unit": payload.get("stream_unit"), "input_order": payload.get("input_order"),
        "original_fps": payload.get("original_fps", 31),
        "stream_time": payload.get("stream_info", {}).get("stream_time", "")}}


class PyWorker:
    def __init__(self, worker_id, predict_core, input_queue, output_queue, process_timeout=30.0,
                 enable_video_buffering=True, ssim_threshold=0.95, cache_size=100):
        self.worker_id = worker_id
        self.predict_core = predict_core
        self.input_queue, self.output_queue = input_queue, output_queue
        self.process_timeout = float(process_timeout)
        self.enable_video_buffering = enable_video_buffering
        self.video_buffer_manager = VideoBufferManager() if enable_video_buffering else None
        self.ssim_comparator = SSIMComparator(threshold=float(ssim_threshold))
        self.memo_store = CacheManager(max_cache_size=cache_size)
        self.frame_cache = {}
        self.txh = ServerTransmissionHandler(ssim_threshold=float(ssim_threshold))
        self.is_running, self.is_active = False, True
        self._stop_event = asyncio.Event()
        self._processing_task = None
        self.messages_processed = self.messages_output = self.messages_dropped_output = 0
        self.total_inference_time = 0.0
        self.last_inference_time = None
        self.cache_hits = self.cache_misses = 0
        self.logger = logging.getLogger("bench.frame_runner." + worker_id)

    async def start(self):
        self.is_running = self.is_active = True
        self._stop_event.clear()
        if self.video_buffer_manager:
            await self.video_buffer_manager.start()
        self._processing_task = asyncio.create_task(self._processing_loop())

    async def stop(self):
        if not self.is_running:
            return
        self.is_running = self.is_active = False
        self._stop_event.set()
        if self.video_buffer_manager:
            await self.video_buffer_manager.stop()
        task = self._processing_task
        if task and not task.done():
            task.cancel()
            try:
                await asyncio.wait_for(task, 5.0)
            except (asyncio.CancelledError, asyncio.TimeoutError):
                pass

    async def _processing_loop(self):
        loop_count = 0
        log = self.logger
        try:
            while self.is_running and not self._stop_event.is_set():
                loop_count += 1
                message = await self.input_queue.get()
                try:
                    action, cached = await self._should_process_immediately(message)
                    if log.isEnabledFor(DEBUG):
                        log.debug(f"Decision for key={message.get('message_key')}: action={action} "
                                  f"cached={'yes' if cached is not None else 'no'}")
                    if action == "cached":
                        await self._handle_cached_result(message, cached)
                    elif action == "similar":
                        continue
                    else:
                        await self._process_single_inference_with_caching(message)
                except Exception as e:
                    log.error(f"Error processing message in inference worker {self.worker_id}: {e}")
        except asyncio.CancelledError:
            pass

    async def _should_process_immediately(self, message):
        key = message.get("message_key", "default")
        input_hash = message.get("input_hash")
        action, payload = self.txh.decide_action(message, self.memo_store, self.frame_cache)
        if action == "cached":
            self.cache_hits += 1
            return action, payload
        if action == "process" and input_hash:
            hit = self.memo_store.get_cached_result(input_hash, key)
            if hit:
                self.cache_hits += 1
                return "cached", hit
        if action == "process" and await self._is_similar_to_cached_frame(message):
            return "similar", None
        if await self._should_buffer_message(message):
            return "buffer", None
        return action, None

    async def _is_similar_to_cached_frame(self, message):
        key = message.get("message_key", "default")
        try:
            content = message.get("input_content")
            if not content or key not in self.frame_cache:
                return False
            current = _decode(content)
            if current is None:
                return False
            similar, score = self.ssim_comparator.compare(self.frame_cache[key], current, key)
            if self.logger.isEnabledFor(DEBUG):
                self.logger.debug(f"SSIM similarity for stream {key}: {score:.3f}, similar: {similar}")
            return similar
        except Exception as e:
            self.logger.error(f"Error checking frame similarity for stream {key}: {e}")
            return False

    async def _should_buffer_message(self, message):
        if not self.video_buffer_manager or not self.enable_video_buffering:
            return False
        if message.get("transmission_strategy", "full") in ("skip", "difference"):
            return False
        if not message.get("input_content"):
            return False
        settings = message.get("stream_info", {}).get("input_settings", {})
        unit = message.get("input_stream", {}).get("stream_unit", "frame")
        settings.get("original_fps", 0)
        return unit != "frame"

    async def _update_frame_cache(self, message):
        key = message.get("message_key", "default")
        content = message.get("input_content")
        if not content:
            return
        try:
            frame = _decode(content)
            if frame is None:
                return
            self.frame_cache[key] = frame
        except Exception as e:
            self.logger.error(f"Error updating frame cache for stream {key}: {e}")

    def _create_result_message(self, original_message, model_result, insight_rules_result):
        return {"message_key": original_message.get("message_key"),
                "input_stream": original_message.get("input_stream"),
                "camera_info": original_message.get("camera_info"),
                "model_result": model_result, "insight_rules_result": insight_rules_result,
                "inference_timestamp": datetime.datetime.now(datetime.timezone.utc),
                "frame_runner_id": self.worker_id,
                "original_timestamp": original_message.get("timestamp"),
                "consumer_worker_id": original_message.get("consumer_worker_id")}

    async def _process_single_inference_with_caching(self, message):
        await self._update_frame_cache(message)
        loop = asyncio.get_running_loop()
        try:
            start = loop.time()
            content = message.get("input_content")
            info = _stream_info(message.get("input_stream", {}))
            input_hash, key = message.get("input_hash"), message.get("message_key")
            model_result, pp = await asyncio.wait_for(
                self.predict_core.inference(content, apply_insight_rules=True, stream_key=key, stream_info=info,
                                            camera_info=message.get("camera_info"), input_hash=input_hash),
                self.process_timeout)
            if input_hash:
                entry = {"model_result": model_result,
                         "timestamp": datetime.datetime.now(datetime.timezone.utc).isoformat()}
                self.memo_store.set_cached_result(input_hash, entry, key)
                self.cache_misses += 1
            result = self._create_result_message(message, model_result, pp)
            try:
                await self.output_queue.put(result)
                self.messages_output += 1
            except Exception as e:
                self.messages_dropped_output += 1
                self.logger.error(f"Failed to put output message to queue in worker {self.worker_id}: {e}")
            self.total_inference_time += loop.time() - start
            self.messages_processed += 1
            self.last_inference_time = datetime.datetime.now(datetime.timezone.utc)
        except asyncio.TimeoutError:
            self.logger.error(f"Inference timeout in worker {self.worker_id}")
        except Exception as e:
            self.logger.error(f"Inference error in worker {self.worker_id}: {e}")

    async def _handle_cached_result(self, message, cached_result):
        try:
            key = message.get("message_key")
            info = _stream_info(message.get("input_stream", {}))
            content = message.get("input_content")
            if not content and key in self.frame_cache:
                try:
                    _, buf = cv2.imencode(".jpg", self.frame_cache[key], [cv2.IMWRITE_JPEG_QUALITY, 95])
                    content = buf.tobytes()
                except Exception:
                    content = None
            model_result = cached_result.get("model_result", cached_result)
            processed, pp = await self.predict_core._apply_insight_rules(
                model_result, content, None, key, info, message.get("camera_info"))
            result = self._create_result_message(message, processed, pp)
            try:
                await self.output_queue.put(result)
                self.messages_output += 1
            except Exception as e:
                self.messages_dropped_output += 1
                self.logger.error(f"Failed to put cached result to output queue in worker {self.worker_id}: {e}")
            self.messages_processed += 1
        except Exception as e:
            self.logger.error(f"Error handling cached result in worker {self.worker_id}: {e}")


# ---- inputs ------------------------------------------------------------------------------

class InstantInterface:
    """Answers at once, without touching the input: isolates the worker."""

    ANSWER = ({"predictions": []}, None)

    async def inference(self, input1, **kwargs):
        return self.ANSWER

    async def _apply_insight_rules(self, raw, *args):
        return raw, None


def real_interface():
    manager = ModelManager("bench", "rest", 0, "127.0.0.1", load_model=lambda t: object(),
                           predict=lambda model, input1, stream_key=None: {"predictions": []})
    return InferenceInterface(ActionTracker({0: "person"}), manager)


def frame(seed, size, shift=0):
    h, w = size
    y, x = np.mgrid[0:h, 0:w]
    img = np.empty((h, w, 3), np.uint8)
    img[..., 0] = x * 150 // w + 30 + seed * 9
    img[..., 1] = y * 150 // h + 30 + seed * 5
    img[..., 2] = (np.sin(x / (w / 10.0) + y / (h / 7.0) + seed) * 60 + 120).astype(np.uint8)
    rng = np.random.default_rng(seed)
    img = cv2.add(img, rng.integers(0, 60, img.shape, dtype=np.uint8))
    cv2.rectangle(img, (w // 8 + shift, h // 8), (w // 3 + shift, h // 2), (250, 250, 250), -1)
    return img


def jpeg(img):
    ok, buf = cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, 90])
    return buf.tobytes()


def message(content, strategy="full", input_hash=None, reference=None):
    info = {"input_settings": {"start_frame": 0, "end_frame": 0, "stream_unit": "frame", "input_order": 1,
                               "original_fps": 10, "stream_time": ""},
            "transmission_strategy": strategy}
    if reference:
        info["reference_input_hash"] = reference
    return {"message_key": "cam", "input_content": content,
            "input_stream": {"content": "", "stream_unit": "frame", "input_hash": input_hash},
            "stream_info": info, "camera_info": None, "input_hash": input_hash,
            "timestamp": datetime.datetime.now(datetime.timezone.utc), "consumer_worker_id": "consumer_0",
            "transmission_strategy": strategy, "similarity_score": 0.0}


def mix(name, size, n):
    """(messages to warm the worker with, messages to measure, results expected)."""
    if name == "bare":
        return [], [message(b"not an image %d" % i, input_hash=f"b{i}") for i in range(n)], n
    ref = jpeg(frame(1, size))
    ref_hash = hashlib.md5(ref).hexdigest()
    warm = [message(ref, input_hash=ref_hash)]
    if name == "cached":
        return warm, [message(b"", "skip", reference=ref_hash) for _ in range(n)], n
    if name == "similar":
        near = jpeg(frame(1, size, shift=1))
        return warm, [message(near, input_hash=f"s{i}") for i in range(n)], 0
    distinct = [jpeg(frame(10 + i, size)) for i in range(8)]
    return warm, [message(distinct[i % 8], input_hash=f"f{i}") for i in range(n)], n


# ---- measurement -------------------------------------------------------------------------

async def through(cls, mode, size, workers, n, trickle=False):
    iface = InstantInterface() if mode == "bare" else real_interface()
    q_in, q_out = asyncio.Queue(), asyncio.Queue()
    pool = [cls(f"inference_{i}_bench", iface, q_in, q_out) for i in range(workers)]
    warm, messages, expected = mix(mode, size, n)
    for w in pool:
        w.frame_cache.clear()
        await w.start()
    for m in warm:
        for w in pool:  # every worker holds the reference
            await w._process_single_inference_with_caching(m)
    while not q_out.empty():
        q_out.get_nowait()
    if trickle:
        start = time.perf_counter()
        for m in messages:
            q_in.put_nowait(m)
            await q_out.get()
        took = time.perf_counter() - start
    else:
        for m in messages:
            q_in.put_nowait(m)
        start = time.perf_counter()
        while q_out.qsize() < expected or not q_in.empty():
            await asyncio.sleep(0)
        took = time.perf_counter() - start
    for w in pool:
        await w.stop()
    return took


def best(cls, mode, size, workers, n, trickle, rounds):
    return min(asyncio.run(through(cls, mode, size, workers, n, trickle)) for _ in range(rounds))


def main():
    quick = "--quick" in sys.argv
    logging.basicConfig(level=logging.WARNING)
    print(f"Python {sys.version.split()[0]}")
    print(f"{'mode':8} {'size':>9} {'workers':>7} {'native msg/s':>13} {'python msg/s':>13} {'ratio':>6}")
    cases = [("bare", (8, 8), 1, 20000), ("bare", (8, 8), 4, 20000)]
    for mode in ("cached", "similar", "full"):
        for size, n in (((64, 64), 2000), ((720, 1280), 100)):
            for workers in (1, 4):
                cases.append((mode, size, workers, n))
    cases.append(("trickle", (8, 8), 1, 5000))
    for mode, size, workers, n in cases:
        if quick:
            n = max(20, n // 10)
        rounds = 2 if quick else 5
        trickle = mode == "trickle"
        road = "bare" if trickle else mode
        t_nat = best(InferenceWorker, road, size, workers, n, trickle, rounds)
        t_py = best(PyWorker, road, size, workers, n, trickle, rounds)
        label = "x".join(map(str, size[::-1])) if mode not in ("bare", "trickle") else "-"
        print(f"{mode:8} {label:>9} {workers:7d} {n / t_nat:13.0f} {n / t_py:13.0f} {t_nat / t_py:6.2f}")


if __name__ == "__main__":
    main()
