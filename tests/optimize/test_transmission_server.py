import base64
import binascii
import datetime
import hashlib
import logging
import random

import cv2
import numpy as np
import pytest

from optimize_frames import jpeg, make_scene
from taloma_inference.deploy.optimize.memo_store import CacheManager
from taloma_inference.deploy.optimize.transmission import ServerTransmissionHandler

LOGGER = "taloma_inference.deploy.optimize.transmission"
MESSAGE_KEYS = ["message_key", "input_content", "input_stream", "stream_info", "camera_info", "input_hash",
                "timestamp", "consumer_worker_id", "transmission_strategy", "similarity_score"]
SETTINGS = {"start_frame": 3, "end_frame": 4, "stream_unit": "frame", "input_order": 9, "original_fps": 25.0,
            "stream_info": {"stream_time": "2024-01-01 00:00:00"}}


@pytest.fixture(scope="module")
def handler():
    return ServerTransmissionHandler()


@pytest.mark.parametrize("payload, info_tail", [
    ({"content": "YWJj", "transmission_strategy": "full", "similarity_score": 0.5, "reference_input_hash": "r"},
     {"transmission_strategy": "full", "similarity_score": 0.5}),
    ({"content": "YWJj"}, {"transmission_strategy": "full", "similarity_score": 0.0}),
    ({"content": "YWJj", "transmission_strategy": "Full"}, {"transmission_strategy": "Full", "similarity_score": 0.0}),
    ({"transmission_strategy": "skip", "skip_reason": "high_similarity", "reference_input_hash": "r1"},
     {"transmission_strategy": "skip", "similarity_score": 0.0, "skip_reason": "high_similarity",
      "reference_input_hash": "r1"}),
    ({"transmission_strategy": "skip", "content": "!!not base64", "reference_input_hash": ""},
     {"transmission_strategy": "skip", "similarity_score": 0.0, "skip_reason": "unknown"}),
    ({"content": "YWJj", "transmission_strategy": "difference", "similarity_score": 0.9,
      "difference_metadata": {"has_changes": True}, "reference_input_hash": "r2"},
     {"transmission_strategy": "difference", "similarity_score": 0.9, "difference_metadata": {"has_changes": True},
      "reference_input_hash": "r2"}),
    ({"content": "YWJj", "transmission_strategy": "difference"},
     {"transmission_strategy": "difference", "similarity_score": 0.0, "difference_metadata": {}}),
])
def test_message_record_per_strategy(handler, payload, info_tail):
    payload = dict(payload, input_hash="ih", camera_info={"cam": 1}, extra="carried", **SETTINGS)
    value = {"input_stream": payload, "ignored": 1}
    before = datetime.datetime.now(datetime.timezone.utc)
    msg = handler.process_input_message(raw_message_value=value, message_key="k", consumer_worker_id="c_0")
    assert list(msg) == MESSAGE_KEYS
    assert msg["input_stream"] is payload and "extra" in payload and len(payload) == len(dict(payload))
    info = msg["stream_info"]
    assert list(info) == ["input_settings", *info_tail]
    assert info == {"input_settings": {"start_frame": 3, "end_frame": 4, "stream_unit": "frame", "input_order": 9,
                                       "original_fps": 25.0, "stream_time": "2024-01-01 00:00:00"}, **info_tail}
    skip = payload.get("transmission_strategy") == "skip"
    assert msg["input_content"] == (b"" if skip else b"abc")
    assert (msg["message_key"], msg["camera_info"], msg["input_hash"], msg["consumer_worker_id"]) == \
        ("k", {"cam": 1}, "ih", "c_0")
    assert msg["transmission_strategy"] == info_tail["transmission_strategy"]
    assert msg["similarity_score"] == info_tail["similarity_score"]
    assert msg["timestamp"].tzinfo is not None and before <= msg["timestamp"]


def test_missing_settings_are_nulls_and_null_key_stays(handler):
    msg = handler.process_input_message({"input_stream": {"content": "YWJj"}}, None, "c")
    assert msg["message_key"] is None and msg["input_hash"] is None and msg["camera_info"] is None
    assert msg["stream_info"]["input_settings"] == {"start_frame": None, "end_frame": None, "stream_unit": None,
                                                    "input_order": None, "original_fps": None, "stream_time": ""}


