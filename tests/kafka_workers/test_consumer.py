"""KafkaConsumerWorker with a scripted deployment client: construction, start/stop,
metrics, and the processing loop's message handling and back-off."""
import asyncio
import base64
import logging

import pytest

from kafka_kit import REAL_SLEEP, ScriptedClient, lines, run, settle
from taloma_inference.deploy.server.stream import kafka_intake

MOD = "taloma_inference.deploy.server.stream.kafka_intake"


def payload(data=b"frame", **extra):
    return {"input_stream": {"content": base64.b64encode(data).decode(), "input_hash": "h1",
                             "camera_info": {"camera_name": "cam"}, **extra}}


def good(key="cam1", data=b"frame"):
    return {"key": key, "value": payload(data)}


def make(queue=None, **kwargs):
    kwargs.setdefault("worker_id", "w1")
    kwargs.setdefault("session", None)
    kwargs.setdefault("deployment_id", "d1")
    kwargs.setdefault("deployment_instance_id", "i1")
    return kafka_intake.KafkaConsumerWorker(input_queue=queue if queue is not None else asyncio.Queue(), **kwargs)


@pytest.mark.parametrize("suffix, pipeline, group, service", [
    ("", "", "d1-consumer-w1", "d1"),
    ("s", "", "d1-consumer-w1-s", "d1"),
    ("", "0" * 24, "d1-consumer-w1", "d1"),
    ("", "0" * 23, "d1-consumer-w1", "0" * 23),
    ("", "0" * 25, "d1-consumer-w1", "0" * 25),
    ("", "pipe7", "d1-consumer-w1", "pipe7"),
])
def test_client_built_with_group_ids_and_service_id(scripted, suffix, pipeline, group, service):
    session = object()
    make(session=session, consumer_group_suffix=suffix, serving_pipeline_id=pipeline)
    (client,) = scripted
    assert client.args == (session, "d1", "server", group, "i1-consumer-w1")
    assert client.kwargs == {"custom_request_service_id": service}


def test_fields_and_fresh_metrics(scripted, log):
    q = asyncio.Queue(maxsize=2)
    w = make(q, poll_timeout=3, max_messages_per_poll=7)
    assert (w.poll_timeout, type(w.poll_timeout), w.max_messages_per_poll) == (3.0, float, 7)
    assert w.kafka_deployment is scripted[0]
    assert type(w.txh).__name__ == "ServerTransmissionHandler"
    assert w.logger.name == MOD + ".w1"
    assert w._processing_task is None and not w._stop_event.is_set()
    assert lines(log) == ["Initialized KafkaConsumerWorker: w1"]
    assert w.get_metrics() == {
        "worker_id": "w1", "is_running": False, "is_active": True, "messages_consumed": 0, "messages_queued": 0,
        "messages_dropped": 0, "last_message_time": None, "queue_size": 0, "queue_under_backpressure": False}
    q.put_nowait(1)
    q.put_nowait(2)
    m = w.get_metrics()
    assert (m["queue_size"], m["queue_under_backpressure"]) == (2, True)


@pytest.mark.parametrize("arg, value", [
    ("worker_id", None), ("worker_id", 5), ("deployment_id", b"d"), ("deployment_instance_id", None),
    ("consumer_group_suffix", None), ("poll_timeout", "1"), ("poll_timeout", True), ("poll_timeout", None),
    ("max_messages_per_poll", 1.0), ("max_messages_per_poll", True), ("serving_pipeline_id", None),
])
def test_argument_kinds_refused_before_anything_happens(scripted, arg, value):
    with pytest.raises(TypeError, match=arg):
        make(**{arg: value})
    assert scripted == []


def test_constructor_failures_propagate(monkeypatch, scripted):
    def broken(*a, **k):
        raise OSError("no handler")
    monkeypatch.setattr(kafka_intake, "ServerTransmissionHandler", broken)
    with pytest.raises(OSError, match="no handler"):
        make()
    monkeypatch.setattr(kafka_intake, "TalomaKafkaDeployment", broken)
    with pytest.raises(OSError, match="no handler"):
        make()


