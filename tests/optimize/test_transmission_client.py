import base64
import hashlib
import logging

import cv2
import numpy as np
import pytest

from optimize_frames import make_scene, psnr
from taloma_inference.deploy.optimize.memo_store import CacheManager
from taloma_inference.deploy.optimize.transmission import ClientTransmissionHandler, ServerTransmissionHandler

LOGGER = "taloma_inference.deploy.optimize.transmission"
META_KEYS = ["fps", "original_fps", "frame_sample_rate", "video_timestamp", "start_frame", "end_frame", "quality",
             "width", "height", "is_video_chunk", "chunk_duration_seconds", "video_properties", "video_format",
             "stream_type"]
SMALL = make_scene(1, size=(48, 64))


class Comparator:
    def __init__(self, *results):
        self.results = list(results)
        self.calls = []

    def compare(self, reference, current, key):
        self.calls.append((reference, key))
        r = self.results.pop(0)
        if isinstance(r, type) and issubclass(r, Exception):
            raise r("comparator broke")
        return r


class Processor:
    def __init__(self, meta=None, encoded="QUJD"):
        self.meta = meta if meta is not None else {"has_changes": True}
        self.encoded = encoded
        self.calls = []

    def calculate_frame_difference(self, reference, current):
        self.calls.append("calculate")
        return "DATA", self.meta

    def encode_frame_difference(self, data, meta, compression_quality):
        self.calls.append(("encode", data, compression_quality))
        if self.encoded is RuntimeError:
            raise RuntimeError("encoder down")
        return self.encoded

    def reconstruct_frame(self, reference, diff, meta):
        return None


def handler(*scores, processor=None):
    h = ClientTransmissionHandler()
    h.ssim_comparator = Comparator(*scores)
    h.difference_processor = processor or Processor()
    return h


def send(h, frame, key="cam", **kw):
    args = dict(stream_key=key, input_source="clip.mp4", video_props={"original_fps": 30}, fps=10, quality=90,
                actual_width=64, actual_height=48, stream_type="video", frame_counter=0)
    args.update(kw)
    return h.prepare_transmission(frame, **args)


@pytest.mark.parametrize("score, meta, strategy, decision", [
    (0.95, None, "skip", {"similarity_score": 0.95, "reason": "high_similarity"}),
    (1, None, "skip", {"similarity_score": 1.0, "reason": "high_similarity"}),
    (0.85, {"has_changes": True}, "difference",
     {"similarity_score": 0.85, "difference_data": "DATA", "difference_metadata": {"has_changes": True},
      "reason": "medium_similarity"}),
    (0.9, {"has_changes": False}, "skip", {"similarity_score": 0.9, "reason": "no_changes"}),
    (0.9, {}, "skip", {"similarity_score": 0.9, "reason": "no_changes"}),
    (0.8499, None, "full", {"similarity_score": 0.8499, "reason": "low_similarity"}),
])
def test_decision_bands(score, meta, strategy, decision):
    proc = Processor(meta=meta)
    h = handler((True, score), processor=proc)
    first = SMALL.copy()
    assert h.decide_transmission(first, "k") == ("full", {"reason": "first_frame", "similarity_score": 0.0})
    assert h.frame_cache["k"] is not first and np.array_equal(h.frame_cache["k"], first)
    first[:] = 0  # the caller may reuse its buffer
    assert h.frame_cache["k"].any()
    reference = h.frame_cache["k"]
    current = make_scene(2, size=(48, 64))
    got = h.decide_transmission(current, "k")
    assert got == (strategy, decision) and list(got[1]) == list(decision)
    assert h.ssim_comparator.calls == [(reference, "k")]
    assert proc.calls == (["calculate"] if meta is not None else [])
    if decision["reason"] == "low_similarity":
        assert np.array_equal(h.frame_cache["k"], current) and h.frame_cache["k"] is not current
    else:
        assert h.frame_cache["k"] is reference


