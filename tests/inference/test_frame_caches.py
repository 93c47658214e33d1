"""Frame extraction, the frame-similarity look-up and the cache update after a model
call, with the real frame-similarity helpers and with a recording double."""
import cv2
import numpy as np
import pytest

from inference_kit import FrameCache, finish_without_suspending, make_interface, run

GREY = np.zeros((4, 4), np.uint8)
RGBA = np.zeros((4, 4, 4), np.uint8)
COLOUR = np.zeros((4, 4, 3), np.float32)


@pytest.mark.parametrize("value, expect", [
    (COLOUR, "same"),
    (GREY, None),
    (RGBA, None),
    (b"", None),
    (b"not an image", None),
    ("***", None),
    ("bm90IGFuIGltYWdl", None),  # Base64 of bytes that are no image
    ("YQ", None),  # wrong padding
    ("é", None),
    (None, None),
    (7, None),
    ({}, None),
    ([1, 2, 3], None),
    (bytearray(b"x"), None),
    ("jpeg", "decoded"),
    ("b64", "decoded"),
])
def test_frame_extraction(value, expect, jpeg, jpeg_b64):
    value = {"jpeg": jpeg, "b64": jpeg_b64}.get(value, value) if isinstance(value, str) else value
    iface, _ = make_interface()
    frame = iface._extract_frame_from_input(value)
    if expect is None:
        assert frame is None
    elif expect == "same":
        assert frame is value
    else:
        reference = cv2.imdecode(np.frombuffer(jpeg, np.uint8), cv2.IMREAD_COLOR)
        assert frame.shape == (16, 24, 3) and frame.dtype == np.uint8 and np.array_equal(frame, reference)


def test_lookup_operation_answers(jpeg):
    iface, _ = make_interface(post_processing_config={"usecase": "people_counting"})
    stored = {"predictions": [{"category": "person", "confidence": 0.8}]}
    frames = iface.intelligent_cache = FrameCache("use_cache", stored)
    look = iface._maybe_return_intelligent_cache
    assert finish_without_suspending(look(jpeg, "s", False, None, None, None)) == (stored, None)
    raw, record = finish_without_suspending(look(jpeg, "s", True, {"usecase": "vehicle_monitoring"}, None,
                                                 {"cam": 1}))
    assert raw is stored and record["usecase"] == "vehicle_monitoring" and record["stream_key"] == "s"
    assert run(look(jpeg, "", True, None, None, None)) is None
    assert run(look(b"junk", "s", True, None, None, None)) is None
    frames.fail = True
    assert run(look(jpeg, "s", False, None, None, None)) is None
    with pytest.raises(TypeError, match="stream_info"):
        look(jpeg, "s", False, None, [], None)


# input, raw result, stream key, input hash -> stored centrally under, frame cache fed
UPDATES = [
    ("frame", {"r": 1}, "s", "h", ("s", "h"), True),
    ("frame", {"r": 1}, "s", "", None, True),
    ("frame", {"r": 1}, None, "h", ("default_stream_key", "h"), False),
    ("frame", {"r": 1}, "", "h", ("default_stream_key", "h"), False),
    ("frame", None, "s", "h", None, False),
    ("frame", [1, 2], "s", "h", None, False),
    ("grey", {"r": 1}, "s", "h", ("s", "h"), False),
]


@pytest.mark.parametrize("what, raw, key, h, stored, fed", UPDATES)
def test_cache_update(what, raw, key, h, stored, fed):
    iface, _ = make_interface()
    frames = iface.intelligent_cache = FrameCache()
    value = {"frame": COLOUR, "grey": GREY}[what]
    assert iface._update_caches_post_inference(value, raw, key, h) is None
    if stored:
        assert iface.memo_store.cache[stored[0]][stored[1]] is raw
    else:
        assert iface.memo_store.cache == {}
    assert frames.fed == ([(key, COLOUR, raw, h)] if fed else [])
    with pytest.raises(TypeError, match="input_hash"):
        iface._update_caches_post_inference(value, raw, key, 5)


def test_similar_frames_are_answered_by_the_real_frame_cache(jpeg):
    iface, model = make_interface()
    first, _ = run(iface.inference(jpeg, stream_key="cam"))
    again, _ = run(iface.inference(jpeg, stream_key="cam"))
    other_stream, _ = run(iface.inference(jpeg, stream_key="cam-2"))
    noise = np.random.default_rng(1).integers(0, 255, (16, 24, 3), dtype=np.uint8)
    different, _ = run(iface.inference(cv2.imencode(".png", 255 - noise)[1].tobytes(), stream_key="cam"))
    assert again is first and other_stream is not first and different is not first
    assert len(model.calls) == 3
