"""KafkaProducerWorker with a scripted deployment client: construction, start/stop,
metrics, and the processing loop's produce handling and back-off."""
import asyncio
import logging

import pytest

from kafka_kit import REAL_SLEEP, lines, run, settle
from taloma_inference.deploy.server.stream import kafka_emitter

MOD = "taloma_inference.deploy.server.stream.kafka_emitter"


def make(queue=None, **kwargs):
    kwargs.setdefault("worker_id", "w1")
    kwargs.setdefault("session", None)
    kwargs.setdefault("deployment_id", "d1")
    kwargs.setdefault("deployment_instance_id", "i1")
    return kafka_emitter.KafkaProducerWorker(output_queue=queue if queue is not None else asyncio.Queue(), **kwargs)


def result(key="cam1", **extra):
    return {"message_key": key, "input_stream": {"content": "QUJD"}, "camera_info": {}, "model_result": [],
            "insight_rules_result": None, **extra}


@pytest.mark.parametrize("pipeline", ["", "0" * 24, "pipe7"])
def test_client_built_with_five_positional_arguments(scripted, log, pipeline):
    session = object()
    w = make(session=session, serving_pipeline_id=pipeline, app_name="a", app_version="1", produce_timeout=3)
    (client,) = scripted
    assert client.args == (session, "d1", "server", "d1-producer-w1", "i1-producer-w1")
    assert client.kwargs == {}
    assert (w.produce_timeout, type(w.produce_timeout), w.serving_pipeline_id) == (3.0, float, pipeline)
    assert w.logger.name == MOD + ".w1"
    assert lines(log) == ["Initialized KafkaProducerWorker: w1"]


@pytest.mark.parametrize("arg, value", [
    ("worker_id", None), ("deployment_id", 1), ("deployment_instance_id", None), ("app_name", None),
    ("app_version", 2), ("produce_timeout", "10"), ("produce_timeout", False), ("serving_pipeline_id", None),
])
def test_argument_kinds_refused(scripted, arg, value):
    with pytest.raises(TypeError, match=arg):
        make(**{arg: value})
    assert scripted == []


def test_client_failure_propagates_before_logging(monkeypatch, log):
    def broken(*a, **k):
        raise OSError("no client")
    monkeypatch.setattr(kafka_emitter, "TalomaKafkaDeployment", broken)
    with pytest.raises(OSError, match="no client"):
        make()
    assert lines(log) == []


def test_fresh_metrics_and_reset(scripted):
    q = asyncio.Queue()
    q.put_nowait(1)
    w = make(q)
    assert w.get_metrics() == {"worker_id": "w1", "is_running": False, "is_active": True, "messages_consumed": 0,
                               "messages_produced": 0, "messages_failed": 0, "last_produce_time": None,
                               "output_queue_size": 1}
    w.messages_consumed = w.messages_produced = w.messages_failed = 4
    w.reset_metrics()
    assert [w.messages_consumed, w.messages_produced, w.messages_failed, w.last_produce_time] == [0, 0, 0, None]


def test_lifecycle_texts_and_restart(scripted, log):
    async def scenario():
        q = asyncio.Queue()
        w = make(q)
        await w.stop()
        await w.start()
        await w.start()
        await settle(lambda: q._getters)  # waiting in the get
        task = w._processing_task
        await w.stop()
        assert task.done() and not task.cancelled()
        assert scripted[0].close_calls == 1
        await w.start()
        assert w._processing_task is not task
        await w.stop()

    run(scenario())
    assert lines(log)[:9] == [
        "Initialized KafkaProducerWorker: w1",
        "Async producer set up successfully for worker w1", "Started KafkaProducerWorker: w1",
        "Producer worker w1 is already running", "Producer w1 active (loop #1) - queue size: 0",
        "Stopping KafkaProducerWorker: w1", "Processing loop ended for producer worker w1",
        "Kafka connections closed for worker w1", "Stopped KafkaProducerWorker: w1"]


@pytest.mark.parametrize("result_, text", [
    (False, "Failed to set up async Kafka producer"),
    (RuntimeError("no broker"), "no broker"),
])
def test_failed_set_up(scripted, log, result_, text):
    async def scenario():
        w = make()
        scripted[0].ensure_result = result_
        with pytest.raises(RuntimeError, match="^Failed to set up async producer: " + text + "$"):
            await w.start()
        assert (w.is_running, w.is_active, w._processing_task) == (False, False, None)
        assert scripted[0].close_calls == 1  # a failed start leaves its client closed
        await w.stop()
        assert scripted[0].close_calls == 1

    run(scenario())
    assert lines(log, logging.ERROR) == ["Failed to set up async producer for worker w1: " + text]


def test_start_without_loop(scripted):
    w = make()
    with pytest.raises(RuntimeError, match="^No event loop available for producer worker startup$"):
        w.start().send(None)
    assert not w.is_running


