"""The serving road: `await InferenceInterface.inference(...)` against the same road
written in plain Python, in one run.

Both roads use the same model manager (a no-op predict function), the same result
cache, frame-similarity helpers and post-processing library, and take the same steps
in the same order (type checks, time stamp, batching test, central cache, frame cache,
model, cache update, post-processing). Prints microseconds per call for each case, the
ratio native/python of the whole road, the floor both roads pay (the driver loop
awaiting a coroutine that does nothing) and the ratio of the two roads' costs above that
floor (target: <= 0.3 without hash and on a hash hit).
"""
import asyncio
import base64
import logging
import time
from datetime import datetime, timezone

import cv2
import numpy as np

from taloma.job_tracker import ActionTracker
from taloma_inference.deploy.optimize.frame_delta import IntelligentFrameCache
from taloma_inference.deploy.optimize.frame_likeness import SSIMComparator
from taloma_inference.deploy.optimize.memo_store import CacheManager
from taloma_inference.deploy.server.inference.model_pool import ModelManager
from taloma_inference.deploy.server.inference.predict_core import InferenceInterface
from taloma_inference.deploy.utils.insight_rules import PostProcessor
from taloma_inference.deploy.utils.insight_rules.core.config import BaseConfig

N = 20_000
ROUNDS = 5
RESULT = {"predictions": [{"category": "person", "confidence": 0.9}, {"category": "car", "confidence": 0.4}]}
PAYLOAD = b"\x00" * 64  # not an image: the frame cache is asked but finds no frame
CONFIG = {"usecase": "people_counting", "confidence_threshold": 0.5}


def predict(model, input1):
    return RESULT


class PyInferenceInterface:
    """The road as plain Python, with the same early outs as the native one."""

    def __init__(self, job_tracker, model_pool, post_processing_config=None):
        self.logger = logging.getLogger("bench.python_road")
        self.dynamic_batching = False
        self.model_pool = model_pool
        self.post_processor = PostProcessor()
        self.latest_inference_time = datetime.now(timezone.utc)
        self.memo_store = CacheManager()
        self.intelligent_cache = IntelligentFrameCache()
        self.ssim_comparator = SSIMComparator(threshold=0.95)
        self.index_to_category = job_tracker.get_index_to_category()
        self.target_categories = list(self.index_to_category.values()) if self.index_to_category else []
        self.post_processing_config = self._parse(post_processing_config)
        self.custom_post_processing_fn = None
        self.batch_gate = None

    def _parse(self, config):
        if not config:
            return None
        try:
            if isinstance(config, BaseConfig):
                parsed = config
            elif isinstance(config, dict):
                if not config.get("usecase"):
                    raise ValueError("Configuration dict must contain 'usecase' key")
                rest = dict(config)
                rest.pop("usecase")
                rest.pop("category", None)
                parsed = self.post_processor.create_config(config["usecase"], config.get("category", "general"), **rest)
            else:
                self.logger.warning("Unsupported config type: %s", type(config).__name__)
                return None
            if hasattr(parsed, "index_to_category"):
                if not parsed.index_to_category:
                    parsed.index_to_category = self.index_to_category
                else:
                    self.index_to_category = parsed.index_to_category
            if hasattr(parsed, "target_categories"):
                if not parsed.target_categories:
                    parsed.target_categories = self.target_categories
                else:
                    self.target_categories = parsed.target_categories
            return parsed
        except Exception as e:
            self.logger.error("Failed to parse post-processing config: %s", e)
            return None

    @staticmethod
    def _extract_frame(data):
        try:
            if isinstance(data, np.ndarray):
                return data if data.ndim == 3 and data.shape[2] == 3 else None
            if isinstance(data, str):
                data = base64.b64decode(data)
            if isinstance(data, bytes):
                if not data:
                    return None
                return cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)
        except Exception:
            return None
        return None

    async def inference(self, input1, input2=None, extra_params=None, apply_post_processing=False,
                        post_processing_config=None, stream_key=None, stream_info=None, input_hash=None,
                        camera_info=None):
        if stream_key is not None and type(stream_key) is not str:
            raise TypeError("stream_key must be str or None")
        if stream_info is not None and type(stream_info) is not dict:
            raise TypeError("stream_info must be dict or None")
        if input_hash is not None and type(input_hash) is not str:
            raise TypeError("input_hash must be str or None")
        if camera_info is not None and type(camera_info) is not dict:
            raise TypeError("camera_info must be dict or None")
        self.latest_inference_time = datetime.now(timezone.utc)
        if self.dynamic_batching and self.batch_gate is not None:
            raise NotImplementedError
        raw = None
        if input_hash:
            raw = self.memo_store.get_cached_result(input_hash, stream_key)
            if raw is not None:
                self.logger.debug("Central cache hit stream_key=%s hash=%s", stream_key, input_hash)
            else:
                self.logger.debug("Central cache miss stream_key=%s hash=%s -> checking intelligent cache",
                                  stream_key, input_hash)
        else:
            self.logger.debug("No input_hash stream_key=%s -> checking intelligent cache", stream_key)
        if raw is None:
            frame = None
            if stream_key:
                frame = self._extract_frame(input1)
                hit = await self._maybe_return_intelligent_cache(frame, input1, stream_key, apply_post_processing,
                                                                 post_processing_config, stream_info, camera_info)
                if hit is not None:
                    return hit
            raw, ok = self._run_model_inference(input1, input2, extra_params, stream_key, stream_info, input_hash)
            if not ok:
                raise RuntimeError("Model inference failed")
            if input_hash:
                self.logger.debug("Model inference executed stream_key=%s hash=%s", stream_key, input_hash)
            else:
                self.logger.debug("Model inference executed stream_key=%s no_hash", stream_key)
            self._update_caches(frame, raw, stream_key, input_hash)
        if not apply_post_processing:
            return raw, None
        return await self._apply_post_processing(raw, input1, post_processing_config, stream_key, stream_info,
                                                 camera_info)

    async def _maybe_return_intelligent_cache(self, frame, input1, stream_key, apply_post_processing,
                                              post_processing_config, stream_info, camera_info):
        try:
            if frame is None or not stream_key:
                return None
            action, data = self.intelligent_cache.should_use_cache(frame, stream_key, self.ssim_comparator)
            if action not in ("use_cache", "use_difference"):
                return None
            cached = self.intelligent_cache.get_cached_result(stream_key, data)
            if cached is None:
                return None
            if not apply_post_processing:
                return cached, None
            return await self._apply_post_processing(cached, input1, post_processing_config, stream_key,
                                                     stream_info, camera_info)
        except Exception:
            return None

    def _run_model_inference(self, input1, input2, extra_params, stream_key, stream_info, input_hash):
        if extra_params is not None and type(extra_params) is not dict:
            raise TypeError("extra_params must be dict or None")
        try:
            return self.model_pool.inference(input1=input1, input2=input2, extra_params=extra_params,
                                             stream_key=stream_key, stream_info=stream_info, input_hash=input_hash)
        except Exception as e:
            raise RuntimeError(f"Model inference failed: {e}") from e

    def _update_caches(self, frame, raw, stream_key, input_hash):
        try:
            if input_hash:
                self.memo_store.set_cached_result(input_hash, raw, stream_key)
            if frame is not None and stream_key:
                self.intelligent_cache.cache_frame_result(stream_key, frame, raw, input_hash)
        except Exception:
            pass

    async def _apply_post_processing(self, raw, input1, post_processing_config=None, stream_key=None,
                                     stream_info=None, camera_info=None):
        key = stream_key or "default_stream"
        try:
            config = self._parse(post_processing_config) or self.post_processing_config
            self.logger.debug("Post-processing config to use: %s for stream: %s", config, key)
            if config is None and self.custom_post_processing_fn is None:
                self.logger.debug("No post-processing configuration or custom function provided for stream: %s", key)
                return raw, None
            result = self.post_processor.process(raw, config, input1, stream_key=stream_key, stream_info=stream_info)
            if not result.is_success():
                self.logger.error("Post-processing failed for stream %s: %s", key, result.error_message)
                return raw, {"error": result.error_message, "error_type": result.error_type,
                             "status": "insight_rules_failed", "processing_time": result.processing_time,
                             "processed_data": raw, "stream_key": key}
            data = getattr(result, "data", None)
            agg = data.get("agg_summary", {}) if isinstance(data, dict) else {}
            return raw, {"status": "success", "processing_time": result.processing_time,
                         "usecase": result.usecase, "category": result.category, "summary": result.summary,
                         "insights": result.insights, "metrics": result.metrics,
                         "predictions": result.predictions, "agg_summary": agg, "stream_key": key}
        except Exception as e:
            self.logger.error("Post-processing failed for stream %s: %s", key, e, exc_info=e)
            return raw, {"error": str(e), "status": "insight_rules_failed", "processed_data": raw, "stream_key": key}


