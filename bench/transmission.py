"""Per-frame cost of the frame transmission paths and of the result cache, each against
a plain-Python version of the same algorithm written here. Prints native/Python ratios
(how many times faster the native module is) measured in this one run.

    PYTHONPATH=<stage> python bench/transmission.py
"""
import base64
import binascii
import datetime
import hashlib
import logging
import math
import time
from collections import OrderedDict

import cv2
import numpy as np

from taloma_inference.deploy.optimize.frame_delta import FrameDifferenceProcessor
from taloma_inference.deploy.optimize.frame_likeness import SSIMComparator
from taloma_inference.deploy.optimize.memo_store import CacheManager
from taloma_inference.deploy.optimize.transmission import ClientTransmissionHandler, ServerTransmissionHandler


# ---- plain-Python versions ----------------------------------------------------------

LOG = logging.getLogger("bench.transmission")

class PyCache:
    def __init__(self, max_cache_size=5):
        if type(max_cache_size) is not int:
            raise TypeError("max_cache_size must be int")
        if max_cache_size < 0:
            raise ValueError("max_cache_size must not be negative")
        self.cache = {}
        self.max_cache_size = max_cache_size

    def get_cached_result(self, input_hash, stream_key=None):
        if type(input_hash) is not str:
            raise TypeError("input_hash must be str")
        if stream_key is not None and type(stream_key) is not str:
            raise TypeError("stream_key must be str or None")
        entries = self.cache.get(stream_key or "default_stream_key")
        if entries is None or input_hash not in entries:
            return None
        entries.move_to_end(input_hash)
        return entries[input_hash]

    def set_cached_result(self, input_hash, value, stream_key=None):
        if type(input_hash) is not str:
            raise TypeError("input_hash must be str")
        if type(value) is not dict:
            raise TypeError("value must be dict")
        if stream_key is not None and type(stream_key) is not str:
            raise TypeError("stream_key must be str or None")
        key = stream_key or "default_stream_key"
        entries = self.cache.get(key)
        if entries is None:
            entries = self.cache[key] = OrderedDict()
        if input_hash in entries:
            entries[input_hash] = value
            entries.move_to_end(input_hash)
            return
        entries[input_hash] = value
        while len(entries) > self.max_cache_size:
            entries.popitem(last=False)


def _decode(data):
    return cv2.imdecode(np.frombuffer(data, dtype=np.uint8), cv2.IMREAD_COLOR)


class PyServer:
    def __init__(self, ssim_threshold=0.95):
        self.ssim_comparator = SSIMComparator(threshold=float(ssim_threshold))
        self.diff_processor = FrameDifferenceProcessor()

    def process_input_message(self, raw, message_key, worker_id):
        if type(raw) is not dict:
            raise TypeError("raw_message_value must be dict")
        payload = raw.get("input_stream", {})
        if not isinstance(payload, dict):
            raise ValueError("Invalid message: 'input_stream' missing or not a dict")
        content = payload.get("content")
        strategy = payload.get("transmission_strategy", "full")
        score = payload.get("similarity_score", 0.0)
        if strategy == "skip":
            data = b""
        else:
            if not content:
                raise ValueError("Missing 'content' field for full-frame transmission")
            try:
                data = base64.b64decode(content)
            except (binascii.Error, ValueError, TypeError) as e:
                raise ValueError(f"Failed to decode base64 full frame data: {e}")
        info = {"input_settings": {k: payload.get(k) for k in
                                   ("start_frame", "end_frame", "stream_unit", "input_order", "original_fps")},
                "transmission_strategy": strategy, "similarity_score": score}
        info["input_settings"]["stream_time"] = payload.get("stream_info", {}).get("stream_time", "")
        if strategy == "difference":
            info["difference_metadata"] = payload.get("difference_metadata", {})
            if payload.get("reference_input_hash"):
                info["reference_input_hash"] = payload["reference_input_hash"]
        return {"message_key": message_key, "input_content": data, "input_stream": payload, "stream_info": info,
                "camera_info": payload.get("camera_info"), "input_hash": payload.get("input_hash"),
                "timestamp": datetime.datetime.now(datetime.timezone.utc), "consumer_worker_id": worker_id,
                "transmission_strategy": strategy, "similarity_score": score}

    def _similar(self, message, frame_cache):
        try:
            key = message.get("message_key", "default")
            content = message.get("input_content")
            if not content or key not in frame_cache:
                return False
            current = _decode(content)
            if current is None:
                return False
            verdict, _ = self.ssim_comparator.compare(frame_cache[key], current, key)
            return verdict
        except Exception:
            return False

    def decide_action(self, message, memo_store, frame_cache):
        key = message.get("message_key", "default")
        strategy = message.get("transmission_strategy") or message.get("stream_info", {}).get(
            "transmission_strategy", "full")
        if strategy == "skip":
            ref = message.get("stream_info", {}).get("reference_input_hash") or message.get("input_hash")
            if ref:
                value = memo_store.get_cached_result(ref, key)
                if value is not None:
                    LOG.debug("decide_action key=%s strat=skip -> cached_hit ref_hash=%s", key, ref)
                    return "cached", value
            LOG.debug("decide_action key=%s strat=skip -> no_cache -> similar", key)
            return "similar", None
        if strategy == "difference":
            LOG.debug("decide_action key=%s strat=difference -> reconstruct", key)
            return "process_difference", None
        if self._similar(message, frame_cache):
            LOG.debug("decide_action key=%s strat=full -> similar_by_ssim", key)
            return "similar", None
        LOG.debug("decide_action key=%s strat=%s -> process", key, strategy)
        return "process", None