def test_start_stop_lifecycle_and_texts(scripted, log):
    async def scenario():
        w = make()
        await w.stop()  # never started: nothing
        assert lines(log)[1:] == [] and scripted[0].close_calls == 0
        await w.start()
        task = w._processing_task
        assert w.is_running and w.is_active and not task.done()
        await w.start()  # second start: warning, no second task
        assert w._processing_task is task
        await settle(lambda: scripted[0].consume_calls)
        await w.stop()
        assert task.done() and not task.cancelled()  # the cancellation was absorbed in the consume
        assert not w.is_running and not w.is_active and w._stop_event.is_set()
        assert scripted[0].close_calls == 1
        await w.stop()
        # A restart reuses the client and makes a new task.
        await w.start()
        assert w._processing_task is not task and len(scripted) == 1
        await settle(lambda: len(scripted[0].consume_calls) == 2)
        await w.stop()
        return w

    run(scenario())
    assert lines(log) == [
        "Initialized KafkaConsumerWorker: w1",
        "Async consumer set up successfully for worker w1", "Started KafkaConsumerWorker: w1",
        "Consumer worker w1 is already running",
        "Stopping KafkaConsumerWorker: w1", "Processing loop ended for consumer worker w1",
        "Stopped KafkaConsumerWorker: w1",
        "Async consumer set up successfully for worker w1", "Started KafkaConsumerWorker: w1",
        "Stopping KafkaConsumerWorker: w1", "Processing loop ended for consumer worker w1",
        "Stopped KafkaConsumerWorker: w1"]
    assert [r.levelno for r in log.records if "already running" in r.getMessage()] == [logging.WARNING]


@pytest.mark.parametrize("result, text", [
    (False, "Failed to set up async Kafka consumer"),
    (None, "Failed to set up async Kafka consumer"),
    (0, "Failed to set up async Kafka consumer"),
    (ConnectionError("broker gone"), "broker gone"),
])
def test_failed_set_up(scripted, log, result, text):
    async def scenario():
        w = make()
        scripted[0].ensure_result = result
        with pytest.raises(RuntimeError) as info:
            await w.start()
        assert str(info.value) == "Failed to set up async consumer: " + text
        assert (w.is_running, w.is_active, w._processing_task) == (False, False, None)
        assert scripted[0].close_calls == 1  # a failed start leaves its client closed
        await w.stop()
        assert scripted[0].close_calls == 1

    run(scenario())
    assert ("Failed to set up async consumer for worker w1: " + text) in lines(log, logging.ERROR)
    assert not any("Stopping" in m for m in lines(log))


def test_failed_set_up_whose_close_fails_too(scripted, log):
    async def scenario():
        w = make()
        scripted[0].ensure_result = False
        scripted[0].close_error = OSError("socket stuck")
        with pytest.raises(RuntimeError, match="^Failed to set up async consumer: Failed to set up async Kafka consumer$"):
            await w.start()

    run(scenario())
    assert lines(log, logging.ERROR) == [
        "Failed to set up async consumer for worker w1: Failed to set up async Kafka consumer",
        "Error closing Kafka for consumer worker w1: socket stuck"]


def test_start_without_running_loop_fails_and_changes_nothing(scripted):
    w = make()
    coro = w.start()
    with pytest.raises(RuntimeError, match="^No event loop available for consumer worker startup$"):
        coro.send(None)
    assert w.is_running is False


def test_closed_loop_refuses_start(scripted, monkeypatch):
    class Closed:
        def is_closed(self):
            return True
    monkeypatch.setattr(asyncio, "get_running_loop", lambda: Closed())
    w = make()
    with pytest.raises(RuntimeError, match="^Event loop is closed, cannot start consumer worker$"):
        w.start().send(None)
    assert w.is_running is False


def test_stop_during_set_up_then_set_up_succeeds(scripted, log):
    async def scenario():
        w = make()
        gate = asyncio.Event()
        scripted[0].ensure_result = gate
        starting = asyncio.create_task(w.start())
        await REAL_SLEEP(0)
        assert w.is_running  # true before the set-up is awaited
        await w.start()  # warning only
        await w.stop()  # no task yet: closes the client
        assert scripted[0].close_calls == 1
        gate.set()
        await starting
        await settle(lambda: w._processing_task.done())
        assert scripted[0].consume_calls == []

    run(scenario())
    assert "Consumer worker w1 is already running" in lines(log)


def test_stop_logs_close_error_and_bounded_wait(scripted, log, monkeypatch):
    waits = []
    real_wait = asyncio.wait

    async def short_wait(fs, timeout=None):
        waits.append(timeout)
        return await real_wait(fs, timeout=0.05)

    monkeypatch.setattr(asyncio, "wait", short_wait)

    async def stubborn():
        while True:
            try:
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                pass

    async def scenario():
        w = make()
        await w.start()
        w._processing_task.cancel()
        await REAL_SLEEP(0)
        w._processing_task = asyncio.create_task(stubborn())
        await REAL_SLEEP(0)
        scripted[0].close_error = RuntimeError("close broke")
        await w.stop()
        assert waits == [5.0]
        assert not w._processing_task.done()
        w._processing_task.cancel()  # the test's own clean-up: it ignores that too
        assert scripted[0].close_calls == 1

    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(scenario())
    finally:
        for t in asyncio.all_tasks(loop):
            t.get_coro().close()
        loop.close()
    assert lines(log, logging.ERROR) == ["Error closing Kafka for consumer worker w1: close broke"]
    assert lines(log)[-1] == "Stopped KafkaConsumerWorker: w1"


