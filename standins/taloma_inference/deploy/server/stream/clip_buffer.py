"""Stand-in for the platform's video chunk buffer.

Not part of the product. Gathers Base64 frames per stream key; a chunk is complete at
the add that finds the stream's frames spanning the asked duration at the frame rate
(10 fps when none is given) or the first frame older than the time-out. The chunk's
"video_data" is an MJPEG AVI written by OpenCV. `failures` maps an operation name
("start", "stop", "add_frame") to an exception that the operation then raises.
"""

import base64
import datetime
import os
import tempfile
import time

import cv2
import numpy as np

_DEFAULT_FPS = 10


class VideoBufferManager:
    def __init__(self):
        self.is_running = False
        self.failures = {}
        self._streams = {}
        self._chunks = 0
        self._frames_added = 0

    def __bool__(self):
        return True

    def _maybe_fail(self, operation):
        error = self.failures.get(operation)
        if error is not None:
            raise error

    async def start(self):
        self._maybe_fail("start")
        self.is_running = True

    async def stop(self):
        self._maybe_fail("stop")
        self.is_running = False
        self._streams.clear()

    async def add_frame(self, stream_key, base64_frame, metadata):
        self._maybe_fail("add_frame")
        fps = metadata.get("fps") or _DEFAULT_FPS
        duration = float(metadata.get("chunk_duration_seconds", 5.0))
        timeout = float(metadata.get("timeout_seconds", 10.0))
        buf = self._streams.get(stream_key)
        if buf is None:
            buf = self._streams[stream_key] = {"frames": [], "since": time.monotonic(), "next": 0}
        buf["frames"].append(base64_frame)
        self._frames_added += 1
        spanned = len(buf["frames"]) >= max(1, round(fps * duration))
        if not spanned and time.monotonic() - buf["since"] < timeout:
            return None
        frames = buf["frames"]
        first = buf["next"]
        buf.update(frames=[], since=time.monotonic(), next=first + len(frames))
        self._chunks += 1
        return {
            "video_data": _mjpeg_avi(frames, fps),
            "metadata": {"start_frame": first, "end_frame": first + len(frames) - 1,
                         "input_order": self._chunks, "fps": fps},
            "frame_count": len(frames),
            "duration_seconds": len(frames) / fps,
            "fps": fps,
            "chunk_created_time": datetime.datetime.now(datetime.timezone.utc).isoformat(),
        }

    def get_metrics(self):
        return {"frames_added": self._frames_added, "chunks_created": self._chunks,
                "buffered_streams": len(self._streams)}

    def reset_metrics(self):
        self._frames_added = 0
        self._chunks = 0


def _mjpeg_avi(frames, fps):
    images = [cv2.imdecode(np.frombuffer(base64.b64decode(f), np.uint8), cv2.IMREAD_COLOR) for f in frames]
    images = [img for img in images if img is not None]
    if not images:
        return b""
    h, w = images[0].shape[:2]
    fd, path = tempfile.mkstemp(suffix=".avi")
    os.close(fd)
    try:
        writer = cv2.VideoWriter(path, cv2.VideoWriter_fourcc(*"MJPG"), float(fps), (w, h))
        for img in images:
            writer.write(img if img.shape[:2] == (h, w) else cv2.resize(img, (w, h)))
        writer.release()
        with open(path, "rb") as fh:
            return fh.read()
    finally:
        os.unlink(path)