def _python_decode(text):
    try:
        return base64.b64decode(text)
    except (binascii.Error, ValueError, TypeError) as e:
        return f"error: {e}"


@pytest.mark.parametrize("content", [
    "YWJj\nZGVm\r\n", "Y W J j", "YW-Jj_ZA==", "YWJjZA==trailing!", "YWJjZA=\n=", "YWJjZ", "YWJjZA", "YWJjZA=",
    "=YWJj", "YW=Jj", "YWJjZ===", "Y", "!!!!", b"YWJj\nZGVm", bytearray(b"YWJjZA=="), memoryview(b"YWJj"),
    "YWJj\u00e9", 12345, ["YWJj"],
])
@pytest.mark.parametrize("strategy, prefix", [
    ("full", "Failed to decode base64 full frame data: "),
    ("difference", "Failed to decode base64 difference data: "),
])
def test_base64_is_decoded_as_pythons_lenient_decoder(handler, content, strategy, prefix):
    expected = _python_decode(content)
    value = {"input_stream": {"content": content, "transmission_strategy": strategy}}
    if isinstance(expected, bytes):
        assert handler.process_input_message(value, "k", "c")["input_content"] == expected
    else:
        with pytest.raises(ValueError) as err:
            handler.process_input_message(value, "k", "c")
        assert str(err.value) == prefix + expected[len("error: "):]


def test_base64_agrees_with_python_on_random_text(handler):
    rng = random.Random(7)
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/" * 3 + "==\n -_.\t"
    for _ in range(3000):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 40))) or "A"
        expected = _python_decode(text)
        value = {"input_stream": {"content": text}}
        if isinstance(expected, bytes):
            got = handler.process_input_message(value, "k", "c")["input_content"]
        else:
            with pytest.raises(ValueError) as err:
                handler.process_input_message(value, "k", "c")
            got = "error: " + str(err.value)[len("Failed to decode base64 full frame data: "):]
        assert got == expected, text


def test_large_payload_round_trips(handler):
    raw = np.random.default_rng(1).integers(0, 256, 500_000, dtype=np.uint8).tobytes()
    text = base64.encodebytes(raw).decode()  # with line breaks every 76 characters
    msg = handler.process_input_message({"input_stream": {"content": text}}, "k", "c")
    assert msg["input_content"] == raw


@pytest.mark.parametrize("value, error", [
    ({}, "Missing 'content' field for full-frame transmission"),
    ({"input_stream": None}, "Invalid message: 'input_stream' missing or not a dict"),
    ({"input_stream": "text"}, "Invalid message: 'input_stream' missing or not a dict"),
    ({"input_stream": []}, "Invalid message: 'input_stream' missing or not a dict"),
    ({"input_stream": {"transmission_strategy": "difference"}}, "Missing 'content' for difference transmission"),
    ({"input_stream": {"transmission_strategy": "difference", "content": ""}},
     "Missing 'content' for difference transmission"),
    ({"input_stream": {"transmission_strategy": None, "content": None}},
     "Missing 'content' field for full-frame transmission"),
    ({"input_stream": {"transmission_strategy": "Skip"}}, "Missing 'content' field for full-frame transmission"),
])
def test_value_errors(handler, value, error):
    with pytest.raises(ValueError) as err:
        handler.process_input_message(value, "k", "c")
    assert str(err.value) == error


@pytest.mark.parametrize("args, name", [
    ((None, "k", "c"), "raw_message_value"),
    (([], "k", "c"), "raw_message_value"),
    (({}, 5, "c"), "message_key"),
    (({}, "k", None), "consumer_worker_id"),
])
def test_argument_kinds(handler, args, name):
    with pytest.raises(TypeError, match=name):
        handler.process_input_message(*args)


def test_stream_info_that_is_not_a_map_fails(handler):
    with pytest.raises(Exception):
        handler.process_input_message({"input_stream": {"content": "YWJj", "stream_info": None}}, "k", "c")


def test_threshold_kinds():
    assert ServerTransmissionHandler(1).ssim_comparator.threshold == 1.0
    assert ServerTransmissionHandler(ssim_threshold=0.5).ssim_comparator.threshold == 0.5
    with pytest.raises(TypeError):
        ServerTransmissionHandler("0.9")


# ---- decision -------------------------------------------------------------------

