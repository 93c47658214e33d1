"""Construction, the frame cache and the per-message decision."""
import asyncio
import base64
import logging

import numpy as np
import pytest

from runner_kit import FakeInterface, Stream, jpeg, lines, make_worker, noise, scene
from taloma_inference.deploy.server.stream.frame_runner import InferenceWorker

LOGGER = "taloma_inference.deploy.server.stream.frame_runner"



def test_construction_fields_and_defaults(caplog):
    q_in, q_out, iface = asyncio.Queue(), asyncio.Queue(), FakeInterface()
    w = InferenceWorker("inference_1_ab", iface, q_in, q_out, 5, False, 1, 7)
    assert (w.worker_id, w.predict_core, w.input_queue, w.output_queue) == ("inference_1_ab", iface, q_in, q_out)
    assert w.process_timeout == 5.0 and isinstance(w.process_timeout, float)
    assert w.video_buffer_manager is None and w.enable_video_buffering is False
    assert w.ssim_comparator.threshold == 1.0 and w.memo_store.max_cache_size == 7
    assert w.frame_cache == {} and w._processing_task is None and not w._stop_event.is_set()
    assert (w.is_running, w.is_active, w.last_inference_time) == (False, True, None)
    assert w.logger.name == LOGGER + ".inference_1_ab"
    assert lines(caplog, "INFO") == ["Initialized InferenceWorker: inference_1_ab (video_buffering=False, ssim_threshold=1.0)"]
    for i in range(9):
        w.memo_store.set_cached_result("h%d" % i, {"model_result": i}, "k")
    assert w.memo_store.get_cached_result("h1", "k") is None and w.memo_store.get_cached_result("h8", "k")
    d = make_worker(FakeInterface())
    assert (d.process_timeout, d.memo_store.max_cache_size, d.ssim_comparator.threshold) == (30.0, 100, 0.95)
    assert d.video_buffer_manager is not None and d.txh is not make_worker(FakeInterface()).txh


@pytest.mark.parametrize("kwargs, name", [
    ({"worker_id": None}, "worker_id"),
    ({"worker_id": type("S", (str,), {})("x")}, "worker_id"),
    ({"cache_size": True}, "cache_size"),
    ({"cache_size": 100.0}, "cache_size"),
    ({"cache_size": None}, "cache_size"),
    ({"process_timeout": "5"}, "process_timeout"),
    ({"process_timeout": None}, "process_timeout"),
    ({"ssim_threshold": object()}, None),
    ({"unknown": 1}, None),
])
def test_construction_refusals(kwargs, name):
    args = dict(worker_id="w", predict_core=None, input_queue=None, output_queue=None)
    args.update(kwargs)
    with pytest.raises(TypeError) as err:
        InferenceWorker(**args)
    if name:
        assert name in str(err.value)


def test_method_arguments_are_checked_at_the_call():
    w = make_worker(FakeInterface())
    calls = [lambda: w._update_frame_cache([]), lambda: w._should_process_immediately(None),
             lambda: w._handle_cached_result({}, None), lambda: w._process_video_chunk({}, "m"),
             lambda: w._create_result_message({}, 1, [1]), lambda: w._is_similar_to_cached_frame(1),
             lambda: w._process_single_inference_with_caching(type("D", (dict,), {})())]
    for call in calls:
        with pytest.raises(TypeError):
            call()


def cache_update(message, worker=None):
    async def go():
        w = worker or make_worker(FakeInterface())
        await w._update_frame_cache(message)
        return w
    return asyncio.run(go())


FRAME = scene(1)
JPEG = jpeg(FRAME)


@pytest.mark.parametrize("message, key", [
    ({"message_key": "k", "input_content": JPEG}, "k"),
    ({"input_content": JPEG}, "default"),
    ({"message_key": None, "input_content": JPEG}, None),
    ({"message_key": "k", "input_content": base64.b64encode(JPEG).decode()}, "k"),
    ({"message_key": "k", "input_content": b""}, "-"),
    ({"message_key": "k"}, "-"),
    ({"message_key": "k", "input_content": b"no image"}, "-"),
])
def test_frame_cache_update(caplog, message, key):
    w = cache_update(message)
    if key == "-":
        assert w.frame_cache == {} and lines(caplog, "DEBUG") == []
    else:
        assert list(w.frame_cache) == [key] and w.frame_cache[key].shape == (96, 128, 3)
        assert lines(caplog, "DEBUG") == ["Updated frame cache for key=%s shape=(96, 128, 3)" % key]


def test_frame_cache_update_with_bad_base64_keeps_the_old_frame(caplog):
    w = make_worker(FakeInterface())
    w.frame_cache["k"] = old = np.zeros((2, 2, 3), np.uint8)
    cache_update({"message_key": "k", "input_content": "abcde"}, w)
    assert w.frame_cache["k"] is old
    assert lines(caplog, "ERROR")[0].startswith("Error updating frame cache for stream k: ")


def decide(worker, message):
    async def go():
        return await worker._should_process_immediately(message)
    return asyncio.run(go())