def test_stop_reports_error_the_task_ended_with(scripted, log):
    async def scenario():
        w = make()
        await w.start()

        async def broken():
            await asyncio.Event().wait()

        w._processing_task.cancel()
        await REAL_SLEEP(0)

        async def fails_on_cancel():
            try:
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                raise ValueError("teardown broke")

        w._processing_task = asyncio.create_task(fails_on_cancel())
        await REAL_SLEEP(0)
        await w.stop()

    run(scenario())
    assert lines(log, logging.ERROR) == ["Error stopping consumer worker w1: teardown broke"]


def test_loop_hands_off_drops_and_counts(scripted, sleeps, log):
    class BadTxh:
        def process_input_message(self, **kwargs):
            raise KeyError("odd")

    async def scenario():
        q = asyncio.Queue()
        w = make(q)
        client = scripted[0]
        client.consume_script = [
            good("cam1", b"x" * 1234), None, {}, OSError("fetch failed"),
            {"value": payload()},  # no key
            {"key": "k", "value": None}, {"key": "k"}, {"key": "k", "value": {}}, {"key": "k", "value": [1]},
            ["not", "a", "map"],
            {"key": "k", "value": {"input_stream": "nope"}},
            {"key": "k", "value": {"input_stream": {"content": "abc"}}},
            good("cam2"),
            # Any other failure of the handler is a dropped message as well.
            lambda: (setattr(w, "txh", BadTxh()), good())[1],
        ]
        await w.start()
        await settle(lambda: q.qsize() == 3 and w.messages_dropped == 8)
        assert client.consume_calls[0] == {"timeout": 60}
        m = w.get_metrics()
        assert (m["messages_consumed"], m["messages_queued"], m["messages_dropped"]) == (3, 3, 8)
        assert m["last_message_time"].endswith("+00:00")
        first, second, third = q.get_nowait(), q.get_nowait(), q.get_nowait()
        assert (first["message_key"], first["input_content"], first["consumer_worker_id"]) == ("cam1", b"x" * 1234, "w1")
        assert second["message_key"] is None and third["message_key"] == "cam2"
        w.reset_metrics()
        assert w.get_metrics()["messages_dropped"] == 0 and w.is_running
        assert w.last_message_time is None
        await w.stop()

    run(scenario())
    assert sleeps == [0.1, 0.1, 0.1]  # nothing, empty map, failed consume: no back-off
    errors = lines(log, logging.ERROR)
    invalid = "Error processing message in consumer w1: Invalid message format: "
    assert errors[:9] == [
        "Error consuming message: fetch failed",
        invalid + "missing or invalid 'value' field", invalid + "missing or invalid 'value' field",
        invalid + "missing or invalid 'value' field", invalid + "missing or invalid 'value' field",
        invalid + "expected dictionary",
        "Error processing message in consumer w1: Invalid message: 'input_stream' missing or not a dict",
        errors[7], "Error processing message in consumer w1: 'odd'"]
    assert errors[7].startswith("Error processing message in consumer w1: Failed to decode base64 full frame data: ")
    debug = [m for m in lines(log, logging.DEBUG) if m.startswith("Consumed")]
    assert debug == ["Consumed key=cam1 strat=full hash=set bytes=1234 in_q=0",
                     "Consumed key=None strat=full hash=set bytes=5 in_q=1",
                     "Consumed key=cam2 strat=full hash=set bytes=5 in_q=2"]


def test_debug_line_for_skip_record_and_failing_line_ignored(scripted, sleeps, log):
    records = iter([
        {"message_key": "k", "transmission_strategy": "skip", "input_hash": None, "input_content": b""},
        {"message_key": "k", "input_content": object()},  # len() fails: the line is skipped
    ])

    class Txh:
        def process_input_message(self, **kwargs):
            return next(records)

    async def scenario():
        q = asyncio.Queue()
        w = make(q)
        w.txh = Txh()
        scripted[0].consume_script = [good(), good()]
        await w.start()
        await settle(lambda: q.qsize() == 2)
        await w.stop()
        assert w.messages_dropped == 0

    run(scenario())
    assert [m for m in lines(log) if m.startswith("Consumed")] == [
        "Consumed key=k strat=skip hash=none bytes=0 in_q=0"]


