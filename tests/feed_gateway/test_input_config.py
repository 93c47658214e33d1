import copy
import enum
import gc
import math
import pickle
import re
import warnings
import weakref

import pytest

HEX8 = "[0-9a-f]{8}"
NAN = float("nan")


def test_enumerations_are_plain_enums_whose_members_never_equal_their_texts(gs):
    assert [(m.name, m.value) for m in gs.InputType] == [
        ("AUTO", "auto"), ("CAMERA", "camera"), ("VIDEO_FILE", "video_file"), ("RTSP_STREAM", "rtsp_stream"),
        ("HTTP_STREAM", "http_stream"), ("HTTP_VIDEO_FILE", "http_video_file")]
    assert [m.value for m in gs.ModelInputType] == ["frames", "video"]
    assert [m.value for m in gs.OutputType] == ["kafka", "file", "both"]
    for cls in (gs.InputType, gs.ModelInputType, gs.OutputType):
        assert issubclass(cls, enum.Enum) and not issubclass(cls, str)
        assert cls.__module__ == gs.__name__
    assert gs.InputType("camera") is gs.InputType.CAMERA
    assert gs.InputType.CAMERA != "camera" and "camera" != gs.InputType.CAMERA
    for bad in ("CAMERA", "Camera"):
        with pytest.raises(ValueError):
            gs.InputType(bad)
    assert pickle.loads(pickle.dumps(gs.OutputType.BOTH)) is gs.OutputType.BOTH


@pytest.mark.parametrize("kwargs, message", [
    (dict(source=0, fps=0, quality=0), "FPS must be positive"),
    (dict(source=0, fps=-3), "FPS must be positive"),
    (dict(source=0, quality=0), "Quality must be between 1 and 100"),
    (dict(source=0, quality=101), "Quality must be between 1 and 100"),
    (dict(source=0, quality=0, video_format="mkv"), "Quality must be between 1 and 100"),
    (dict(source=0, width=0), "Width must be positive"),
    (dict(source=0, width=0, video_format="mkv"), "Width must be positive"),
    (dict(source=0, height=-1), "Height must be positive"),
    (dict(source=0, video_duration=0.0), "Video duration must be positive"),
    (dict(source=0, max_frames=0), "Max frames must be positive"),
    (dict(source=0, video_format="MP4"), "Video format must be one of: mp4, avi, webm"),
    # NaN passes no comparison, so it is no valid value; an infinite quality is out of range
    (dict(source=0, fps=NAN, quality=NAN), "FPS must be positive"),
    (dict(source=0, quality=NAN), "Quality must be between 1 and 100"),
    (dict(source=0, quality=math.inf), "Quality must be between 1 and 100"),
    (dict(source=0, quality=-math.inf), "Quality must be between 1 and 100"),
    (dict(source=0, width=NAN), "Width must be positive"),
    (dict(source=0, height=NAN), "Height must be positive"),
    (dict(source=0, video_duration=NAN), "Video duration must be positive"),
    (dict(source=0, max_frames=NAN), "Max frames must be positive"),
    (dict(source="/dev/video0", type="CAMERA"), "Camera source must be an integer or numeric string"),
    (dict(source=5, type="VIDEO_FILE"), "Video file source must be a string path"),
    (dict(source="/no/such/a.mp4", type="VIDEO_FILE"), "Video file does not exist: /no/such/a.mp4"),
    (dict(source="http://u:S3CRET@h/a.mp4", type="VIDEO_FILE"), "Video file does not exist: http://h/a.mp4"),
    (dict(source=5, type="RTSP_STREAM"), "Stream source must be a URL string"),
    (dict(source="ftp://host/x", type="HTTP_STREAM"), "Stream source must be a valid URL"),
    (dict(source=5.0, type="HTTP_VIDEO_FILE"), "HTTP video file source must be a URL string"),
    (dict(source="ftp://host/x.mp4", type="HTTP_VIDEO_FILE"), "HTTP video file source must be a valid HTTP/HTTPS URL"),
    # AUTO: whatever no earlier test places falls to HTTP_VIDEO_FILE and its rules refuse it
    (dict(source="RTSP://cam/1"), "HTTP video file source must be a valid HTTP/HTTPS URL"),
    (dict(source="/no/such/file.mp4"), "HTTP video file source must be a valid HTTP/HTTPS URL"),
    (dict(source=""), "HTTP video file source must be a valid HTTP/HTTPS URL"),
    (dict(source=None), "HTTP video file source must be a URL string"),
    (dict(source=2.5), "HTTP video file source must be a URL string"),
    (dict(source=0, type="camera_text"), "Invalid input type: camera"),
])
def test_construction_rules_first_failure_wins(gs, kwargs, message):
    if kwargs.get("type") == "camera_text":
        kwargs["type"] = "camera"  # a text where a member belongs
    elif "type" in kwargs:
        kwargs["type"] = gs.InputType[kwargs["type"]]
    with pytest.raises(ValueError) as err:
        gs.InputConfig(**kwargs)
    assert str(err.value) == message


