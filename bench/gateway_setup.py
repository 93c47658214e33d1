"""Cost of the streaming gateway configuration records against plain-Python dataclass
versions written here (`__post_init__` checks, `dataclasses.asdict`). Prints
native/Python ratios (how many times faster the native module is) measured in this one
run.

    PYTHONPATH=<stage> python bench/gateway_setup.py
"""
import dataclasses
import os
import time
import uuid
import warnings
from dataclasses import dataclass
from enum import Enum
from typing import Any, Dict, Optional, Union

from taloma_inference.deploy.client.feed_gateway import gateway_setup as gs


# ---- plain-Python versions ----------------------------------------------------------

class InputType(Enum):
    AUTO = "auto"
    CAMERA = "camera"
    VIDEO_FILE = "video_file"
    RTSP_STREAM = "rtsp_stream"
    HTTP_STREAM = "http_stream"
    HTTP_VIDEO_FILE = "http_video_file"


class ModelInputType(Enum):
    FRAMES = "frames"
    VIDEO = "video"


class OutputType(Enum):
    KAFKA = "kafka"
    FILE = "file"
    BOTH = "both"


def _map_copy(data):
    if not isinstance(data, dict):
        raise ValueError("Input data must be a dictionary")
    return data.copy()


def _convert(data, key, enum_type, label):
    if key in data:
        try:
            data[key] = enum_type(data[key])
        except ValueError:
            raise ValueError(f"Invalid {label}: {data[key]}") from None


VIDEO_EXTENSIONS = [".mp4", ".avi", ".mov", ".mkv", ".webm", ".flv", ".wmv", ".m4v"]


@dataclass
class PyInputConfig:
    source: Union[int, str]
    type: InputType = InputType.AUTO
    fps: int = 10
    quality: int = 100
    width: Optional[int] = 640
    height: Optional[int] = 480
    stream_key: Optional[str] = None
    stream_group_key: Optional[str] = None
    model_input_type: ModelInputType = ModelInputType.FRAMES
    video_duration: Optional[float] = None
    max_frames: Optional[int] = None
    video_format: str = "mp4"
    simulate_video_file_stream: bool = False

    def __post_init__(self):
        if self.fps <= 0:
            raise ValueError("FPS must be positive")
        if self.quality < 1 or self.quality > 100:
            raise ValueError("Quality must be between 1 and 100")
        if self.width is not None and self.width <= 0:
            raise ValueError("Width must be positive")
        if self.height is not None and self.height <= 0:
            raise ValueError("Height must be positive")
        if self.video_duration is not None and self.video_duration <= 0:
            raise ValueError("Video duration must be positive")
        if self.max_frames is not None and self.max_frames <= 0:
            raise ValueError("Max frames must be positive")
        if self.video_format not in ["mp4", "avi", "webm"]:
            raise ValueError("Video format must be one of: mp4, avi, webm")
        if self.model_input_type == ModelInputType.VIDEO and self.video_duration is None and self.max_frames is None:
            self.video_duration = 5.0
        if self.type == InputType.AUTO:
            s = self.source
            if isinstance(s, int) or (isinstance(s, str) and s.isdigit()):
                self.type = InputType.CAMERA
            elif isinstance(s, str) and s.startswith("rtsp://"):
                self.type = InputType.RTSP_STREAM
            elif isinstance(s, str) and s.startswith(("http://", "https://")):
                self.type = InputType.HTTP_STREAM
            elif isinstance(s, str) and os.path.exists(s):
                self.type = InputType.VIDEO_FILE
            else:
                self.type = InputType.HTTP_VIDEO_FILE
        if self.type == InputType.CAMERA:
            if not (isinstance(self.source, int) or (isinstance(self.source, str) and self.source.isdigit())):
                raise ValueError("Camera source must be an integer or numeric string")
        elif self.type == InputType.VIDEO_FILE:
            if not isinstance(self.source, str):
                raise ValueError("Video file source must be a string path")
            if not os.path.exists(self.source):
                raise ValueError(f"Video file does not exist: {self.source}")
        elif self.type in (InputType.RTSP_STREAM, InputType.HTTP_STREAM):
            if not isinstance(self.source, str):
                raise ValueError("Stream source must be a URL string")
            if not self.source.startswith(("rtsp://", "http://", "https://")):
                raise ValueError("Stream source must be a valid URL")
        elif self.type == InputType.HTTP_VIDEO_FILE:
            if not isinstance(self.source, str):
                raise ValueError("HTTP video file source must be a URL string")
            if not self.source.startswith(("http://", "https://")):
                raise ValueError("HTTP video file source must be a valid HTTP/HTTPS URL")
            if not any(str(self.source).lower().endswith(e) for e in VIDEO_EXTENSIONS):
                warnings.warn(f"URL does not appear to point to a video file: {self.source}")
        if self.stream_key is None:
            h = uuid.uuid4().hex[:8]
            if self.type == InputType.CAMERA:
                self.stream_key = f"camera_{self.source}_{h}"
            elif self.type == InputType.VIDEO_FILE:
                self.stream_key = f"video_{os.path.splitext(self.source.rsplit('/', 1)[-1])[0]}_{h}"
            elif self.type == InputType.RTSP_STREAM:
                self.stream_key = f"rtsp_{h}"
            elif self.type == InputType.HTTP_STREAM:
                self.stream_key = f"http_{h}"
            else:
                self.stream_key = f"http_video_{h}"
        if self.stream_group_key is None:
            self.stream_group_key = f"stream_group_{self.stream_key}"

    def to_dict(self) -> Dict[str, Any]:
        d = dataclasses.asdict(self)
        d["type"] = self.type.value
        d["model_input_type"] = self.model_input_type.value
        return d

    @classmethod
    def from_dict(cls, data):
        data = _map_copy(data)
        _convert(data, "type", InputType, "input type")
        _convert(data, "model_input_type", ModelInputType, "model input type")
        return cls(**data)