@pytest.mark.parametrize("result, error", [
    (ValueError, "comparator broke"),
    ((True,), "not enough values to unpack (expected 2, got 1)"),
    ((True, 0.9, 1), "too many values to unpack (expected 2)"),
    ((True, "high"), "'>=' not supported between instances of 'str' and 'float'"),
])
def test_error_fallback(caplog, result, error):
    h = handler(result)
    h.decide_transmission(SMALL, "k")
    other = make_scene(3, size=(48, 64))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        got = h.decide_transmission(other, "k")
    assert got == ("full", {"reason": "error_fallback", "error": error})
    assert [r.getMessage() for r in caplog.records] == [f"Transmission decision error: {error}"]
    assert np.array_equal(h.frame_cache["k"], other)


def test_streams_keep_separate_references():
    h = handler()
    for key in ("a", "b", "", "default"):
        assert h.decide_transmission(SMALL, key)[1]["reason"] == "first_frame"
    assert list(h.frame_cache) == ["a", "b", "", "default"]
    with pytest.raises(TypeError):
        h.decide_transmission(SMALL, None)


def test_encode_difference_and_hash():
    h = handler(processor=Processor(encoded=None))
    assert h.encode_difference("D", {}, 80) == b""
    h.difference_processor = Processor(encoded="")
    assert h.encode_difference("D", {}, 80) == b""
    h.difference_processor = Processor(encoded="QUJD\n")
    assert h.encode_difference("D", {"m": 1}, 80) == b"ABC"
    assert h.difference_processor.calls == [("encode", "D", 80)]
    h.difference_processor = Processor(encoded=RuntimeError)
    with pytest.raises(RuntimeError, match="encoder down"):
        h.encode_difference("D", {}, 80)
    for data in (b"one", b"two"):
        digest = h.compute_and_store_full_frame_hash("s", data)
        assert digest == hashlib.md5(data).hexdigest() and h.last_frame_hashes == {"s": digest}
    with pytest.raises(TypeError):
        h.compute_and_store_full_frame_hash("s", bytearray(b"x"))
    with pytest.raises(TypeError):
        h.compute_and_store_full_frame_hash(None, b"x")


def test_prepare_full_then_skip_then_difference():
    h = handler((True, 0.97), (True, 0.9), processor=Processor(encoded=base64.b64encode(b"DIFF").decode()))
    payload, meta, strategy = send(h, SMALL)
    assert strategy == "full" and payload[:2] == b"\xff\xd8"
    assert list(meta) == META_KEYS + ["transmission_strategy", "similarity_score"]
    assert meta["transmission_strategy"] == "full" and meta["similarity_score"] == 0.0
    digest = hashlib.md5(payload).hexdigest()
    assert h.last_frame_hashes == {"cam": digest}
    # The reference is now what the server decodes from those bytes.
    assert np.array_equal(h.frame_cache["cam"], cv2.imdecode(np.frombuffer(payload, np.uint8), cv2.IMREAD_COLOR))

    payload, meta, strategy = send(h, SMALL)
    assert (payload, strategy) == (b"", "skip")
    assert list(meta)[len(META_KEYS):] == ["transmission_strategy", "similarity_score", "reference_input_hash",
                                           "skip_reason"]
    assert (meta["reference_input_hash"], meta["skip_reason"]) == (digest, "high_similarity")

    payload, meta, strategy = send(h, SMALL)
    assert (payload, strategy) == (b"DIFF", "difference")
    assert list(meta)[len(META_KEYS):] == ["transmission_strategy", "similarity_score", "reference_input_hash",
                                           "difference_metadata"]
    assert meta["difference_metadata"] == {"has_changes": True} and h.last_frame_hashes == {"cam": digest}