def test_auto_type_per_source_kind(gs, tmp_path):
    clip = tmp_path / "clip.final.mp4"
    clip.write_bytes(b"\0")
    T = gs.InputType
    cases = [
        (0, T.CAMERA, rf"camera_0_{HEX8}"),
        (True, T.CAMERA, rf"camera_True_{HEX8}"),
        ("2", T.CAMERA, rf"camera_2_{HEX8}"),
        ("\u0663", T.CAMERA, rf"camera_\u0663_{HEX8}"),
        ("rtsp://cam/1", T.RTSP_STREAM, rf"rtsp_{HEX8}"),
        ("http://host/live", T.HTTP_STREAM, rf"http_{HEX8}"),
        ("https://host/clip.mp4", T.HTTP_STREAM, rf"http_{HEX8}"),
        (str(clip), T.VIDEO_FILE, rf"video_clip\.final_{HEX8}"),
        (str(tmp_path), T.VIDEO_FILE, rf"video_{re.escape(tmp_path.name)}_{HEX8}"),
    ]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for source, kind, key in cases:
            cfg = gs.InputConfig(source)
            assert cfg.type is kind, source
            assert cfg.source == source and type(cfg.source) is type(source)
            assert re.fullmatch(key, cfg.stream_key), cfg.stream_key
            assert cfg.stream_group_key == "stream_group_" + cfg.stream_key


def test_explicit_types_accept_what_their_rules_allow(gs, tmp_path):
    T = gs.InputType
    hidden = tmp_path / ".hidden"
    hidden.write_bytes(b"")
    assert gs.InputConfig(-1, type=T.CAMERA).stream_key.startswith("camera_-1_")
    assert gs.InputConfig("http://host/live", type=T.RTSP_STREAM).stream_key.startswith("rtsp_")
    assert gs.InputConfig("rtsp://host/live", type=T.HTTP_STREAM).stream_key.startswith("http_")
    assert gs.InputConfig(str(hidden), type=T.VIDEO_FILE).stream_key.startswith("video_.hidden_")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        cfg = gs.InputConfig("https://host/v.MP4", type=T.HTTP_VIDEO_FILE)
    assert re.fullmatch(rf"http_video_{HEX8}", cfg.stream_key)


@pytest.mark.parametrize("url, warns", [
    ("https://host/v.MP4", False),
    ("HTTPS://HOST/V.MKV", None),  # capital scheme: refused before the ending test
    ("https://host/v.m4v", False),
    ("https://host/v.mpeg", True),
    ("https://host/v.mp4?sig=1", True),
    ("http://user:secret@host/v.mp4#t=3", True),
])
def test_http_video_file_ending_warning(gs, url, warns):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        if warns is None:
            with pytest.raises(ValueError):
                gs.InputConfig(url, type=gs.InputType.HTTP_VIDEO_FILE)
            return
        gs.InputConfig(url, type=gs.InputType.HTTP_VIDEO_FILE)
    messages = [str(w.message) for w in seen if issubclass(w.category, UserWarning)]
    if not warns:
        assert messages == []
        return
    assert len(messages) == 1
    assert messages[0].startswith("URL does not appear to point to a video file: ")
    assert "secret" not in messages[0] and "user" not in messages[0]  # no credentials shown
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            gs.InputConfig(url, type=gs.InputType.HTTP_VIDEO_FILE)