class _MapForm:
    def to_dict(self):
        return dataclasses.asdict(self)

    @classmethod
    def from_dict(cls, data):
        if not isinstance(data, dict):
            raise ValueError("Input data must be a dictionary")
        return cls(**data)


@dataclass
class PyFileOutputConfig(_MapForm):
    directory: str
    filename_pattern: str = "result_{frame_number}_{stream_key}_{timestamp}.json"
    max_files: Optional[int] = None

    def __post_init__(self):
        if not self.directory:
            raise ValueError("Directory cannot be empty")
        if not self.filename_pattern:
            raise ValueError("Filename pattern cannot be empty")
        if self.max_files is not None and self.max_files <= 0:
            raise ValueError("Max files must be positive")


@dataclass
class PyKafkaOutputConfig(_MapForm):
    topic: str
    bootstrap_servers: str
    key_field: str = "stream_key"
    producer_config: Optional[Dict[str, Any]] = None

    def __post_init__(self):
        if not self.topic:
            raise ValueError("Topic cannot be empty")
        if not self.bootstrap_servers:
            raise ValueError("Bootstrap servers cannot be empty")
        if not self.key_field:
            raise ValueError("Key field cannot be empty")


@dataclass
class PyOutputConfig:
    type: OutputType
    file_config: Optional[PyFileOutputConfig] = None
    kafka_config: Optional[PyKafkaOutputConfig] = None
    insight_rules_config: Optional[Any] = None
    apply_insight_rules: bool = False
    save_original_results: bool = True

    def __post_init__(self):
        if self.type in (OutputType.FILE, OutputType.BOTH) and not self.file_config:
            raise ValueError("file_config is required when output type includes FILE")
        if self.type in (OutputType.KAFKA, OutputType.BOTH) and not self.kafka_config:
            raise ValueError("kafka_config is required when output type includes KAFKA")
        if self.apply_insight_rules and not self.insight_rules_config:
            raise ValueError("insight_rules_config is required when apply_insight_rules is True")

    def to_dict(self):
        d = {"type": self.type.value,
             "file_config": self.file_config.to_dict() if self.file_config else None,
             "kafka_config": self.kafka_config.to_dict() if self.kafka_config else None,
             "apply_insight_rules": self.apply_insight_rules,
             "save_original_results": self.save_original_results}
        if self.insight_rules_config is not None:
            d["insight_rules_config"] = self.insight_rules_config.to_dict()
        return d

    @classmethod
    def from_dict(cls, data):
        data = _map_copy(data)
        _convert(data, "type", OutputType, "output type")
        if data.get("file_config"):
            data["file_config"] = PyFileOutputConfig.from_dict(data["file_config"])
        if data.get("kafka_config"):
            data["kafka_config"] = PyKafkaOutputConfig.from_dict(data["kafka_config"])
        return cls(**data)


