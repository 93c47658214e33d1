import re
import warnings

import pytest


@pytest.fixture
def clip(tmp_path):
    path = tmp_path / "clip.final.mp4"
    path.write_bytes(b"\0")
    return str(path)


def fields(cfg):
    return (cfg.type, cfg.source, cfg.fps, cfg.quality, cfg.width, cfg.height, cfg.stream_key, cfg.stream_group_key,
            cfg.model_input_type, cfg.video_duration, cfg.max_frames, cfg.video_format,
            cfg.simulate_video_file_stream)


def test_base_factories_defaults(gs, clip):
    T, F = gs.InputType, gs.ModelInputType.FRAMES
    assert fields(gs.create_camera_input()) == (T.CAMERA, 0, 30, 95, None, None, "camera_0", "stream_group_camera_0",
                                                F, None, None, "mp4", False)
    assert fields(gs.create_rtsp_input("rtsp://cam/1"))[:7] == (T.RTSP_STREAM, "rtsp://cam/1", 30, 95, None, None,
                                                                 "rtsp_stream_rtsp://cam/1")
    assert fields(gs.create_video_input(clip)) == (T.VIDEO_FILE, clip, 30, 95, None, None, "video_clip.final",
                                                   "stream_group_video_clip.final", F, None, None, "mp4", False)
    with pytest.warns(UserWarning):
        cfg = gs.create_http_video_input("https://host/clip")
    assert fields(cfg)[:7] == (T.HTTP_VIDEO_FILE, "https://host/clip", 30, 95, None, None, "http_video_clip")


def test_base_factories_by_position_and_settings_passed_through(gs, clip):
    V = gs.ModelInputType.VIDEO
    cfg = gs.create_camera_input(12, 5, 50, "", 320, 240, V, 2.5, None, "webm")
    assert (cfg.stream_key, cfg.fps, cfg.quality, cfg.width, cfg.height, cfg.video_duration, cfg.video_format) == (
        "camera_12", 5, 50, 320, 240, 2.5, "webm")
    cfg = gs.create_video_input(clip, stream_key="", model_input_type=V)
    assert (cfg.stream_key, cfg.video_duration) == ("video_clip.final", 5.0)
    cfg = gs.create_rtsp_input("rtsp://cam/1", stream_key="dock")
    assert (cfg.stream_key, cfg.stream_group_key) == ("dock", "stream_group_dock")
    cfg = gs.create_http_video_input("https://h/a.mp4", model_input_type=gs.ModelInputType.FRAMES, video_duration=2.5)
    assert cfg.video_duration == 2.5


@pytest.mark.parametrize("url, key", [
    ("rtsp://cam/1", "rtsp_stream_rtsp://cam/1"),
    ("rtsp://cam:554/live?channel=1&x=@y", "rtsp_stream_rtsp://cam:554/live?channel=1&x=@y"),
    ("rtsp://admin:s3cret@10.0.0.5:554/live", "rtsp_stream_rtsp://10.0.0.5:554/live"),
    ("rtsp://admin:p@ss@cam/live", "rtsp_stream_rtsp://cam/live"),
    ("rtsp://user@cam", "rtsp_stream_rtsp://cam"),
])
def test_rtsp_keys_drop_user_information(gs, url, key):
    assert gs.create_rtsp_input(url).stream_key == key


@pytest.mark.parametrize("url, key, warns", [
    ("https://host/media/clip01.mp4", "http_video_clip01", False),
    ("https://host/media/clip01.mp4?sig=1#t", "http_video_clip01", True),
    ("https://host/a.b.mp4", "http_video_a.b", False),
    ("https://host/.hidden", "http_video_.hidden", True),
    ("https://host/clip", "http_video_clip", True),
    ("https://host/clip.", "http_video_clip", True),
    ("https://host/x/clip.mp4;type=a", "http_video_clip", True),
    ("https://host/%41b.mp4", "http_video_%41b", False),
    ("https://host", "http_video_https://host", True),
    ("https://u:pw@host/dir/", "http_video_https://host/dir/", True),
    ("https://[::1/v.mp4", "http_video_https://[::1/v.mp4", False),
    ("http://u:pw@[zz]/v.mp4", "http_video_http://[zz]/v.mp4", False),
])
def test_http_video_keys(gs, url, key, warns):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        cfg = gs.create_http_video_input(url)
    assert cfg.stream_key == key
    assert bool(seen) == warns