@pytest.mark.parametrize("loop_answer, warning", [
    ("closed", "Event loop is closed, skipping async Kafka cleanup for worker w1"),
    (RuntimeError("whatever"), "No running event loop, skipping async Kafka cleanup for worker w1"),
])
def test_stop_skips_close_without_live_loop(scripted, log, monkeypatch, loop_answer, warning):
    async def scenario():
        w = make()
        await w.start()
        real = asyncio.get_running_loop

        class Closed:
            def is_closed(self):
                return True

        def fake():
            if isinstance(loop_answer, BaseException):
                raise loop_answer
            return Closed()

        monkeypatch.setattr(asyncio, "get_running_loop", fake)
        try:
            await w.stop()
        finally:
            monkeypatch.setattr(asyncio, "get_running_loop", real)
        assert scripted[0].close_calls == 0 and not w.is_running
        await w.stop()  # no longer running: nothing

    run(scenario())
    assert lines(log, logging.WARNING) == [warning]
    assert "Stopped KafkaProducerWorker: w1" not in lines(log)


def test_stop_logs_close_error(scripted, log):
    async def scenario():
        w = make()
        await w.start()
        scripted[0].close_error = OSError("close broke")
        await w.stop()

    run(scenario())
    assert lines(log, logging.ERROR) == ["Error closing Kafka for producer worker w1: close broke"]
    assert lines(log)[-1] == "Stopped KafkaProducerWorker: w1"


def test_produces_keyed_documents_and_counts(scripted, log):
    async def scenario():
        q = asyncio.Queue()
        w = make(q, app_name="app")
        for m in (result("a"), {"input_stream": {}}, None, [1], result("b", insight_rules_result={"x": 1})):
            q.put_nowait(m)
        await w.start()
        await settle(lambda: w.messages_produced + w.messages_failed == 5)
        m = w.get_metrics()
        assert (m["messages_consumed"], m["messages_produced"], m["messages_failed"]) == (3, 3, 2)
        assert m["last_produce_time"].endswith("+00:00")
        await w.stop()

    run(scenario())
    produced = scripted[0].produced
    assert [key for _, key in produced] == ["a", None, "b"]
    assert produced[0][0]["application_name"] == "app"
    assert [e for e in lines(log, logging.ERROR)] == [
        "Error producing message in producer worker w1: message must be dict, not NoneType",
        "Error producing message in producer worker w1: message must be dict, not list"]
    debug = lines(log, logging.DEBUG)
    assert "Producing key=a pp=no out_q=4" in debug and "Producing key=b pp=yes out_q=0" in debug
    assert "Producing key=None pp=no out_q=3" in debug
    assert "Produced key=b topic=dep_results" in debug
    assert "Producer w1 active (loop #1) - queue size: 5" in debug


@pytest.mark.parametrize("failure, line, counted, goes_on", [
    (asyncio.TimeoutError(), "Timeout producing message in producer worker w1", True, True),
    (RuntimeError("Event loop is closed"),
     "Runtime error producing message in producer worker w1: Event loop is closed", True, True),
    (RuntimeError("boom"), "Runtime error producing message in producer worker w1: boom", True, True),
    (ConnectionError("refused"), "Error producing message in producer worker w1: refused", True, True),
    (RuntimeError("x: cannot schedule new futures after shutdown"),
     "Producer worker w1 cannot produce due to event loop state: x: cannot schedule new futures after shutdown."
     " This may indicate shutdown is in progress.", False, False),
    (RuntimeError("the event loop is closed now"), None, False, False),
    (RuntimeError("no event loop available"), None, False, False),
    (RuntimeError("event loop is shutting down"), None, False, False),
])
def test_produce_failures(scripted, log, failure, line, counted, goes_on):
    async def scenario():
        q = asyncio.Queue()
        w = make(q)
        scripted[0].produce_script = [failure]
        q.put_nowait(result("a"))
        q.put_nowait(result("b"))
        await w.start()
        task = w._processing_task
        await settle(lambda: task.done() or w.messages_produced == 1)
        await REAL_SLEEP(0.01)
        assert w.messages_failed == (1 if counted else 0)
        assert task.done() is not goes_on and w.is_running
        if not goes_on:
            assert not task.cancelled() and q.qsize() == 1
        await w.stop()

    run(scenario())
    errors = lines(log, logging.ERROR)
    assert len(errors) == 1
    if line:
        assert errors == [line]
    if not goes_on:
        assert "Processing loop ended for producer worker w1" in lines(log)


def test_produce_time_out_cancels_and_next_message_goes_at_once(scripted, log):
    async def scenario():
        q = asyncio.Queue()
        w = make(q, produce_timeout=0.05)
        scripted[0].produce_script = [5.0, None]
        q.put_nowait(result("slow"))
        q.put_nowait(result("next"))
        await w.start()
        await settle(lambda: w.messages_produced == 1, timeout=2)
        assert w.messages_failed == 1
        await w.stop()

    run(scenario())
    assert [k for _, k in scripted[0].produced] == ["next"]
    assert lines(log, logging.ERROR) == ["Timeout producing message in producer worker w1"]