class Comparator:
    def __init__(self, verdict):
        self.verdict = verdict
        self.calls = []

    def compare(self, reference, current, key):
        self.calls.append(key)
        if self.verdict is ValueError:
            raise ValueError("comparator broke")
        return self.verdict, 0.5


FRAME = make_scene(1)
FRAME_JPEG = jpeg(FRAME)


def msg(strategy="full", key="k", content=FRAME_JPEG, input_hash=None, info=None, **extra):
    m = {"message_key": key, "input_content": content, "transmission_strategy": strategy, "input_hash": input_hash,
         "stream_info": {"transmission_strategy": strategy, **(info or {})}, **extra}
    return m


@pytest.mark.parametrize("message, cached, verdict, expected, line", [
    (msg("skip", info={"reference_input_hash": "ref"}), {"ref": {"r": 1}}, True, ("cached", {"r": 1}),
     "decide_action key=k strat=skip -> cached_hit ref_hash=ref"),
    (msg("skip", info={"reference_input_hash": "ref"}), {"ref": {}}, True, ("cached", {}),
     "decide_action key=k strat=skip -> cached_hit ref_hash=ref"),
    (msg("skip", input_hash="own"), {"own": {"o": 1}}, True, ("cached", {"o": 1}),
     "decide_action key=k strat=skip -> cached_hit ref_hash=own"),
    (msg("skip", info={"reference_input_hash": "ref"}), {"other": {}}, True, ("similar", None),
     "decide_action key=k strat=skip -> no_cache -> similar"),
    (msg("skip"), {}, True, ("similar", None), "decide_action key=k strat=skip -> no_cache -> similar"),
    (dict(msg("skip", info={"reference_input_hash": "ref"}), transmission_strategy=""), {"ref": {"r": 2}}, False,
     ("cached", {"r": 2}), "decide_action key=k strat=skip -> cached_hit ref_hash=ref"),
    (msg("difference", key="nocache"), {}, True, ("process_difference", None),
     "decide_action key=nocache strat=difference -> reconstruct"),
    (msg("full"), {}, True, ("similar", None), "decide_action key=k strat=full -> similar_by_ssim"),
    (msg("Full"), {}, True, ("similar", None), "decide_action key=k strat=full -> similar_by_ssim"),
    (msg("Full"), {}, False, ("process", None), "decide_action key=k strat=Full -> process"),
    (msg("full", key="unknown"), {}, True, ("process", None), "decide_action key=unknown strat=full -> process"),
    (msg("full", content=b"not an image"), {}, True, ("process", None), "decide_action key=k strat=full -> process"),
    (msg("full", content=b""), {}, True, ("process", None), "decide_action key=k strat=full -> process"),
    (msg("full", key=None), {}, True, ("process", None), "decide_action key=None strat=full -> process"),
    ({"message_key": "k", "input_content": FRAME_JPEG}, {}, True, ("similar", None),
     "decide_action key=k strat=full -> similar_by_ssim"),
    (msg("full"), {}, ValueError, ("process", None), "decide_action key=k strat=full -> process"),
])
def test_decide_action_roads(caplog, message, cached, verdict, expected, line):
    handler = ServerTransmissionHandler()
    handler.ssim_comparator = Comparator(verdict)
    store = CacheManager()
    for h, v in cached.items():
        store.set_cached_result(h, v, "k")
    frame_cache = {"k": FRAME, "nocache-other": FRAME}
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        action, value = handler.decide_action(message, store, frame_cache)
    assert (action, value) == expected
    if cached and action == "cached":
        assert value is store.get_cached_result(next(h for h in cached if value is cached[h]), "k")
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [line]
    assert list(frame_cache) == ["k", "nocache-other"]


def test_skip_reaches_the_store_with_the_message_key():
    class Store:
        def __init__(self):
            self.calls = []

        def get_cached_result(self, h, key):
            self.calls.append((h, key))
            return None

    handler = ServerTransmissionHandler()
    store = Store()
    handler.decide_action({"input_hash": "h", "transmission_strategy": "skip"}, store, {})
    handler.decide_action({"message_key": None, "input_hash": "h", "transmission_strategy": "skip"}, store, {})
    handler.decide_action({"transmission_strategy": "skip"}, store, {})  # nothing to look up
    assert store.calls == [("h", "default"), ("h", None)]