def test_shortcuts(gs, clip):
    V, F = gs.ModelInputType.VIDEO, gs.ModelInputType.FRAMES
    table = [
        (gs.create_camera_frame_input(), F, None, None),
        (gs.create_camera_video_input_by_frames(), V, None, 150),
        (gs.create_camera_video_input(), V, 5.0, None),
        (gs.create_camera_video_input(3, video_duration=3), V, 3.0, None),
        (gs.create_video_frame_input(clip), F, None, None),
        (gs.create_video_video_input(clip), V, 5.0, None),
        (gs.create_video_video_input(clip, video_duration=3), V, 3.0, None),
        (gs.create_video_video_input_by_frames(clip), V, None, 150),
        (gs.create_http_video_frame_input("https://h/a.mp4"), F, None, None),
        (gs.create_http_video_video_input("https://h/a.mp4"), V, 5.0, None),
        (gs.create_http_video_video_input_by_frames("https://h/a.mp4", max_frames=10), V, None, 10),
    ]
    for cfg, mode, duration, frames in table:
        assert (cfg.model_input_type, cfg.video_duration, cfg.max_frames, cfg.video_format) == (
            mode, duration, frames, "mp4")
        assert type(cfg.video_duration) is (float if duration is not None else type(None))
        assert (cfg.fps, cfg.quality, cfg.width) == (30, 95, None)
    assert gs.create_camera_video_input(3).stream_key == "camera_3"


