"""Waits, time-outs, intervals and the similarity threshold of the stream, aggregation and
proxy modules, in one table: every setting takes every kind of number alike, refuses NaN and
infinities (ValueError), a bool (numpy's too) or text where a number belongs (TypeError),
and a value at or below zero where it would spin or fail every operation; at
construction, at attribute set (the field keeps its value) and at the call. A number
past the float range is a wait without bound where a huge wait is one, else refused like
an infinity. The boundary values that mean something are taken."""
import logging
import threading
import time
from dataclasses import dataclass
from decimal import Decimal
from fractions import Fraction
from typing import Callable, Optional

import numpy
import pytest

from taloma_inference.deploy.aggregator import ingestor
from taloma_common.session import Session
from taloma_inference.deploy.aggregator.synchronizer import ResultsSynchronizer
from taloma_inference.deploy.server.proxy.proxy_front import TalomaProxyInterface
from taloma_inference.deploy.server.stream import feed_director, kafka_emitter, kafka_intake
from taloma_inference.deploy.server.stream.feed_probe import StreamDebugLogger
from taloma_inference.deploy.server.stream.frame_runner import InferenceWorker

NAN, INF = float("nan"), float("inf")
HUGE = 10 ** 400  # past the float range
# One value in each kind of number; each is valid for every setting of the table.
KINDS = (2, numpy.int64(2), numpy.float32(0.25), numpy.float64(0.25), Decimal("0.25"), Fraction(1, 4))


class NoClient:
    """A Kafka deployment client that records its construction and does nothing else."""
    made = []

    def __init__(self, *args, **kwargs):
        NoClient.made.append(args)


@pytest.fixture
def no_kafka(monkeypatch):
    NoClient.made = []
    for module in (kafka_intake, kafka_emitter, ingestor):
        monkeypatch.setattr(module, "TalomaKafkaDeployment", NoClient)
    return NoClient.made


def consumer(v):
    return kafka_intake.KafkaConsumerWorker("w", None, "d", "i", None, poll_timeout=v)


def producer(v):
    return kafka_emitter.KafkaProducerWorker("w", None, "d", "i", None, produce_timeout=v)


def runner(timeout=30.0, threshold=0.95):
    return InferenceWorker("w", None, None, None, process_timeout=timeout, enable_video_buffering=False,
                           ssim_threshold=threshold)


def manager(v=30.0):
    return feed_director.StreamManager(None, "d", "i", None, debug_log_interval=v)


def results_ingestor(v=60.0):
    return ingestor.ResultsIngestor(["a"], None, consumer_timeout=v)


def enable_debug_logging(m, v):
    m.enable_debug_logging(v)
    return m.debug_logger.log_interval


def get_results(ing, v):
    return ing.get_results("a", v)


def get_all_results(ing, v):
    return ing.get_all_results(v)


def lock_acquire(s, v):
    got = s._lock.acquire(True, v)
    if got:
        s._lock.release()
    return got


@dataclass
class Setting:
    owner: str                      # the class (and call) the setting belongs to
    name: str                       # the name the error gives
    make: Callable                  # value -> the object, built with the setting
    field: Optional[str] = None     # the writable field of the setting, if any
    call: Optional[Callable] = None  # (object, value): a call taking the setting
    floor: str = "any"              # "positive", "not_negative" or "any"
    optional: bool = False          # None leaves the setting as it is
    unbounded: bool = False         # a wait too long for the platform is a wait without bound
    good: tuple = ()                # boundary values that are taken
    more_bad: tuple = ()            # the setting's own refusals: (value, error, text)


