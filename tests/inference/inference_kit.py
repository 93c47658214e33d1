"""Shared doubles and helpers of the inference interface tests."""
import asyncio

import pytest

from taloma.job_tracker import ActionTracker
from taloma_inference.deploy.server.inference.model_pool import ModelManager
from taloma_inference.deploy.server.inference.predict_core import InferenceInterface

LOGGER = "taloma_inference.deploy.server.inference.predict_core"
CATEGORIES = {0: "person", 1: "car"}


class Model:
    """User callables that record what reaches them; results are fresh maps."""

    def __init__(self, fail=None, batch_answer=None):
        self.calls = []
        self.batches = []
        self.fail = fail
        self.batch_answer = batch_answer

    def predict(self, model, input1, stream_key=None):
        self.calls.append((input1, stream_key))
        if self.fail:
            raise self.fail
        return {"predictions": [{"category": "person", "confidence": 0.9},
                                {"category": "car", "confidence": 0.3}], "n": len(self.calls)}

    def batch_predict(self, model, input1, input2=None, threshold=None):
        self.batches.append({"input1": list(input1), "input2": input2, "threshold": threshold})
        if self.batch_answer is not None:
            return self.batch_answer(input1)
        return [{"predictions": [{"category": "person", "confidence": 0.8}], "input": x} for x in input1]


class FrameCache:
    """Frame-similarity cache double: answers what it is told and records every call."""

    def __init__(self, action="process", stored=None, fail=False):
        self.action, self.stored, self.fail = action, stored, fail
        self.asked, self.fetched, self.fed = [], [], []

    def should_use_cache(self, frame, stream_key, comparator):
        self.asked.append((frame, stream_key, comparator))
        if self.fail:
            raise RuntimeError("frame cache broke")
        return self.action, {"slot": 1}

    def get_cached_result(self, stream_key, data):
        self.fetched.append((stream_key, data))
        return self.stored

    def cache_frame_result(self, stream_key, frame, result, input_hash):
        self.fed.append((stream_key, frame, result, input_hash))


def make_interface(model=None, tracker_map=CATEGORIES, **kwargs):
    model = model or Model()
    manager = ModelManager("m", "rest", 0, "127.0.0.1", load_model=lambda tracker: "instance",
                           predict=model.predict, batch_predict=model.batch_predict)
    iface = InferenceInterface(ActionTracker(tracker_map), manager, **kwargs)
    return iface, model


def run(coro):
    return asyncio.run(coro)


def finish_without_suspending(coro):
    """The value of a coroutine that must finish on its first step."""
    with pytest.raises(StopIteration) as done:
        coro.send(None)
    return done.value.value