def test_video_mode_default_duration_and_keys(gs):
    V, F = gs.ModelInputType.VIDEO, gs.ModelInputType.FRAMES
    assert gs.InputConfig(0, model_input_type=V).video_duration == 5.0
    cfg = gs.InputConfig(0, model_input_type=V, max_frames=150)
    assert (cfg.video_duration, cfg.max_frames) == (None, 150)
    cfg = gs.InputConfig(0, model_input_type=F)
    assert (cfg.video_duration, cfg.max_frames) == (None, None)
    cfg = gs.InputConfig(0, stream_key="cam-a")
    assert (cfg.stream_key, cfg.stream_group_key) == ("cam-a", "stream_group_cam-a")
    cfg = gs.InputConfig(0, stream_key="")
    assert (cfg.stream_key, cfg.stream_group_key) == ("", "stream_group_")
    cfg = gs.InputConfig(0, stream_group_key="g")
    assert cfg.stream_group_key == "g"
    keys = {gs.InputConfig("rtsp://cam/1").stream_key for _ in range(50)}
    assert len(keys) == 50


def test_record_construction_equality_and_mutability(gs):
    T, M = gs.InputType, gs.ModelInputType
    args = (3, T.CAMERA, 15, 90, 320, 240, "k", "g", M.VIDEO, 2.5, 40, "avi", True)
    by_position = gs.InputConfig(*args)
    names = ["source", "type", "fps", "quality", "width", "height", "stream_key", "stream_group_key",
             "model_input_type", "video_duration", "max_frames", "video_format", "simulate_video_file_stream"]
    by_name = gs.InputConfig(**dict(zip(names, args)))
    assert [getattr(by_position, n) for n in names] == list(args)
    assert by_position == by_name and not (by_position != by_name)
    assert by_position != gs.InputConfig(*args[:-1], False)
    assert by_position.__eq__(object()) is NotImplemented
    with pytest.raises(TypeError):
        hash(by_position)
    assert repr(by_position).startswith("InputConfig(source=3, type=<InputType.CAMERA: 'camera'>, fps=15,")

    by_position.fps = -5  # stored unchanged, no check runs
    assert by_position.fps == -5
    with pytest.raises(ValueError, match="FPS must be positive"):
        by_position.__post_init__()
    del by_position.width
    with pytest.raises(AttributeError):
        by_position.width
    with pytest.raises(AttributeError):
        by_position.to_dict()

    for bad in [lambda: gs.InputConfig(), lambda: gs.InputConfig(0, bogus=1), lambda: gs.InputConfig(*args, 1),
                lambda: gs.InputConfig(0, source=1)]:
        with pytest.raises(TypeError):
            bad()
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'source'"):
        gs.InputConfig()


def test_copy_pickle_and_garbage_collection(gs):
    cfg = gs.InputConfig(0, stream_key="k")
    cfg.source = [1, [2]]
    for clone in (copy.copy(cfg), copy.deepcopy(cfg), pickle.loads(pickle.dumps(cfg))):
        assert clone == cfg and type(clone) is type(cfg)
    assert copy.deepcopy(cfg).source is not cfg.source
    # A cycle through a record's field is collected.
    cfg.source = [cfg]
    ref = weakref.ref(cfg)
    del cfg
    gc.collect()
    assert ref() is None


