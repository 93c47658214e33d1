"""Stand-in for the platform's client streaming package: the configuration records of
``gateway_setup``, offered here, and the client streaming engine ``StreamingGateway``.

The engine streams on a thread of its own: it makes one result per input every
``interval`` seconds and hands each to the result callback. Tests steer engines by
service id through ``StreamingGateway.behaviours``:

- "false": ``start_streaming`` answers False;
- "raise": ``start_streaming`` raises RuntimeError("engine failed to start");
- "block": ``start_streaming`` waits until ``StreamingGateway.release`` is set
  (``stop_streaming`` does not end the wait), then streams;
- "end": streams ``end_after`` results per input, then stops on its own.
"""
import threading
import time

from .gateway_setup import (
    FileOutputConfig,
    InputConfig,
    InputType,
    KafkaOutputConfig,
    ModelInputType,
    OutputConfig,
    OutputType,
)

__all__ = [
    "FileOutputConfig",
    "InputConfig",
    "InputType",
    "KafkaOutputConfig",
    "ModelInputType",
    "OutputConfig",
    "OutputType",
    "StreamingGateway",
]


class StreamingGateway:
    """Client streaming engine of one service: streams its inputs to the service."""

    behaviours = {}  # service id -> "false" | "raise" | "block" | "end"
    release = threading.Event()
    interval = 0.05
    end_after = 3

    def __init__(self, session, service_id, output_config=None, inputs_config=None, result_callback=None,
                 strip_input_from_result=True):
        self.session = session
        self.service_id = service_id
        self.output_config = output_config
        self.inputs_config = inputs_config
        self.result_callback = result_callback
        self.strip_input_from_result = strip_input_from_result
        self.send_to_api = None
        self.results = 0
        self._stop = threading.Event()
        self._thread = None

    @property
    def is_streaming(self):
        return self._thread is not None and self._thread.is_alive()

    def start_streaming(self, send_to_api=False):
        behaviour = self.behaviours.get(self.service_id)
        if behaviour == "false":
            return False
        if behaviour == "raise":
            raise RuntimeError("engine failed to start")
        if behaviour == "block":
            self.release.wait()
        self.send_to_api = send_to_api
        self._stop.clear()
        limit = self.end_after if behaviour == "end" else None
        self._thread = threading.Thread(target=self._stream, args=(limit,), daemon=True,
                                        name=f"StreamingGateway-{self.service_id}")
        self._thread.start()
        return True

    def stop_streaming(self):
        self._stop.set()
        thread = self._thread
        if thread is not None and thread is not threading.current_thread():
            thread.join(5.0)

    def _stream(self, limit):
        frame = 0
        while not self._stop.is_set() and (limit is None or frame < limit):
            frame += 1
            for config in self.inputs_config or []:
                result = {"stream_key": config.stream_key, "frame_number": frame, "timestamp": time.time(),
                          "result": {"service_id": self.service_id}}
                if not self.strip_input_from_result:
                    result["input"] = config.source
                if self.result_callback is not None:
                    self.result_callback(result)
                self.results += 1
            self._stop.wait(self.interval)