def test_empty_difference_encoding_goes_full():
    h = handler((True, 0.9), processor=Processor(encoded=""))
    first, _, _ = send(h, SMALL, key="")
    payload, meta, strategy = send(h, make_scene(5, size=(48, 64)), key="")
    assert strategy == meta["transmission_strategy"] == "full" and payload[:2] == b"\xff\xd8"
    assert list(meta)[len(META_KEYS):] == ["transmission_strategy", "similarity_score", "reference_input_hash",
                                           "difference_metadata"]
    assert meta["reference_input_hash"] == hashlib.md5(first).hexdigest()
    assert list(h.frame_cache) == [""] and h.last_frame_hashes == {"default": hashlib.md5(payload).hexdigest()}


def test_error_fallback_goes_full_without_score():
    h = handler(ValueError)
    send(h, SMALL)
    _, meta, strategy = send(h, SMALL)
    assert strategy == "full" and "similarity_score" not in meta


@pytest.mark.parametrize("frame, props, error", [
    (SMALL, {"original_fps": "30"}, TypeError),
    (SMALL, {"original_fps": float("nan")}, ValueError),
    (np.zeros((70000, 1, 3), np.uint8), {}, ValueError),  # the JPEG encoder answers failure
    (np.zeros((4, 4, 5), np.uint8), {}, Exception),       # the encoder raises, and again without parameters
])
def test_a_failed_transmission_leaves_the_stream_as_it_was(frame, props, error):
    h = handler((True, 0.1), (True, 0.1))
    send(h, SMALL)
    reference, hashes = h.frame_cache["cam"], dict(h.last_frame_hashes)
    for key in ("cam", "fresh"):
        with pytest.raises(error):
            send(h, frame, key=key, video_props=props)
    assert list(h.frame_cache) == ["cam"] and h.frame_cache["cam"] is reference
    assert h.last_frame_hashes == hashes


@pytest.mark.parametrize("kw, name", [
    ({"stream_key": None}, "stream_key"), ({"input_source": True}, "input_source"),
    ({"input_source": 1.5}, "input_source"), ({"video_props": []}, "video_props"), ({"fps": 10.0}, "fps"),
    ({"quality": "90"}, "quality"), ({"actual_width": None}, "actual_width"), ({"stream_type": 1}, "stream_type"),
    ({"frame_counter": True}, "frame_counter"), ({"is_video_chunk": 1}, "is_video_chunk"),
    ({"chunk_duration_seconds": 2}, "chunk_duration_seconds"), ({"chunk_frames": 2.0}, "chunk_frames"),
])
def test_prepare_argument_kinds(kw, name):
    h = handler()
    with pytest.raises(TypeError, match=name):
        send(h, SMALL, **kw)
    with pytest.raises(TypeError, match="frame"):
        send(h, SMALL.tolist())
    assert h.frame_cache == {} and h.last_frame_hashes == {}


def build(h, frame_counter=0, fps=10, props=None, source="clip.mp4", **kw):
    return h._build_stream_metadata(source, "cam", {"original_fps": 30} if props is None else props, fps, 80, 64, 48,
                                    "video", frame_counter, **kw)