# ---- measurement --------------------------------------------------------------------

def best(fn, repeat, number):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        times.append((time.perf_counter() - start) / number)
    return min(times)


def compare(label, native, python, repeat=7, number=20000):
    # Interleaved so that machine noise hits both sides alike.
    tn, tp = [], []
    for _ in range(repeat):
        tn.append(best(native, 1, number))
        tp.append(best(python, 1, number))
    n, p = min(tn), min(tp)
    print(f"{label:<48} native {n * 1e6:8.2f} us   python {p * 1e6:8.2f} us   ratio {p / n:6.2f}x")
    return p / n


def bench_inputs():
    sources = ("rtsp://10.0.0.5:554/live", 0)
    for source in sources:
        n, p = gs.InputConfig(source, fps=15, quality=90), PyInputConfig(source, fps=15, quality=90)
        assert n.to_dict().keys() == p.to_dict().keys() and n.type.value == p.type.value
        compare(f"InputConfig construction ({n.type.value}, AUTO)",
                lambda: gs.InputConfig(source, fps=15, quality=90),
                lambda: PyInputConfig(source, fps=15, quality=90))
    n, p = gs.InputConfig(sources[0]), PyInputConfig(sources[0])
    nd, pd = n.to_dict(), p.to_dict()
    assert list(nd) == list(pd)
    compare("InputConfig.to_dict", n.to_dict, p.to_dict)
    compare("InputConfig.from_dict", lambda: gs.InputConfig.from_dict(nd), lambda: PyInputConfig.from_dict(pd))
    compare("InputConfig round trip (from_dict(to_dict()))", lambda: gs.InputConfig.from_dict(n.to_dict()),
            lambda: PyInputConfig.from_dict(p.to_dict()))


def bench_outputs():
    producer = {"acks": "all", "linger.ms": 5, "compression.type": "lz4"}
    n = gs.OutputConfig(gs.OutputType.BOTH, gs.FileOutputConfig("/tmp/results", max_files=100),
                        gs.KafkaOutputConfig("results", "127.0.0.1:9092", producer_config=producer))
    p = PyOutputConfig(OutputType.BOTH, PyFileOutputConfig("/tmp/results", max_files=100),
                       PyKafkaOutputConfig("results", "127.0.0.1:9092", producer_config=producer))
    assert n.to_dict() == p.to_dict()
    nd, pd = n.to_dict(), p.to_dict()
    compare("OutputConfig BOTH to_dict", n.to_dict, p.to_dict)
    compare("OutputConfig BOTH from_dict", lambda: gs.OutputConfig.from_dict(nd),
            lambda: PyOutputConfig.from_dict(pd))
    compare("OutputConfig BOTH round trip", lambda: gs.OutputConfig.from_dict(n.to_dict()),
            lambda: PyOutputConfig.from_dict(p.to_dict()))


if __name__ == "__main__":
    bench_inputs()
    bench_outputs()
