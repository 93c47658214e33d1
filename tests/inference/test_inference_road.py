"""The inference road: construction, central cache, frame-similarity cache, model step,
cache update and the fixed failures, driven as the front ends drive it."""
import asyncio
import collections
import logging
from datetime import datetime, timezone

import numpy as np
import pytest

from inference_kit import LOGGER, FrameCache, Model, finish_without_suspending, make_interface, run
from taloma_inference.deploy.optimize.frame_delta import IntelligentFrameCache
from taloma_inference.deploy.optimize.frame_likeness import SSIMComparator
from taloma_inference.deploy.optimize.memo_store import CacheManager
from taloma_inference.deploy.server.inference.batch_gate import DynamicBatchManager
from taloma_inference.deploy.utils.insight_rules import PostProcessor

FRAME = np.zeros((4, 4, 3), dtype=np.uint8)


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


def test_construction_fields_and_defaults(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    before = datetime.now(timezone.utc)
    iface, _ = make_interface(max_batch_wait_time=1)
    assert iface.logger is logging.getLogger(LOGGER)
    assert (iface.batch_size, iface.dynamic_batching, iface.app_name) == (1, False, "")
    assert iface.max_batch_wait_time == 1.0 and type(iface.max_batch_wait_time) is float
    assert isinstance(iface.post_processor, PostProcessor)
    assert isinstance(iface.memo_store, CacheManager) and iface.memo_store.max_cache_size == 5
    assert isinstance(iface.intelligent_cache, IntelligentFrameCache)
    assert isinstance(iface.ssim_comparator, SSIMComparator) and iface.ssim_comparator.threshold == 0.95
    assert iface.index_to_category == {0: "person", 1: "car"}
    assert iface.target_categories == ["person", "car"]
    assert iface.post_processing_config is None and iface.custom_post_processing_fn is None
    assert iface.batch_gate is None
    assert before <= iface.latest_inference_time <= datetime.now(timezone.utc)
    assert iface.latest_inference_time.tzinfo is timezone.utc
    assert iface.get_latest_inference_time() == iface.latest_inference_time
    assert messages(caplog) == ["No post-processing config provided"]
    # Fields are plain attributes.
    iface.batch_size = 9
    assert iface.batch_size == 9


def test_construction_with_dynamic_batching_and_tracker_without_categories():
    iface, _ = make_interface(tracker_map={}, dynamic_batching=1, batch_size=3, max_batch_wait_time=0.25)
    assert iface.target_categories == [] and iface.index_to_category == {}
    gate = iface.batch_gate
    assert isinstance(gate, DynamicBatchManager)
    assert (gate.batch_size, gate.max_batch_wait_time, gate.model_pool) == (3, 0.25, iface.model_pool)
    assert iface.dynamic_batching == 1  # stored unchanged, read by truth value


@pytest.mark.parametrize("kwargs, error", [
    ({"app_name": None}, TypeError),
    ({"app_name": 5}, TypeError),
    ({"max_batch_wait_time": "soon"}, TypeError),  # text is not parsed
    ({"dynamic_batching": True, "batch_size": True}, TypeError),
    ({"dynamic_batching": True, "batch_size": 0}, ValueError),
    ({"max_batch_wait_time": float("nan")}, ValueError),
    ({"max_batch_wait_time": float("inf")}, ValueError),
    ({"max_batch_wait_time": 10**400}, ValueError),
])
def test_construction_refusals(kwargs, error):
    with pytest.raises(error):
        make_interface(**kwargs)


@pytest.mark.parametrize("value, error", [
    (float("nan"), "max_batch_wait_time must be a finite number"),
    (float("-inf"), "max_batch_wait_time must be a finite number"),
    (10**400, "max_batch_wait_time must be a finite number"),
    ("soon", "max_batch_wait_time must be a number convertible to float, not str"),
])
def test_wait_attribute_refuses_waits_that_never_end(value, error):
    iface, _ = make_interface(max_batch_wait_time=0.5)
    with pytest.raises((ValueError, TypeError), match=error):
        iface.max_batch_wait_time = value
    assert iface.max_batch_wait_time == 0.5
    iface.max_batch_wait_time = 2
    assert iface.max_batch_wait_time == 2.0 and type(iface.max_batch_wait_time) is float


def test_batch_gate_attribute_refuses_batch_size_zero():
    iface, _ = make_interface(dynamic_batching=True, batch_size=2)
    with pytest.raises(ValueError, match="batch_size must be at least 1"):
        iface.batch_gate.batch_size = 0
    assert iface.batch_gate.batch_size == 2


def test_construction_fails_with_the_tracker():
    class Tracker:
        def get_index_to_category(self):
            raise KeyError("no categories")

    from taloma_inference.deploy.server.inference.predict_core import InferenceInterface
    with pytest.raises(KeyError):
        InferenceInterface(Tracker(), None)


def test_timestamp_text():
    iface, _ = make_interface()
    text = iface._get_high_precision_timestamp()
    parsed = datetime.strptime(text, "%Y-%m-%d-%H:%M:%S.%f UTC").replace(tzinfo=timezone.utc)
    assert abs((datetime.now(timezone.utc) - parsed).total_seconds()) < 5


# name, stored in the central cache, frame cache, call arguments, expected source of the
# answer ("model", "central", "frame"), frame cache asked, frame cache fed
ROAD = [
    ("no hash, no key", None, FrameCache(), {}, "model", False, False),
    ("empty hash with key", None, FrameCache(), {"input_hash": "", "stream_key": "s"}, "model", True, True),
    ("hash miss", None, FrameCache(), {"input_hash": "h", "stream_key": "s"}, "model", True, True),
    ("hash hit", "h", FrameCache("use_cache", {"old": 1}), {"input_hash": "h", "stream_key": "s"}, "central",
     False, False),
    ("hit without key uses the default stream", "h", FrameCache(), {"input_hash": "h"}, "central", False, False),
    ("frame cache use_cache", None, FrameCache("use_cache", {"seen": 1}), {"stream_key": "s"}, "frame", True, False),
    ("frame cache use_difference", None, FrameCache("use_difference", {"seen": 2}), {"stream_key": "s"}, "frame",
     True, False),
    ("frame cache other action", None, FrameCache("use_partial", {"seen": 3}), {"stream_key": "s"}, "model",
     True, True),
    ("frame cache hit holding nothing", None, FrameCache("use_cache", None), {"stream_key": "s"}, "model", True,
     True),
    ("frame cache raising", None, FrameCache(fail=True), {"stream_key": "s"}, "model", True, True),
    ("frame cache never asked without key", None, FrameCache("use_cache", {"x": 1}), {"input_hash": "h2"},
     "model", False, False),
]


@pytest.mark.parametrize("name, stored_hash, frames, kwargs, source, asked, fed", ROAD, ids=[r[0] for r in ROAD])
def test_road(name, stored_hash, frames, kwargs, source, asked, fed):
    iface, model = make_interface()
    iface.intelligent_cache = frames
    stored = {"stored": True}
    if stored_hash:
        iface.memo_store.set_cached_result(stored_hash, stored, kwargs.get("stream_key"))
    result, post = finish_without_suspending(iface.inference(FRAME, **kwargs))
    assert post is None
    expected = {"central": stored, "frame": frames.stored}.get(source)
    if expected is not None:
        assert result is expected and model.calls == []
    else:
        assert result["n"] == 1 and len(model.calls) == 1 and model.calls[0][0] is FRAME
    assert bool(frames.asked) == asked
    if asked:
        frame, key, comparator = frames.asked[0]
        assert frame is FRAME and key == "s" and comparator is iface.ssim_comparator
    assert frames.fed == ([("s", FRAME, result, kwargs.get("input_hash"))] if fed else [])
    h = kwargs.get("input_hash")
    if source == "model" and h:
        assert iface.memo_store.get_cached_result(h, kwargs.get("stream_key")) is result
    if source == "frame":
        assert frames.fetched == [("s", {"slot": 1})]
        assert iface.memo_store.cache == {}


def test_repeated_hash_is_answered_from_the_cache_with_the_same_object():
    iface, model = make_interface()
    first, _ = run(iface.inference(b"frame", stream_key="cam", input_hash="abc"))
    second, _ = run(iface.inference(b"other", stream_key="cam", input_hash="abc"))
    third, _ = run(iface.inference(b"frame", stream_key="other-cam", input_hash="abc"))
    assert second is first and third is not first and len(model.calls) == 2


def test_road_log_lines(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    iface, _ = make_interface()
    iface.intelligent_cache = FrameCache()
    caplog.clear()
    run(iface.inference(b"x", input_hash=""))
    run(iface.inference(b"x", stream_key="s", input_hash="h"))
    run(iface.inference(b"x", stream_key="s", input_hash="h"))
    assert messages(caplog) == [
        "No input_hash stream_key=None -> checking intelligent cache",
        "Model inference executed stream_key=None no_hash",
        "Central cache miss stream_key=s hash=h -> checking intelligent cache",
        "Model inference executed stream_key=s hash=h",
        "Central cache hit stream_key=s hash=h",
    ]


class Unpaired(dict):
    pass


@pytest.mark.parametrize("kwargs, name", [
    ({"stream_key": 1}, "stream_key"),
    ({"stream_key": b"s"}, "stream_key"),
    ({"input_hash": 3.5}, "input_hash"),
    ({"stream_info": []}, "stream_info"),
    ({"stream_info": collections.OrderedDict()}, "stream_info"),
    ({"camera_info": "cam"}, "camera_info"),
    ({"camera_info": Unpaired()}, "camera_info"),
])
def test_wrong_kinds_refused_at_the_call(kwargs, name):
    iface, model = make_interface()
    before = iface.latest_inference_time
    with pytest.raises(TypeError, match=name):
        iface.inference(b"x", **kwargs)
    assert iface.latest_inference_time is before and model.calls == []


@pytest.mark.parametrize("kwargs, message", [
    ({"apply_post_processing": True, "apply_insight_rules": True}, "apply_post_processing"),
    ({"post_processing_config": {}, "insight_rules_config": None}, "post_processing_config"),
    ({"unknown": 1}, "unexpected keyword argument 'unknown'"),
    ({"input1": b"y"}, "multiple values for argument 'input1'"),
])
def test_argument_spelling_errors(kwargs, message):
    iface, _ = make_interface()
    with pytest.raises(TypeError, match=message):
        iface.inference(b"x", **kwargs)


def test_insight_rules_spelling_reaches_post_processing():
    iface, _ = make_interface()
    result, post = run(iface.inference(b"x", apply_insight_rules=True,
                                       insight_rules_config={"usecase": "people_counting"}))
    assert post["status"] == "success" and post["summary"] == "1 person"
    positional = run(iface.inference(b"x", None, None, True, {"usecase": "people_counting"}))
    assert positional[1]["summary"] == "1 person"


@pytest.mark.parametrize("model, args, kwargs, error, text, cause", [
    (Model(fail=ValueError("bad input")), (b"x",), {"input_hash": "h", "stream_key": "s"}, RuntimeError,
     "Model inference failed", None),
    (Model(), (None,), {"input_hash": "h"}, RuntimeError, "Model inference failed: Input data cannot be None",
     ValueError),
    (Model(), (b"x", None, ["not", "a", "map"]), {"input_hash": "h"}, TypeError, "extra_params", None),
])
def test_model_step_failures(model, args, kwargs, error, text, cause):
    iface, model = make_interface(model)
    frames = iface.intelligent_cache = FrameCache()
    iface.latest_inference_time = stamp = datetime(2000, 1, 1, tzinfo=timezone.utc)
    with pytest.raises(error) as failed:
        run(iface.inference(*args, **kwargs))
    assert str(failed.value) == text if error is RuntimeError else text in str(failed.value)
    assert type(failed.value.__cause__) is cause if cause else True
    assert iface.latest_inference_time > stamp
    assert iface.memo_store.cache == {} and frames.fed == []
    # Nothing was cached, so the same hash reaches the model again.
    with pytest.raises(error):
        run(iface.inference(*args, **kwargs))


def test_non_map_result_is_not_cached_anywhere():
    iface, model = make_interface()
    model.predict = None
    iface.model_pool.predict = iface.model_pool._create_prediction_wrapper(lambda model, input1: None)
    frames = iface.intelligent_cache = FrameCache()
    result, _ = run(iface.inference(FRAME, stream_key="s", input_hash="h"))
    assert result is None and iface.memo_store.cache == {} and frames.fed == []


def test_latest_inference_time_moves_on_every_kind_of_call():
    iface, _ = make_interface()
    iface.memo_store.set_cached_result("h", {"v": 1}, "s")
    stamps = []
    for call in (lambda: iface.inference(b"x", stream_key="s", input_hash="h"),
                 lambda: iface.inference(None)):
        iface.latest_inference_time = datetime(2000, 1, 1, tzinfo=timezone.utc)
        try:
            run(call())
        except RuntimeError:
            pass
        stamps.append(iface.get_latest_inference_time())
    assert all(s.year > 2000 for s in stamps)


def test_batching_flag_is_read_on_every_call():
    iface, model = make_interface(dynamic_batching=True, max_batch_wait_time=0.0)
    iface.memo_store.set_cached_result("h", {"cached": 1}, None)
    # With batching on, even a cached hash goes to the batch manager.
    result, _ = run(iface.inference(b"x", input_hash="h"))
    assert result["input"] == b"x" and len(model.batches) == 1
    iface.dynamic_batching = False
    assert run(iface.inference(b"x", input_hash="h"))[0] == {"cached": 1}
    plain, model2 = make_interface()
    plain.dynamic_batching = True  # no batch manager exists: the direct road
    assert finish_without_suspending(plain.inference(b"x"))[0]["n"] == 1 and model2.batches == []


def test_run_model_inference_checks_and_answers_the_pair():
    iface, model = make_interface()
    assert iface._run_model_inference(b"x", None, None, "s", None, None) == (
        {"predictions": model.predict(None, b"x")["predictions"], "n": 1}, True)
    for args, name in [((b"x", None, [], None, None, None), "extra_params"),
                       ((b"x", None, None, 1, None, None), "stream_key"),
                       ((b"x", None, None, None, "info", None), "stream_info"),
                       ((b"x", None, None, None, None, 1), "input_hash")]:
        with pytest.raises(TypeError, match=name):
            iface._run_model_inference(*args)


@pytest.mark.parametrize("name", [
    "logger", "batch_size", "dynamic_batching", "model_pool", "job_tracker", "post_processor", "app_name",
    "memo_store", "intelligent_cache", "ssim_comparator", "index_to_category", "target_categories",
    "post_processing_config", "custom_post_processing_fn", "batch_gate",
])
def test_fields_hold_none_like_attributes(name):
    iface, _ = make_interface()
    setattr(iface, name, None)
    assert getattr(iface, name) is None