class Falsy:
    """A consume answer whose truth test fails: a loop error."""

    def __bool__(self):
        raise ValueError("truth failed")


def test_back_off_sequence_pause_and_reset(scripted, sleeps, log):
    async def scenario():
        q = asyncio.Queue()
        w = make(q)
        scripted[0].consume_script = [Falsy() for _ in range(11)] + [good()] + [Falsy()]
        await w.start()
        await settle(lambda: len(sleeps) == 13)
        await w.stop()

    run(scenario())
    assert sleeps == [1.0, 1.5, 2.25, 3.375, 5.0625, 7.59375, 11.390625, 17.0859375, 25.62890625, 30.0, 30.0,
                      30.0, 1.0]
    errors = lines(log, logging.ERROR)
    assert errors[0] == "Error in consumer loop for worker w1 (error #1): truth failed"
    assert errors[9] == "Error in consumer loop for worker w1 (error #10): truth failed"
    assert errors[10] == "Too many consecutive errors in consumer w1, pausing..."
    assert errors[11] == "Error in consumer loop for worker w1 (error #1): truth failed"
    assert errors[12] == "Error in consumer loop for worker w1 (error #1): truth failed"


def test_stop_during_back_off_ends_task_as_cancelled(scripted, sleeps, log):
    sleeps.block_from = 1.0

    async def scenario():
        w = make()
        scripted[0].consume_script = [Falsy()]
        await w.start()
        await settle(lambda: sleeps == [1.0])
        task = w._processing_task
        await w.stop()
        assert task.cancelled()

    run(scenario())
    assert "Processing loop ended for consumer worker w1" not in lines(log)
    assert lines(log)[-1] == "Stopped KafkaConsumerWorker: w1"


def test_full_queue_waits_without_dropping_and_stop_in_put_counts_nothing(scripted, log):
    async def scenario():
        q = asyncio.Queue(maxsize=1)
        w = make(q)
        scripted[0].consume_script = [good("a"), good("b"), good("c"), good("d")]
        await w.start()
        await settle(lambda: len(scripted[0].consume_calls) == 2)
        await REAL_SLEEP(0.05)
        assert (w.messages_queued, q.qsize(), w.get_metrics()["queue_under_backpressure"]) == (1, 1, True)
        assert q.get_nowait()["message_key"] == "a"
        await settle(lambda: w.messages_queued == 2)
        assert q.get_nowait()["message_key"] == "b"
        await settle(lambda: w.messages_queued == 3 and len(scripted[0].consume_calls) == 4)
        await REAL_SLEEP(0.01)
        await w.stop()  # cancelled in the put of "d": absorbed, "d" neither queued nor counted
        assert not w._processing_task.cancelled()
        assert (w.messages_queued, w.messages_dropped, q.qsize()) == (3, 0, 1)
        assert q.get_nowait()["message_key"] == "c"

    run(scenario())
    assert "Processing loop ended for consumer worker w1" in lines(log)


def test_cancel_swallowed_by_the_consume_ends_the_loop_before_the_put(scripted, log):
    """A client that finishes the consume it had begun when cancelled: the message is
    dropped uncounted, and the put into a full queue (which would wait for ever) is not
    begun."""
    async def scenario():
        q = asyncio.Queue(maxsize=1)
        q.put_nowait("filler")
        w = make(q)
        consuming = asyncio.Event()

        async def consume(**kwargs):
            consuming.set()
            try:
                await asyncio.Event().wait()
            except asyncio.CancelledError:
                pass
            return good("late")

        scripted[0].async_consume_message = consume
        await w.start()
        await consuming.wait()
        task = w._processing_task
        task.cancel()
        await asyncio.wait([task], timeout=2)
        assert task.done() and not task.cancelled()
        assert (w.messages_queued, w.messages_dropped, q.get_nowait()) == (0, 0, "filler")

    run(scenario())
    assert lines(log)[-1] == "Processing loop ended for consumer worker w1"
    assert lines(log, logging.ERROR) == []


def test_clearing_flag_alone_finishes_message_in_hand(scripted):
    async def scenario():
        q = asyncio.Queue(maxsize=1)
        q.put_nowait("filler")
        w = make(q)
        scripted[0].consume_script = [good("a")]
        await w.start()
        await settle(lambda: len(scripted[0].consume_calls) == 1)
        await REAL_SLEEP(0.01)
        w.is_running = False
        q.get_nowait()
        await settle(lambda: w._processing_task.done())
        assert (w.messages_queued, q.get_nowait()["message_key"]) == (1, "a")
        assert len(scripted[0].consume_calls) == 1

    run(scenario())