class PyClient:
    def __init__(self, threshold_a=0.95, threshold_b=0.85):
        self.threshold_a, self.threshold_b = float(threshold_a), float(threshold_b)
        self.ssim_comparator = SSIMComparator(threshold=self.threshold_a)
        self.difference_processor = FrameDifferenceProcessor()
        self.frame_cache, self.last_frame_hashes = {}, {}

    def decide_transmission(self, frame, key):
        if key not in self.frame_cache:
            self.frame_cache[key] = frame.copy()
            return "full", {"reason": "first_frame", "similarity_score": 0.0}
        ref = self.frame_cache[key]
        _, score = self.ssim_comparator.compare(ref, frame, key)
        if score >= self.threshold_a:
            return "skip", {"similarity_score": float(score), "reason": "high_similarity"}
        if score >= self.threshold_b:
            data, meta = self.difference_processor.calculate_frame_difference(ref, frame)
            if meta.get("has_changes", False):
                return "difference", {"similarity_score": float(score), "difference_data": data,
                                      "difference_metadata": meta, "reason": "medium_similarity"}
            return "skip", {"similarity_score": float(score), "reason": "no_changes"}
        self.frame_cache[key] = frame.copy()
        return "full", {"similarity_score": float(score), "reason": "low_similarity"}

    @staticmethod
    def _timestamp(n, fps):
        total = n / fps if fps else 0.0
        ms = round((total - int(total)) * 1000)
        if ms >= 1000:
            total, ms = float(int(total) + 1), 0
        return (f"{math.floor(total / 3600):02d}:{math.floor(math.fmod(total, 3600) / 60):02d}:"
                f"{int(math.fmod(total, 60)):02d}:{ms:03d}")

    def _metadata(self, source, props, fps, quality, w, h, stream_type, counter):
        ofps = props.get("original_fps", 0)
        return {"fps": fps, "original_fps": ofps, "frame_sample_rate": ofps / fps if ofps and fps else 1.0,
                "video_timestamp": self._timestamp(counter, float(ofps)), "start_frame": counter,
                "end_frame": counter, "quality": quality, "width": w, "height": h, "is_video_chunk": False,
                "chunk_duration_seconds": 1 / fps if fps else 0.0, "video_properties": props,
                "video_format": "." + source.split("?")[0].rsplit("/", 1)[-1].rsplit(".", 1)[-1].lower(),
                "stream_type": stream_type}

    def prepare_transmission(self, frame, *, stream_key, input_source, video_props, fps, quality, actual_width,
                             actual_height, stream_type, frame_counter):
        meta = self._metadata(input_source, video_props, fps, quality, actual_width, actual_height, stream_type,
                              frame_counter)
        strategy, decision = self.decide_transmission(frame, stream_key)
        meta["transmission_strategy"] = strategy
        if "similarity_score" in decision:
            meta["similarity_score"] = decision["similarity_score"]
        hash_key = stream_key or "default"
        if hash_key in self.last_frame_hashes:
            meta["reference_input_hash"] = self.last_frame_hashes[hash_key]
        if strategy == "skip":
            meta["skip_reason"] = decision.get("reason", "unknown")
            return b"", meta, "skip"
        if strategy == "difference":
            dmeta = decision.get("difference_metadata", {})
            meta["difference_metadata"] = dmeta
            text = self.difference_processor.encode_frame_difference(decision.get("difference_data"), dmeta,
                                                                     compression_quality=quality)
            payload = base64.b64decode(text) if text else b""
            if payload:
                rebuilt = self.difference_processor.reconstruct_frame(self.frame_cache[stream_key],
                                                                       _decode(payload), dmeta)
                if rebuilt is not None and rebuilt.size:
                    self.frame_cache[stream_key] = rebuilt
                return payload, meta, "difference"
            meta["transmission_strategy"] = "full"
        ok, buf = cv2.imencode(".jpg", frame, [cv2.IMWRITE_JPEG_QUALITY, quality])
        payload = buf.tobytes()
        if not ok or not payload:
            raise ValueError("Failed to encode frame as JPEG")
        self.last_frame_hashes[hash_key] = hashlib.md5(payload, usedforsecurity=False).hexdigest()
        decoded = _decode(payload)
        if decoded is not None:
            self.frame_cache[stream_key] = decoded
        return payload, meta, "full"