def test_similarity_check_with_the_real_comparator():
    handler = ServerTransmissionHandler()
    same = {"message_key": "k", "input_content": jpeg(FRAME, 95)}
    other = {"message_key": "k", "input_content": jpeg(make_scene(4))}
    cache = {"k": cv2.imdecode(np.frombuffer(FRAME_JPEG, np.uint8), cv2.IMREAD_COLOR)}
    assert handler._is_similar_to_cached_frame(same, cache)
    assert not handler._is_similar_to_cached_frame(other, cache)
    assert handler._is_similar_to_cached_frame({"message_key": "k", "input_content": "text"}, cache) is False
    with pytest.raises(TypeError):
        handler._is_similar_to_cached_frame(same, None)


@pytest.mark.parametrize("message, frame_cache", [([], {}), ({}, None), (None, {})])
def test_decide_action_argument_kinds(message, frame_cache):
    with pytest.raises(TypeError):
        ServerTransmissionHandler().decide_action(message, CacheManager(), frame_cache)


# ---- rebuild ----------------------------------------------------------------------

def diff_message(reference, current, key="k", info=None):
    proc = ServerTransmissionHandler().diff_processor
    data, meta = proc.calculate_frame_difference(reference, current)
    payload = base64.b64decode(proc.encode_frame_difference(data, meta, compression_quality=95))
    return {"message_key": key, "input_content": payload, "transmission_strategy": "difference",
            "stream_info": {"transmission_strategy": "difference", "difference_metadata": meta, **(info or {})}}


def test_reconstruct_rebuilds_against_the_cache_and_replaces_the_reference():
    handler = ServerTransmissionHandler()
    reference, current = make_scene(1), make_scene(1, shift=20)
    cache = {"k": reference}
    data, effective = handler.reconstruct_from_difference(diff_message(reference, current), cache)
    rebuilt = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)
    assert effective == hashlib.md5(data).hexdigest()
    assert cache["k"].shape == current.shape and cache["k"] is not reference
    assert np.abs(cache["k"].astype(int) - current).mean() < 3  # the rebuilt frame, not the difference
    assert np.abs(rebuilt.astype(int) - current).mean() < 3
    cache = {"k": reference}
    _, effective = handler.reconstruct_from_difference(
        diff_message(reference, current, info={"reference_input_hash": "abc"}), cache)
    assert effective == "abc"


class NullProcessor:
    def reconstruct_frame(self, reference, diff, meta):
        return None


@pytest.mark.parametrize("message, cache, processor, error", [
    ({"message_key": "k", "input_content": b""}, {"k": FRAME}, None, "No difference data provided"),
    ({"message_key": "k"}, {"k": FRAME}, None, "No difference data provided"),
    ({"message_key": "k", "input_content": FRAME_JPEG}, {}, None, "No reference frame available for reconstruction"),
    ({"input_content": FRAME_JPEG}, {"k": FRAME}, None, "No reference frame available for reconstruction"),
    ({"message_key": "k", "input_content": b"junk"}, {"k": FRAME}, None, "Failed to decode difference frame"),
    ({"message_key": "k", "input_content": FRAME_JPEG}, {"k": FRAME}, NullProcessor(), "Reconstructed frame is invalid"),
])
def test_reconstruct_errors_leave_the_reference(message, cache, processor, error):
    handler = ServerTransmissionHandler()
    if processor is not None:
        handler.diff_processor = processor
    before = dict(cache)
    with pytest.raises(ValueError) as err:
        handler.reconstruct_from_difference(message, cache)
    assert str(err.value) == error
    assert cache == before or all(cache[k] is before[k] for k in before) and len(cache) == len(before)


def test_update_frame_cache_from_message(caplog):
    handler = ServerTransmissionHandler()
    cache = {}
    for content in (b"", None, b"junk"):
        handler.update_frame_cache_from_message({"message_key": "k", "input_content": content}, cache)
    assert cache == {}
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        handler.update_frame_cache_from_message({"message_key": "k", "input_content": "text, not bytes"}, cache)
    assert cache == {} and caplog.records[-1].getMessage().startswith("Failed updating frame cache: ")
    handler.update_frame_cache_from_message({"input_content": FRAME_JPEG}, cache)
    handler.update_frame_cache_from_message({"message_key": None, "input_content": jpeg(make_scene(4))}, cache)
    assert set(cache) == {"default", None}
    assert cache["default"].shape == FRAME.shape and cache["default"].dtype == np.uint8
    assert not np.array_equal(cache["default"], cache[None])