@pytest.mark.parametrize("call, error, message", [
    (lambda gs, c: gs.create_camera_input(-1), ValueError, "Camera index must be a non-negative integer"),
    (lambda gs, c: gs.create_camera_input(-1, fps=0), ValueError, "Camera index must be a non-negative integer"),
    (lambda gs, c: gs.create_camera_video_input(-1), ValueError, "Camera index must be a non-negative integer"),
    (lambda gs, c: gs.create_camera_frame_input(fps=0), ValueError, "FPS must be positive"),
    (lambda gs, c: gs.create_rtsp_input("   "), ValueError, "RTSP URL must be a non-empty string"),
    (lambda gs, c: gs.create_rtsp_input(" rtsp://cam/1"), ValueError, "RTSP URL must start with 'rtsp://'"),
    (lambda gs, c: gs.create_rtsp_input("RTSP://cam/1"), ValueError, "RTSP URL must start with 'rtsp://'"),
    (lambda gs, c: gs.create_rtsp_input("http://cam/1"), ValueError, "RTSP URL must start with 'rtsp://'"),
    (lambda gs, c: gs.create_http_video_input(""), ValueError, "Video URL must be a non-empty string"),
    (lambda gs, c: gs.create_http_video_input("HTTP://h/a.mp4"), ValueError,
     "Video URL must start with 'http://' or 'https://'"),
    (lambda gs, c: gs.create_http_video_video_input_by_frames("rtsp://h/a.mp4"), ValueError,
     "Video URL must start with 'http://' or 'https://'"),
    (lambda gs, c: gs.create_http_video_video_input("https://h/a.mp4", video_duration=0), ValueError,
     "Video duration must be positive"),
    (lambda gs, c: gs.create_camera_video_input(0, video_duration=float("nan")), ValueError,
     "Video duration must be positive"),
    (lambda gs, c: gs.create_video_input(" \t"), ValueError, "Video path must be a non-empty string"),
    (lambda gs, c: gs.create_video_input("/no/such/x.mp4"), FileNotFoundError, "Video file not found: /no/such/x.mp4"),
    (lambda gs, c: gs.create_video_input("https://u:S3CRET@h/x.mp4"), FileNotFoundError,
     "Video file not found: https://h/x.mp4"),
    (lambda gs, c: gs.create_video_video_input(""), ValueError, "Video path must be a non-empty string"),
    (lambda gs, c: gs.create_video_video_input_by_frames("/no/x"), FileNotFoundError, "Video file not found: /no/x"),
    (lambda gs, c: gs.create_video_input(c, video_format="mkv"), ValueError,
     "Video format must be one of: mp4, avi, webm"),
    # argument kinds come first
    (lambda gs, c: gs.create_camera_input(True), TypeError, "camera_index"),
    (lambda gs, c: gs.create_camera_input(-1, fps=1.0), TypeError, "fps"),
    (lambda gs, c: gs.create_camera_input(quality=None), TypeError, "quality"),
    (lambda gs, c: gs.create_camera_input(video_duration=2), TypeError, "video_duration"),
    (lambda gs, c: gs.create_rtsp_input(None), TypeError, "rtsp_url"),
    (lambda gs, c: gs.create_rtsp_input("", stream_key=5), TypeError, "stream_key"),
    (lambda gs, c: gs.create_http_video_input(b"https://h"), TypeError, "video_url"),
    (lambda gs, c: gs.create_video_input("", width=1.5), TypeError, "width"),
    (lambda gs, c: gs.create_video_input(c, video_format=None), TypeError, "video_format"),
    (lambda gs, c: gs.create_camera_video_input_by_frames(max_frames=None), TypeError, "max_frames"),
    (lambda gs, c: gs.create_camera_video_input(video_duration="5"), TypeError, "video_duration"),
    (lambda gs, c: gs.create_camera_video_input(-1, video_duration=None), TypeError, "video_duration"),
    (lambda gs, c: gs.create_camera_frame_input(0, 30, 95, None, None, None, 1), TypeError, ""),
    (lambda gs, c: gs.create_camera_input(bogus=1), TypeError, ""),
    (lambda gs, c: gs.create_video_input(), TypeError, ""),
])
def test_factory_failures(gs, clip, call, error, message):
    with pytest.raises(error) as err:
        call(gs, clip)
    assert message in str(err.value)
    if error is FileNotFoundError:
        assert str(err.value) == message


@pytest.mark.parametrize("host", ["10.0.0.5:554", "[fe80::1]:554"])
@pytest.mark.parametrize("password", ["S3CRET", "S3CRET%23%2F%3F%40TAIL", "S3CRET@TAIL", "S3CRET#TAIL",
                                      "S3CRET/TAIL", "S3CRET?TAIL"])
def test_no_key_warning_or_error_shows_a_url_password_whatever_its_shape(gs, password, host):
    """Keys travel in file names and logs; a raw "#", "/", "?" or "@" in a password must
    not let a part of it through."""
    authority = f"admin:{password}@{host}"
    texts = [gs.create_rtsp_input(f"rtsp://{authority}/live").stream_key]
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        texts.append(gs.create_http_video_input(f"http://{authority}/").stream_key)
        gs.InputConfig(f"https://{authority}/v.mpeg", type=gs.InputType.HTTP_VIDEO_FILE)
    texts += [str(w.message) for w in seen]
    assert len(seen) == 2
    for make in [lambda url: gs.InputConfig(url, type=gs.InputType.VIDEO_FILE), gs.create_video_input]:
        with pytest.raises((ValueError, FileNotFoundError)) as err:
            make(f"file://{authority}/v.mp4")
        texts.append(str(err.value))
    assert texts[0] == f"rtsp_stream_rtsp://{host}/live" and texts[1] == f"http_video_http://{host}/"
    assert not [t for t in texts if "S3CRET" in t or "TAIL" in t]