BELOW_CLIENT_WAIT = r"must be at least 0.001 \(the Kafka client waits in whole milliseconds\)"
SETTINGS = [
    Setting("KafkaConsumerWorker", "poll_timeout", consumer, field="poll_timeout", good=(0, -1.0, 1e300)),
    Setting("KafkaProducerWorker", "produce_timeout", producer, field="produce_timeout", floor="positive",
            good=(1e-3, 1e300)),
    Setting("InferenceWorker", "process_timeout", lambda v: runner(timeout=v), field="process_timeout",
            floor="positive", good=(1e-3, 1e300)),
    Setting("InferenceWorker", "ssim_threshold", lambda v: runner(threshold=v), good=(-1.5, 0, 1, 1.01)),
    Setting("StreamDebugLogger", "log_interval", lambda v: StreamDebugLogger(log_interval=v), field="log_interval",
            good=(0, -5.0, 1e300)),
    Setting("StreamManager", "debug_log_interval", manager, good=(0, -1)),
    Setting("StreamManager.enable_debug_logging", "log_interval", lambda v: manager(), call=enable_debug_logging,
            optional=True, good=(0.0, -1.0, 10)),
    Setting("ResultsIngestor", "consumer_timeout", results_ingestor, field="consumer_timeout", floor="positive",
            good=(1e-3, 1e300), more_bad=((9e-4, ValueError, BELOW_CLIENT_WAIT), (1e-9, ValueError, BELOW_CLIENT_WAIT))),
    Setting("ResultsIngestor.get_results", "timeout", lambda v: results_ingestor(), call=get_results,
            floor="not_negative", unbounded=True, good=(0,)),
    Setting("ResultsIngestor.get_all_results", "timeout", lambda v: results_ingestor(), call=get_all_results,
            floor="not_negative", unbounded=True, good=(0,)),
    Setting("ResultsSynchronizer", "sync_timeout", lambda v: ResultsSynchronizer({}, v), field="sync_timeout",
            good=(0, -1.5, 1e300)),
    Setting("TalomaProxyInterface", "input_url_timeout",
            lambda v: TalomaProxyInterface(Session(), "d", "i", 8000, None, input_url_timeout=v),
            field="input_url_timeout", floor="positive", good=(1e-3, 1e300)),
    Setting("ResultsSynchronizer._lock.acquire", "timeout", lambda v: ResultsSynchronizer({}), call=lock_acquire,
            unbounded=True),
]
DEFAULTS = {"poll_timeout": 1.0, "produce_timeout": 10.0, "process_timeout": 30.0, "log_interval": 30.0,
            "consumer_timeout": 60.0, "sync_timeout": 60.0, "input_url_timeout": 60.0}


def bad_values(s):
    not_finite = (NAN, INF, -INF, numpy.float32("nan"), numpy.float64("-inf"), Decimal("Infinity"))
    out = [(v, ValueError, "must be a finite number") for v in not_finite]
    kinds = "int or float or None" if s.optional else "int or float"
    out += [(True, TypeError, f"must be {kinds}, not bool"), (numpy.True_, TypeError, f"must be {kinds}, not numpy.bool_?"),
            ("1", TypeError, f"must be {kinds}, not str"), (b"1", TypeError, f"must be {kinds}, not bytes")]
    if not s.optional:
        out += [(None, TypeError, "must be int or float, not NoneType")]
    if not s.unbounded:  # no float holds it: refused as an infinity is
        out += [(v, ValueError, "must be a finite number") for v in (HUGE, -HUGE, Fraction(HUGE), Decimal("1e400"))]
    if s.floor == "positive":
        out += [(0, ValueError, "must be positive"), (-1.0, ValueError, "must be positive")]
    elif s.floor == "not_negative":
        out += [(-1e-9, ValueError, "must not be negative"), (-HUGE, ValueError, "must not be negative")]
    return out + list(s.more_bad)


def ways(s):
    return ["call"] if s.call else ["init"] + (["set"] if s.field else [])


def built(s):
    """The object with the setting at its default, for the set and call rows."""
    return s.make(DEFAULTS.get(s.field))


def case(s, way, v, *rest):
    shown = repr(v) if len(repr(v)) < 40 else f"huge-{type(v).__name__}"
    return pytest.param(s, way, v, *rest, id=f"{s.owner}-{s.name}-{way}-{shown}")


@pytest.mark.parametrize("setting, way, value, error, text",
                         [case(s, way, v, error, text) for s in SETTINGS for way in ways(s)
                          for v, error, text in bad_values(s)])
def test_refused(no_kafka, setting, way, value, error, text):
    message = f"^{setting.name} {text}$"
    if way == "init":
        with pytest.raises(error, match=message):
            setting.make(value)
        assert no_kafka == []  # refused before any client was made
        return
    obj = built(setting)
    if way == "set":
        before = getattr(obj, setting.field)
        with pytest.raises(error, match=message):
            setattr(obj, setting.field, value)
        assert getattr(obj, setting.field) == before
        return
    queued = setting.call in (get_results, get_all_results)
    if queued:
        obj.results_queues["a"].put((0, 0, {"r": 1}))
    logger_before = (obj.debug_logger.log_interval, obj.debug_logger.enabled) if hasattr(obj, "debug_logger") else None
    with pytest.raises(error, match=message):
        setting.call(obj, value)
    if queued:
        assert obj.results_queues["a"].qsize() == 1  # the refused call took nothing
    if logger_before:
        assert (obj.debug_logger.log_interval, obj.debug_logger.enabled) == logger_before


@pytest.mark.parametrize("setting, way, value",
                         [case(s, way, v) for s in SETTINGS for way in ways(s) for v in s.good])