class FailingQueue:
    """A queue whose get fails `failures` times, then serves `items` and waits."""

    def __init__(self, failures, items):
        self.failures, self.items = failures, list(items)

    def qsize(self):
        return len(self.items)

    async def get(self):
        while True:
            if self.failures:
                self.failures -= 1
                raise ValueError("get broke")
            if self.items:
                return self.items.pop(0)
            await REAL_SLEEP(0.001)


def test_back_off_sequence_pause_and_reset(scripted, sleeps, log):
    async def scenario():
        q = FailingQueue(6, [result("ok")])
        w = make(q)
        await w.start()
        await settle(lambda: w.messages_produced == 1)
        q.failures = 2
        await settle(lambda: len(sleeps) == 9)
        await w.stop()

    run(scenario())
    # Five errors, the pause, a sixth; one success; the next error starts at 1.0 again.
    assert sleeps == [1.0, 1.5, 2.25, 3.375, 5.0625, 30.0, 7.59375, 1.0, 1.5]
    errors = lines(log, logging.ERROR)
    assert errors[4] == "Error in producer loop for worker w1 (error #5): get broke"
    assert errors[5] == "Too many consecutive errors in producer worker w1, pausing..."
    assert errors[6] == "Error in producer loop for worker w1 (error #1): get broke"


def test_stop_in_back_off_is_not_absorbed(scripted, sleeps, log):
    sleeps.block_from = 1.0

    async def scenario():
        w = make(FailingQueue(1, []))
        await w.start()
        await settle(lambda: sleeps == [1.0])
        task = w._processing_task
        await w.stop()
        assert task.cancelled()

    run(scenario())
    assert "Processing loop ended for producer worker w1" not in lines(log)


class SwallowingQueue:
    """An output queue whose get, cancelled, fails instead of passing the cancel on."""

    def qsize(self):
        return 0

    async def get(self):
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            raise ValueError("get broke") from None


@pytest.mark.parametrize("where", ["produce", "get"])
def test_cancel_swallowed_by_an_inner_await_ends_the_loop(scripted, sleeps, log, where):
    """3.11's wait_for returns a produce that completed as the cancel landed; a queue may
    turn the cancel into a failure. Either way the task must end, without the back-off."""
    sleeps.block_from = 1.0

    async def scenario():
        loop = asyncio.get_running_loop()
        if where == "produce":
            q = asyncio.Queue()
            q.put_nowait(result("a"))
            acked, produced = loop.create_future(), []

            async def produce(message, key=None):
                produced.append(key)
                await acked

            w = make(q)
            scripted[0].async_produce_message = produce
        else:
            w = make(SwallowingQueue())
        await w.start()
        task = w._processing_task
        if where == "produce":
            await settle(lambda: produced)
            acked.set_result(None)  # the acknowledgement and the cancel in the same turn
        else:
            await REAL_SLEEP(0.01)
        task.cancel()
        await asyncio.wait([task], timeout=2)
        assert task.done(), "the loop went on after its cancellation"
        return task.cancelled()

    cancelled = run(scenario())
    ended = "Processing loop ended for producer worker w1" in lines(log)
    if where == "produce":  # absorbed where it landed, or found pending after the produce
        assert (cancelled, ended) == (False, True)
        assert lines(log, logging.ERROR) == []
    else:  # found pending before the back-off's wait: ends as a cancel there does
        assert (cancelled, ended, sleeps) == (True, False, [])
        assert lines(log, logging.ERROR) == ["Error in producer loop for worker w1 (error #1): get broke"]


def test_clearing_flag_alone_finishes_produce_in_flight(scripted):
    async def scenario():
        q = asyncio.Queue()
        w = make(q)
        scripted[0].produce_script = [0.1]
        q.put_nowait(result("a"))
        q.put_nowait(result("b"))
        await w.start()
        await REAL_SLEEP(0.02)
        w._stop_event.set()
        await settle(lambda: w._processing_task.done())
        assert (w.messages_produced, q.qsize()) == (1, 1)

    run(scenario())


def test_iteration_line_every_hundred(scripted, log):
    async def scenario():
        q = asyncio.Queue()
        w = make(q)
        for i in range(205):
            q.put_nowait(result(str(i)))
        await w.start()
        await settle(lambda: w.messages_produced == 205)
        await w.stop()

    run(scenario())
    active = [m for m in lines(log) if " active (loop #" in m]
    assert active == ["Producer w1 active (loop #1) - queue size: 205", "Producer w1 active (loop #101) - queue size: 105",
                      "Producer w1 active (loop #201) - queue size: 5"]
