"""Cost of turning cameras into input records: AutoStreamingUtils.convert_camera_configs_to_inputs
against a plain-Python copy of the same loop (same stand-in cameras, same InputConfig),
logging at WARNING. Prints microseconds per camera and the native/Python ratio measured
in this one run.

    PYTHONPATH=<stage> python bench/autofeed_convert.py
"""
import logging
import time

from taloma_inference.deploy.client.autofeed.autofeed_support import AutoStreamingUtils
from taloma_inference.deploy.client.feed_gateway import InputConfig, InputType, ModelInputType
from taloma_inference.deployment.camera_registry import Camera, CameraGroup, StreamSettings

logger = logging.getLogger()


def hide_user_info(url):
    scheme, sep, rest = url.partition("://")
    if not sep:
        return url
    end = min([i for i in (rest.find("/"), rest.find("?"), rest.find("#")) if i >= 0], default=len(rest))
    at = rest.rfind("@", 0, end)
    return url if at < 0 else scheme + sep + rest[at + 1:]


class PyUtils:
    def __init__(self, default_fps=30, default_quality=80, default_video_chunk_duration=10,
                 default_video_format="mp4", simulate_video_file_stream=False):
        self.default_fps = default_fps
        self.default_quality = default_quality
        self.default_video_chunk_duration = default_video_chunk_duration
        self.default_video_format = default_video_format
        self.simulate_video_file_stream = simulate_video_file_stream

    def convert_camera_configs_to_inputs(self, camera_configs, camera_groups, deployment_id,
                                         model_input_type=ModelInputType.FRAMES):
        if type(camera_configs) is not list:
            raise TypeError("camera_configs must be list")
        if type(camera_groups) is not dict:
            raise TypeError("camera_groups must be dict")
        if type(deployment_id) is not str:
            raise TypeError("deployment_id must be str")
        inputs = []
        for camera in camera_configs:
            try:
                group = camera_groups.get(camera.camera_group_id)
                if group is None:
                    logger.warning(f"Camera group {camera.camera_group_id} not found for camera {camera.camera_name}")
                    continue
                settings = camera.get_effective_stream_settings(group.default_stream_settings)
                logger.debug(
                    "Preparing input for camera name=%s id=%s group_id=%s | stream_url_present=%s | "
                    "effective_settings={fps:%s, quality:%s, width:%s, height:%s}",
                    getattr(camera, "camera_name", None), getattr(camera, "id", None),
                    getattr(camera, "camera_group_id", None), bool(getattr(camera, "stream_url", None)),
                    getattr(settings, "fps", None), getattr(settings, "video_quality", None),
                    getattr(settings, "width", None), getattr(settings, "height", None))
                url = getattr(camera, "stream_url", None)
                if not url:
                    logger.warning(f"Camera {getattr(camera, 'camera_name', None)} has no stream_url; skipping")
                    continue
                config = InputConfig(
                    type=InputType.AUTO, source=url,
                    fps=settings.fps if settings.fps > 0 else self.default_fps,
                    stream_key=str(camera.camera_name), stream_group_key=str(camera.camera_group_id),
                    quality=settings.video_quality if settings.video_quality > 0 else self.default_quality,
                    width=settings.width if settings.width > 0 else None,
                    height=settings.height if settings.height > 0 else None,
                    model_input_type=model_input_type, video_duration=self.default_video_chunk_duration,
                    video_format=self.default_video_format,
                    simulate_video_file_stream=self.simulate_video_file_stream)
                inputs.append(config)
                logger.info(f"Added camera input for {deployment_id}: {camera.camera_name} "
                            f"({hide_user_info(url)}) from group {group.name}")
            except Exception as e:  # noqa: BLE001 - one camera's failure skips it
                logger.error(f"Failed to create input config for camera {camera.camera_name} in {deployment_id}: {e}")
        return inputs


def fixture():
    groups = {f"g{i}": CameraGroup(id=f"g{i}", name=f"group {i}",
                                   default_stream_settings=StreamSettings(fps=10 + i % 5, video_quality=70))
              for i in range(50)}
    cameras = [Camera(id=f"c{i}", camera_name=f"cam{i}", stream_url=f"rtsp://user:pw@10.0.{i % 250}.1:554/s{i}",
                      camera_group_id=f"g{i % 50}",
                      custom_stream_settings=StreamSettings(width=640 if i % 2 else 0, height=480 if i % 2 else 0))
               for i in range(10_000)]
    return cameras, groups


def best(fn, rounds=7):
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    logging.basicConfig(level=logging.WARNING)
    cameras, groups = fixture()
    native, python = AutoStreamingUtils(), PyUtils()
    a = native.convert_camera_configs_to_inputs(cameras, groups, "dep")
    b = python.convert_camera_configs_to_inputs(cameras, groups, "dep")
    assert a == b and len(a) == len(cameras)
    t_native = best(lambda: native.convert_camera_configs_to_inputs(cameras, groups, "dep"))
    t_python = best(lambda: python.convert_camera_configs_to_inputs(cameras, groups, "dep"))
    n = len(cameras)
    print(f"convert_camera_configs_to_inputs, {n} cameras in {len(groups)} groups (best of 7)")
    print(f"  native: {t_native / n * 1e6:.2f} us/camera")
    print(f"  python: {t_python / n * 1e6:.2f} us/camera")
    print(f"  ratio native/python: {t_native / t_python:.2f}")


if __name__ == "__main__":
    main()