def test_boundaries_taken(no_kafka, setting, way, value):
    if way == "set":
        obj = built(setting)
        setattr(obj, setting.field, value)
        assert getattr(obj, setting.field) == value and type(getattr(obj, setting.field)) is float
    elif way == "init":
        obj = setting.make(value)
        if setting.field:
            assert getattr(obj, setting.field) == value and type(getattr(obj, setting.field)) is float
        elif setting.name == "ssim_threshold":
            assert obj.ssim_comparator.threshold == value and obj.txh.ssim_comparator.threshold == value
        else:
            assert obj.debug_logger.log_interval == value
    elif setting.call is enable_debug_logging:
        assert setting.call(built(setting), value) == value
    else:  # a time-out of 0 takes only what is queued
        ing = built(setting)
        assert setting.call(ing, value) in (None, [])
        ing.results_queues["a"].put((0, 0, {"r": 1}))
        assert setting.call(ing, value) in ({"r": 1}, [{"r": 1}])


def held(setting, obj, value):
    """What the object holds or answers once `value` was given."""
    if setting.call is not None:
        if setting.call in (get_results, get_all_results):
            obj.results_queues["a"].put((0, 0, {"r": 1}))  # answered at once
        return setting.call(obj, value)
    if setting.field:
        return getattr(obj, setting.field)
    if setting.name == "ssim_threshold":
        return obj.ssim_comparator.threshold
    return obj.debug_logger.log_interval


@pytest.mark.parametrize("setting, way, value",
                         [case(s, way, v) for s in SETTINGS for way in ways(s) for v in KINDS])
def test_every_number_kind_is_taken_as_float_converts_it(no_kafka, setting, way, value):
    if way == "set":
        obj = built(setting)
        setattr(obj, setting.field, value)
    else:
        obj = setting.make(value if way == "init" else DEFAULTS.get(setting.field))
    got = held(setting, obj, value)
    if setting.call is get_results or setting.call is get_all_results:
        assert got in ({"r": 1}, [{"r": 1}])
    elif setting.call is lock_acquire:
        assert got is True
    else:
        assert got == float(value) and type(got) is float


def hold_lock_briefly(lock):
    """Holds `lock` in another thread and lets it go 0.05 s after this returns."""
    held_now, release = threading.Event(), threading.Event()

    def holder():
        with lock:
            held_now.set()
            release.wait(5)

    t = threading.Thread(target=holder)
    t.start()
    assert held_now.wait(5)
    later = threading.Timer(0.05, release.set)
    later.start()
    return lambda: (t.join(), later.join())


def test_waits_too_long_for_the_platform_are_long_waits(no_kafka, caplog):
    """A time-out past threading.TIMEOUT_MAX, or past the float range, waits for the result
    (or the lock) instead of failing at once."""
    caplog.set_level(logging.ERROR)
    ing = results_ingestor()
    for huge in (1e300, 2 ** 64, HUGE, Fraction(HUGE), Decimal("1e400")):
        later = threading.Timer(0.05, ing.results_queues["a"].put, [(0, 0, {"r": 1})])
        later.start()
        assert ing.get_results("a", huge) == {"r": 1}
        later.join()
    assert caplog.records == []

    s = ResultsSynchronizer({})
    # Just under the platform's limit: counted in nanoseconds from now, the deadline
    # is past what the clock holds.
    for huge in (1e300, threading.TIMEOUT_MAX - 1.5, HUGE):
        done = hold_lock_briefly(s._lock)
        assert s._lock.acquire(True, huge) is True
        s._lock.release()
        done()
    with pytest.raises(ValueError, match="timeout value must be a non-negative number"):
        s._lock.acquire(True, -HUGE)


class MillisecondClient(NoClient):
    """A Kafka client whose consume waits as the real one does: whole milliseconds, and
    less than one is no wait at all."""
    calls = 0

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.sync_kafka = self

    def consume_message(self, timeout):
        MillisecondClient.calls += 1
        time.sleep(int(timeout * 1000) / 1000)
        return None

    def close(self):
        pass


@pytest.mark.parametrize("timeout", [1e-3, 9e-4, 1e-9])
def test_idle_consumer_thread_does_not_spin(monkeypatch, timeout):
    """A consumer time-out below the client's least wait is refused; any that is taken
    makes the idle thread wait in every consume."""
    monkeypatch.setattr(ingestor, "TalomaKafkaDeployment", MillisecondClient)
    MillisecondClient.calls = 0
    try:
        ing = ingestor.ResultsIngestor(["a"], None, consumer_timeout=timeout)
    except ValueError as e:
        assert str(e) == "consumer_timeout " + BELOW_CLIENT_WAIT.replace("\\", "")
        return
    start = time.monotonic()
    ing.start_streaming()
    time.sleep(0.2)
    ing.stop_streaming()  # joins the thread
    elapsed = time.monotonic() - start
    # Each consume sleeps at least a millisecond; a spin makes thousands in this time.
    assert 0 < MillisecondClient.calls <= elapsed / 1e-3 + 1