def worker_with_reference(buffering=True):
    w = make_worker(FakeInterface(), enable_video_buffering=buffering)
    s = Stream()
    first = s.message(scene(1))
    asyncio.run(w._update_frame_cache(first))
    return w, s, first


OTHER = jpeg(noise(3))
ENTRY = {"model_result": {"r": 1}, "timestamp": "t"}


@pytest.mark.parametrize("name, make, stored, buffering, expected, hits", [
    ("skip with its reference cached", lambda s, f: dict(f, transmission_strategy="skip", input_content=b"",
                                                          stream_info={"reference_input_hash": f["input_hash"]}),
     True, True, ("cached", ENTRY), 1),
    ("skip without", lambda s, f: dict(f, transmission_strategy="skip", input_content=b"",
                                       stream_info={"reference_input_hash": "zz"}), True, True, ("similar", None), 0),
    ("difference on a segment stream", lambda s, f: dict(f, transmission_strategy="difference",
                                                        input_stream={"stream_unit": "segment"}),
     False, True, ("process_difference", None), 0),
    ("full with its hash cached", lambda s, f: dict(f, input_content=OTHER), True, True, ("cached", ENTRY), 1),
    ("full similar to the stream's frame", lambda s, f: dict(f, input_hash=None), False, True, ("similar", None), 0),
    ("similar, given as Base64 text", lambda s, f: dict(f, input_hash="", transmission_strategy="full",
                                                         input_content=base64.b64encode(f["input_content"]).decode()),
     False, True, ("similar", None), 0),
    ("first frame of a stream", lambda s, f: dict(f, message_key="new"), True, True, ("process", None), 0),
    ("segment frame", lambda s, f: dict(f, message_key="new", input_stream={"stream_unit": "segment"}),
     False, True, ("buffer", None), 0),
    ("similar segment frame the handler cannot read", lambda s, f: dict(
        f, input_hash=None, input_stream={"stream_unit": "segment"},
        input_content=base64.b64encode(f["input_content"]).decode()), False, True, ("similar", None), 0),
    ("segment frame the handler found similar", lambda s, f: dict(f, input_hash=None,
                                                                  input_stream={"stream_unit": "segment"}),
     False, True, ("buffer", None), 0),
    ("segment without buffering", lambda s, f: dict(f, message_key="new", input_stream={"stream_unit": "segment"}),
     False, False, ("process", None), 0),
    ("no payload", lambda s, f: {k: v for k, v in dict(f, message_key="new").items() if k != "input_stream"},
     False, True, ("process", None), 0),
])
def test_decision_table(name, make, stored, buffering, expected, hits):
    w, s, first = worker_with_reference(buffering)
    if stored:
        w.memo_store.set_cached_result(first["input_hash"], ENTRY, "cam")
    assert decide(w, make(s, first)) == expected, name
    assert w.cache_hits == hits


@pytest.mark.parametrize("change, error", [
    (dict(input_hash=5, input_content=OTHER), TypeError),
    (dict(stream_info=None, message_key="new", input_stream={"stream_unit": "segment"}, input_hash=None),
     AttributeError),
    (dict(stream_info=None, transmission_strategy=""), AttributeError),
])
def test_decision_failures_propagate(change, error):
    w, s, first = worker_with_reference()
    with pytest.raises(error):
        decide(w, dict(first, **change))


def test_similarity_test_lines(caplog):
    w, s, first = worker_with_reference()

    class Broken:
        def compare(self, a, b, key):
            raise ValueError("comparator broke")
    assert asyncio.run(w._is_similar_to_cached_frame(first)) is True
    assert lines(caplog, "DEBUG")[-1] == "SSIM similarity for stream cam: 1.000, similar: True"
    w.ssim_comparator = Broken()
    assert asyncio.run(w._is_similar_to_cached_frame(first)) is False
    assert lines(caplog, "ERROR") == ["Error checking frame similarity for stream cam: comparator broke"]
    text = base64.b64encode(first["input_content"]).decode()
    assert decide(w, dict(first, input_hash=None, input_content=text)) == ("process", None)


def test_buffering_test_line(caplog):
    w = make_worker(FakeInterface())
    msg = {"input_content": b"x", "input_stream": {"stream_unit": None}, "stream_info": {"input_settings": {}}}
    assert asyncio.run(w._should_buffer_message(msg)) is True
    assert lines(caplog, "DEBUG") == ["Buffering eligible key=None fps=0"]
    assert asyncio.run(w._should_buffer_message(dict(msg, transmission_strategy="skip"))) is False


def test_fields_are_plain_attributes():
    w = make_worker(FakeInterface())
    w.video_buffer_manager = None
    w.predict_core = None
    w.last_inference_time = None
    w.messages_processed = 3
    assert (w.video_buffer_manager, w.predict_core, w.last_inference_time, w.messages_processed) == (None, None, None, 3)
    assert asyncio.run(w._should_buffer_message({"input_content": b"x", "input_stream": {"stream_unit": "s"}})) is False
