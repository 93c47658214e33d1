"""Stand-in for the platform's frame-difference helpers.

Not part of the product. `FrameDifferenceProcessor` carries a difference as a
half-scale signed image: d = round((current - reference) / 2) + 128, clipped to
0..255, sent as a JPEG; the rebuild is reference + 2 * (d - 128). The rebuild
needs exactly the reference the difference was taken against.
"""

import base64

import cv2
import numpy as np

_OFFSET = 128
_SCALE = 2


class FrameDifferenceProcessor:
    def __init__(self, change_threshold=8, min_changed_ratio=0.0):
        self.change_threshold = int(change_threshold)
        self.min_changed_ratio = float(min_changed_ratio)

    def calculate_frame_difference(self, reference, current):
        """Answers (difference image, metadata); metadata "has_changes" is false when
        no pixel moved by more than the change threshold."""
        ref = np.asarray(reference)
        cur = np.asarray(current)
        if ref.shape != cur.shape:
            raise ValueError("frames differ in shape: %s vs %s" % (ref.shape, cur.shape))
        delta = cur.astype(np.int16) - ref.astype(np.int16)
        changed = np.abs(delta).max(axis=-1) > self.change_threshold if delta.ndim == 3 \
            else np.abs(delta) > self.change_threshold
        ratio = float(np.count_nonzero(changed)) / max(1, changed.size)
        diff = np.clip(np.rint(delta / _SCALE) + _OFFSET, 0, 255).astype(np.uint8)
        metadata = {
            "has_changes": bool(ratio > self.min_changed_ratio),
            "changed_ratio": ratio,
            "scale": _SCALE,
            "offset": _OFFSET,
            "shape": list(cur.shape),
        }
        return diff, metadata

    calculate_frame_delta = calculate_frame_difference

    def encode_frame_difference(self, difference, metadata, compression_quality=85):
        """Base64 text of the JPEG-encoded difference, or "" when nothing changed."""
        if difference is None or not (metadata or {}).get("has_changes", False):
            return ""
        ok, buf = cv2.imencode(".jpg", np.asarray(difference),
                               [cv2.IMWRITE_JPEG_QUALITY, int(compression_quality)])
        if not ok:
            return ""
        return base64.b64encode(buf.tobytes()).decode("ascii")

    encode_frame_delta = encode_frame_difference

    def reconstruct_frame(self, reference, difference, metadata=None):
        """reference + scale * (difference - offset), or None when they do not fit."""
        if reference is None or difference is None:
            return None
        metadata = metadata or {}
        ref = np.asarray(reference)
        diff = np.asarray(difference)
        if ref.shape != diff.shape:
            return None
        scale = int(metadata.get("scale", _SCALE))
        offset = int(metadata.get("offset", _OFFSET))
        out = ref.astype(np.int16) + scale * (diff.astype(np.int16) - offset)
        return np.clip(out, 0, 255).astype(np.uint8)


class IntelligentFrameCache:
    """Frame-similarity cache: per stream, the last few frames with the model results
    given for them. A frame the comparator finds similar to a kept one (newest first)
    is answered with that frame's result ("use_cache"); otherwise "process". Entries
    leave by count per stream and by age."""

    def __init__(self, max_frames_per_stream=5, max_age_seconds=30.0):
        import threading

        self.max_frames_per_stream = int(max_frames_per_stream)
        self.max_age_seconds = float(max_age_seconds)
        self._streams = {}
        self._next_id = 0
        self._lock = threading.Lock()

    def _fresh(self, stream_key):
        import time

        entries = self._streams.get(stream_key, [])
        limit = time.monotonic() - self.max_age_seconds
        while entries and entries[0]["time"] < limit:
            entries.pop(0)
        return list(entries)

    def should_use_cache(self, frame, stream_key, comparator):
        with self._lock:
            entries = self._fresh(stream_key)
        for entry in reversed(entries):
            similar, score = comparator.compare(entry["frame"], frame, stream_key)
            if similar:
                return "use_cache", {"entry_id": entry["id"], "score": score}
        return "process", None

    def get_cached_result(self, stream_key, action_data):
        entry_id = (action_data or {}).get("entry_id")
        with self._lock:
            for entry in self._streams.get(stream_key, ()):
                if entry["id"] == entry_id:
                    return entry["result"]
        return None

    def cache_frame_result(self, stream_key, frame, result, input_hash=None):
        import time

        with self._lock:
            self._next_id += 1
            entries = self._streams.setdefault(stream_key, [])
            entries.append({"id": self._next_id, "frame": frame, "result": result,
                            "input_hash": input_hash, "time": time.monotonic()})
            del entries[:-self.max_frames_per_stream or None]