def test_to_dict_order_values_and_deep_copy(gs):
    cfg = gs.InputConfig(0)
    d = cfg.to_dict()
    assert list(d) == ["source", "type", "fps", "quality", "width", "height", "stream_key", "stream_group_key",
                       "model_input_type", "video_duration", "max_frames", "video_format",
                       "simulate_video_file_stream"]
    assert list(d.values()) == [0, "camera", 10, 100, 640, 480, cfg.stream_key, cfg.stream_group_key, "frames",
                                None, None, "mp4", False]
    cfg.source = {"nested": [1]}
    out = cfg.to_dict()
    out["source"]["nested"].append(2)
    assert cfg.source == {"nested": [1]}
    cfg.type = gs.InputType.AUTO
    assert cfg.to_dict()["type"] == "auto"


@pytest.mark.parametrize("data, error, message", [
    ([], ValueError, "Input data must be a dictionary"),
    ("source", ValueError, "Input data must be a dictionary"),
    (None, ValueError, "Input data must be a dictionary"),
    ({"source": 0, "type": "CAMERA"}, ValueError, "Invalid input type: CAMERA"),
    ({"source": 0, "type": None}, ValueError, "Invalid input type: None"),
    ({"source": 0, "type": ["camera"]}, ValueError, "Invalid input type: ['camera']"),
    ({"source": 0, "type": "x", "model_input_type": "y"}, ValueError, "Invalid input type: x"),
    ({"source": 0, "model_input_type": "VIDEO"}, ValueError, "Invalid model input type: VIDEO"),
    ({"source": 0, "type": "bad", "bogus": 1}, ValueError, "Invalid input type: bad"),
    ({"source": 0, "fps": 0, "bogus": 1}, TypeError, "unexpected keyword argument 'bogus'"),
    ({}, TypeError, "missing 1 required positional argument: 'source'"),
    ({"type": "camera"}, TypeError, "missing 1 required positional argument: 'source'"),
    ({"source": 0, 1: 2}, TypeError, "keywords must be strings"),
    ({"source": 0, "fps": 0}, ValueError, "FPS must be positive"),
    ({"source": 0, "video_duration": NAN}, ValueError, "Video duration must be positive"),
])
def test_from_dict_errors_leave_the_map_untouched(gs, data, error, message):
    before = copy.deepcopy(data)
    with pytest.raises(error) as err:
        gs.InputConfig.from_dict(data)
    assert message in str(err.value)
    assert data == before


def test_from_dict_conversions_and_round_trips(gs, tmp_path):
    clip = tmp_path / "a.mp4"
    clip.write_bytes(b"")
    data = {"source": "rtsp://cam/1"}
    cfg = gs.InputConfig.from_dict(data)
    assert data == {"source": "rtsp://cam/1"}
    assert cfg.type is gs.InputType.RTSP_STREAM
    d = cfg.to_dict()
    assert d["type"] == "rtsp_stream" and d["stream_key"] == cfg.stream_key
    assert gs.InputConfig.from_dict({"source": 0, "type": "camera"}).type is gs.InputType.CAMERA
    member_map = {"source": 0, "type": gs.InputType.CAMERA, "model_input_type": gs.ModelInputType.VIDEO}
    assert gs.InputConfig.from_dict(member_map).model_input_type is gs.ModelInputType.VIDEO
    with pytest.warns(UserWarning):
        http_file = gs.InputConfig("https://h/x", type=gs.InputType.HTTP_VIDEO_FILE)
    for original in (gs.InputConfig(0), gs.InputConfig(str(clip)), gs.InputConfig("http://h/live", fps=5),
                     gs.InputConfig(1, model_input_type=gs.ModelInputType.VIDEO), http_file):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            again = gs.InputConfig.from_dict(original.to_dict())
        assert again == original


def test_the_package_offers_the_records(gs):
    import taloma_inference.deploy.client.feed_gateway as package
    for name in ("InputConfig", "InputType", "ModelInputType", "OutputConfig", "OutputType", "FileOutputConfig",
                 "KafkaOutputConfig"):
        assert getattr(package, name) is getattr(gs, name)