# ---- timing -------------------------------------------------------------------------

def best(fn, repeat=5, number=1):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        for _ in range(number):
            fn()
        times.append((time.perf_counter() - t) / number)
    return min(times)


def compare(label, native, python, repeat=5, number=1):
    # Interleaved so that machine noise hits both sides alike.
    tn, tp = [], []
    for _ in range(repeat):
        tn.append(best(native, 1, number))
        tp.append(best(python, 1, number))
    n, p = min(tn), min(tp)
    print(f"{label:<46} native {n * 1e6:10.1f} us   python {p * 1e6:10.1f} us   ratio {p / n:6.2f}x")
    return p / n


def scene(h, w, seed, shift=0):
    y, x = np.mgrid[0:h, 0:w]
    img = np.empty((h, w, 3), np.uint8)
    img[..., 0] = x * 200 // w + 20
    img[..., 1] = y * 200 // h + 20
    img[..., 2] = (np.sin((x + seed * 30) / (23.0 * w / 320) + y / ((9.0 + seed) * h / 240)) * 60 + 120).astype(np.uint8)
    if seed % 2 == 0:
        img = img[::-1, ::-1].copy()
    rng = np.random.default_rng(seed)
    s = w / 320
    for _ in range(6):
        c = (int(rng.integers(20, 300) * s), int(rng.integers(20, 220) * s))
        cv2.circle(img, c, int(rng.integers(10, 30) * s), tuple(int(v) for v in rng.integers(0, 255, 3)), -1)
    cv2.rectangle(img, (int((20 + shift) * s), int(50 * s)), (int((120 + shift) * s), int(190 * s)), (240,) * 3, -1)
    return img


def bench_messages():
    native, python = ServerTransmissionHandler(), PyServer()
    for size in (100_000, 500_000):
        raw = np.random.default_rng(size).integers(0, 256, size, dtype=np.uint8).tobytes()
        value = {"input_stream": {"content": base64.b64encode(raw).decode(), "input_hash": "h", "start_frame": 1,
                                  "stream_info": {"stream_time": "t"}, "transmission_strategy": "full"}}
        assert native.process_input_message(value, "k", "c")["input_content"] == raw
        compare(f"process_input_message {size // 1000} KB", lambda: native.process_input_message(value, "k", "c"),
                lambda: python.process_input_message(value, "k", "c"), repeat=7, number=20)