async def nothing(i):
    return None


async def drive(call, n):
    start = time.perf_counter()
    for i in range(n):
        await call(i)
    return time.perf_counter() - start


def best_us(native, python):
    """Best of ROUNDS for each road and for the floor, the rounds interleaved so all
    three see the same machine."""
    best = [float("inf")] * 3
    for _ in range(ROUNDS):
        for k, call in enumerate((native, python, nothing)):
            best[k] = min(best[k], asyncio.run(drive(call, N)))
    return [t / N * 1e6 for t in best]


def main():
    logging.basicConfig(level=logging.WARNING)
    tracker = ActionTracker({0: "person", 1: "car"})
    manager = ModelManager("bench", "rest", 0, "127.0.0.1", load_model=lambda t: object(), predict=predict)
    native = InferenceInterface(tracker, manager, post_processing_config=CONFIG)
    python = PyInferenceInterface(tracker, manager, post_processing_config=CONFIG)
    hashes = [f"h{i}" for i in range(N)]
    for road in (native, python):
        asyncio.run(road.inference(PAYLOAD, stream_key="cam", input_hash="hit"))

    def cases(road):
        return [
            ("no hash", lambda i: road.inference(PAYLOAD)),
            ("hash hit", lambda i: road.inference(PAYLOAD, stream_key="cam", input_hash="hit")),
            ("hash miss", lambda i: road.inference(PAYLOAD, stream_key="cam", input_hash=hashes[i])),
            ("post-processing on", lambda i: road.inference(PAYLOAD, None, None, True)),
        ]

    print(f"{'case':20} {'native us':>10} {'python us':>10} {'ratio':>7} {'floor us':>9} {'above floor':>12}")
    for (name, nat), (_, py) in zip(cases(native), cases(python)):
        t_native, t_python, floor = best_us(nat, py)
        above = (t_native - floor) / (t_python - floor)
        print(f"{name:20} {t_native:10.2f} {t_python:10.2f} {t_native / t_python:7.2f} {floor:9.2f} {above:12.2f}")


if __name__ == "__main__":
    main()
