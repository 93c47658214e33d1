"""Doubles and document builders for the aggregator tests."""
import collections
import threading
import time


def wait_for(predicate, timeout=10.0, step=0.005):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def document(camera=None, group=None, order=None, wrap=False, tag=None, **payload_extra):
    """An ApplicationResult as the producer worker writes it (payload as the element),
    or with the payload wrapped under "input_stream"."""
    info = {}
    if camera is not None:
        info["camera_name"] = camera
    if group is not None:
        info["camera_group"] = group
    payload = {"content": "", "camera_info": info, **payload_extra}
    if order is not None:
        payload["input_order"] = order
    doc = {"application_name": "app", "input_streams": [{"input_stream": payload} if wrap else payload]}
    if tag is not None:
        doc["tag"] = tag
    return doc


class _SyncSide:
    def __init__(self, owner):
        self._owner = owner

    def close(self):
        self._owner.note_close()


class ScriptedClient:
    """One Kafka deployment client held in memory. Messages queued in `messages` are
    handed out in order (an exception instance is raised instead); an empty script
    answers None after a short wait. `gate`, when set to an Event, holds each call
    until the event is set. Closes are counted, and a close that comes while a call is
    in progress is remembered."""

    def __init__(self, session=None, deployment_id=None, **kwargs):
        self.session, self.deployment_id, self.kwargs = session, deployment_id, kwargs
        self.messages = collections.deque()
        self.timeouts = []
        self.produced = []
        self.produce_error = None
        self.gate = None
        self.entered = threading.Event()
        self.closes = 0
        self.calls_in_progress = 0
        self.closed_during_call = False
        self.sync_kafka = _SyncSide(self)
        self._lock = threading.Lock()

    def _enter(self):
        with self._lock:
            self.calls_in_progress += 1
        self.entered.set()
        gate = self.gate
        if gate is not None:
            gate.wait(30)

    def _leave(self):
        with self._lock:
            self.calls_in_progress -= 1

    def consume_message(self, timeout):
        self.timeouts.append(timeout)
        self._enter()
        try:
            try:
                item = self.messages.popleft()
            except IndexError:
                time.sleep(min(timeout, 0.005))
                return None
            if isinstance(item, BaseException):
                raise item
            return item
        finally:
            self._leave()

    def produce_message(self, message, key):
        self._enter()
        try:
            if self.produce_error is not None:
                raise self.produce_error
            self.produced.append((key, message))
        finally:
            self._leave()

    def close(self):
        self.note_close()

    def note_close(self):
        with self._lock:
            self.closes += 1
            if self.calls_in_progress:
                self.closed_during_call = True


class ClientFactory:
    """Put in place of TalomaKafkaDeployment: records every client it makes."""

    def __init__(self):
        self.made = []

    def __call__(self, *args, **kwargs):
        client = ScriptedClient(*args, **kwargs)
        self.made.append(client)
        return client


def messages(caplog, level):
    return [r.getMessage() for r in caplog.records if r.levelno == level]