def bench_decisions():
    native, python = ServerTransmissionHandler(), PyServer()
    ref = scene(720, 1280, 1)
    jpg = cv2.imencode(".jpg", ref, [cv2.IMWRITE_JPEG_QUALITY, 90])[1].tobytes()
    other = cv2.imencode(".jpg", scene(720, 1280, 4), [cv2.IMWRITE_JPEG_QUALITY, 90])[1].tobytes()
    frame_cache = {"k": _decode(jpg)}
    nstore, pstore = CacheManager(100), PyCache(100)
    for s in (nstore, pstore):
        s.set_cached_result("ref", {"model_result": 1}, "k")
    roads = {
        "cached": {"message_key": "k", "input_content": b"", "transmission_strategy": "skip",
                   "stream_info": {"reference_input_hash": "ref"}},
        "similar": {"message_key": "k", "input_content": jpg, "transmission_strategy": "full", "stream_info": {}},
        "process_difference": {"message_key": "k", "input_content": jpg, "transmission_strategy": "difference"},
        "process": {"message_key": "k", "input_content": other, "transmission_strategy": "full", "stream_info": {}},
        "similar (skip, nothing cached)": {"message_key": "k", "input_content": b"",
                                           "transmission_strategy": "skip", "stream_info": {}},
    }
    for road, message in roads.items():
        expect = road.split(" ")[0]
        assert native.decide_action(message, nstore, frame_cache)[0] == expect
        assert python.decide_action(message, pstore, frame_cache)[0] == expect
        heavy = road in ("similar", "process")
        compare(f"decide_action 720p -> {road}", lambda: native.decide_action(message, nstore, frame_cache),
                lambda: python.decide_action(message, pstore, frame_cache), repeat=5 if heavy else 7,
                number=3 if heavy else 2000)


def bench_client():
    for name, (h, w) in (("720p", (720, 1280)), ("1080p", (1080, 1920))):
        a, b, c = scene(h, w, 1), scene(h, w, 1, 20), scene(h, w, 4)
        plans = {"full": [a, c], "difference": [a, b], "skip": [a, a]}
        for strategy, pair in plans.items():
            def runner(handler, pair=pair):
                state = {"n": 0}

                def step():
                    state["n"] += 1
                    frame = pair[state["n"] % 2] if strategy != "skip" else pair[0]
                    return handler.prepare_transmission(
                        frame, stream_key="cam", input_source="rtsp://10.0.0.5/live.mp4",
                        video_props={"original_fps": 30.0}, fps=10, quality=85, actual_width=w, actual_height=h,
                        stream_type="camera", frame_counter=state["n"])
                step()  # first frame of the stream
                if strategy == "difference":
                    step()
                return step

            n_step, p_step = runner(ClientTransmissionHandler()), runner(PyClient())
            assert n_step()[2] == strategy and p_step()[2] == strategy
            compare(f"prepare_transmission {name} {strategy}", n_step, p_step, repeat=4, number=3)


def bench_cache():
    streams = [f"camera-{i}" for i in range(1000)]
    hashes = [hashlib.md5(str(i).encode()).hexdigest() for i in range(30)]
    value = {"model_result": [1, 2, 3], "timestamp": "t"}

    def workload(cache):
        get, put = cache.get_cached_result, cache.set_cached_result

        def run():
            for s in streams:
                for h in hashes:
                    if get(h, s) is None:
                        put(h, value, s)
        return run

    native, python = CacheManager(20), PyCache(20)
    workload(native)()
    workload(python)()
    assert native.cache.keys() == python.cache.keys()
    assert all(list(native.cache[s]) == list(python.cache[s]) for s in streams)
    compare("CacheManager get/set, 1,000 streams (60k ops)", workload(native), workload(python), repeat=7)


if __name__ == "__main__":
    bench_messages()
    bench_decisions()
    bench_client()
    bench_cache()