@pytest.mark.parametrize("kw, expected", [
    ({}, {"original_fps": 30, "frame_sample_rate": 3.0, "chunk_duration_seconds": 0.1, "end_frame": 0}),
    ({"props": {}}, {"original_fps": 0, "frame_sample_rate": 1.0, "video_timestamp": "00:00:00:000"}),
    ({"fps": 25, "frame_counter": 7}, {"chunk_duration_seconds": 0.04, "start_frame": 7, "end_frame": 7}),
    ({"fps": 0}, {"chunk_duration_seconds": 0.0, "frame_sample_rate": 1.0}),
    ({"fps": 15, "frame_counter": 100, "is_video_chunk": True, "chunk_duration_seconds": 2.0},
     {"end_frame": 129, "chunk_duration_seconds": 2.0}),
    ({"fps": 15, "frame_counter": 100, "is_video_chunk": True, "chunk_duration_seconds": 2.0, "chunk_frames": 0},
     {"end_frame": 100}),
    ({"fps": 15, "frame_counter": 100, "is_video_chunk": True, "chunk_duration_seconds": 0.01}, {"end_frame": 100}),
    ({"fps": 15, "frame_counter": 100, "is_video_chunk": True, "chunk_duration_seconds": 2.0, "chunk_frames": 5},
     {"end_frame": 104}),
    ({"fps": 15, "frame_counter": 100, "is_video_chunk": True}, {"end_frame": 100, "chunk_duration_seconds": 1 / 15}),
    ({"frame_counter": 45}, {"video_timestamp": "00:00:01:500"}),
    ({"frame_counter": 108000}, {"video_timestamp": "01:00:00:000"}),
    ({"frame_counter": 1999, "props": {"original_fps": 2000.0}}, {"video_timestamp": "00:00:01:000"}),
    ({"frame_counter": 35999996, "props": {"original_fps": 10000.0}}, {"video_timestamp": "01:00:00:000"}),
    ({"frame_counter": 10_800_000}, {"video_timestamp": "100:00:00:000"}),
    ({"frame_counter": 1, "props": {"original_fps": 8}}, {"video_timestamp": "00:00:00:125"}),
    ({"source": "/data/clip.MKV"}, {"video_format": ".mkv"}),
    ({"source": 0}, {"video_format": ".mp4"}),
    ({"source": "camera"}, {"video_format": ".mp4"}),
    ({"source": "cam.stream/feed?id=7"}, {"video_format": ".mp4"}),
    ({"source": "rtsp://10.0.0.5/live"}, {"video_format": ".mp4"}),
    ({"source": "rtsp://10.0.0.5"}, {"video_format": ".mp4"}),
    ({"source": "http://h.example/a.b/v.AVI?x=1.2"}, {"video_format": ".avi"}),
])
def test_stream_metadata(kw, expected):
    props = kw.get("props")
    meta = build(handler(), **kw)
    assert list(meta) == META_KEYS
    for key, value in expected.items():
        assert meta[key] == pytest.approx(value) if isinstance(value, float) else meta[key] == value, key
        assert type(meta[key]) is type(value), key
    assert meta["video_properties"] is not None
    if props is not None:
        assert meta["video_properties"] is props


def encode_round(frame, quality):
    ok, buf = cv2.imencode(".jpg", frame, [cv2.IMWRITE_JPEG_QUALITY, quality])
    return cv2.imdecode(buf, cv2.IMREAD_COLOR)


def test_end_to_end_every_frame_rebuilds_against_the_same_reference():
    """Client -> Kafka value -> server message -> decision -> rebuild, as the stream worker runs them."""
    frames = [make_scene(1, 0), make_scene(1, 20), make_scene(1, 40), make_scene(1, 60),
              make_scene(4, 0), make_scene(4, 20)]
    client, server, results = ClientTransmissionHandler(), ServerTransmissionHandler(), CacheManager(100)
    frame_cache, strategies, actions = {}, [], []
    for n, frame in enumerate(frames):
        payload, meta, strategy = client.prepare_transmission(
            frame, stream_key="cam-1", input_source="rtsp://10.0.0.5/live", video_props={"original_fps": 30.0},
            fps=10, quality=90, actual_width=320, actual_height=240, stream_type="camera", frame_counter=n)
        value = {"input_stream": dict(meta, content=base64.b64encode(payload).decode(),
                                      input_hash=hashlib.md5(payload).hexdigest(), camera_info={"id": "cam-1"})}
        message = server.process_input_message(value, "cam-1", "consumer_0_x")
        action, _ = server.decide_action(message, results, frame_cache)
        if action == "process_difference":
            rebuilt, _ = server.reconstruct_from_difference(message, frame_cache)
            message = dict(message, input_content=rebuilt)
        # The worker's single inference starts by caching the frame it infers.
        server.update_frame_cache_from_message(message, frame_cache)
        strategies.append(strategy)
        actions.append(action)
        assert psnr(frame_cache["cam-1"], frame) >= 30.0, (n, strategy)
    assert strategies == ["full", "difference", "difference", "difference", "full", "difference"]
    assert actions == ["process", "process_difference", "process_difference", "process_difference", "process",
                       "process_difference"]
