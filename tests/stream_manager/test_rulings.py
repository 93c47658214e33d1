"""Start and stop serialised, a fresh debug task after disable/enable, and failed worker
starts that leave nothing open (real workers with scripted Kafka clients)."""
import asyncio
import os
import sys

import pytest

from manager_kit import PROBE, lines, run_virtual
from taloma_inference.deploy.server.stream import kafka_emitter, kafka_intake
from taloma_inference.deploy.server.stream.clip_buffer import VideoBufferManager
from taloma_inference.deploy.server.stream.feed_director import StreamManager

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "kafka_workers"))
from kafka_kit import ScriptedClient  # noqa: E402


def manager(**kwargs):
    return StreamManager(None, "dep", "inst", None, **kwargs)


def test_stop_during_a_slow_start_leaves_no_stray_worker(doubles, log):
    m = manager(num_consumers=2, num_producers=2)
    doubles.start["consumer_1"] = 2.0
    doubles.start["producer_0"] = 2.0

    async def scenario():
        starting = asyncio.create_task(m.start())
        await asyncio.sleep(0.5)
        await m.start()  # while starting: only the warning
        stopping = asyncio.create_task(m.stop())
        await asyncio.sleep(0)
        assert not stopping.done()
        await asyncio.gather(starting, stopping)

    run_virtual(scenario())
    assert len(doubles.made) == 5
    assert all(not w.is_running and w.stop_calls == 1 for w in doubles.made)
    assert m.is_running is False and (m.consumer_workers, m.frame_runners, m.producer_workers) == ({}, {}, {})
    got = lines(log)
    assert got.count("StreamManager is already running") == 1
    assert got.index("StreamManager is already running") < got.index(
        "Started StreamManager with 2/2 consumers, 1/1 inference workers, 2/2 producers")
    assert got[-1] == "Stopped StreamManager" and got.count("Stopping StreamManager...") == 1


def test_start_during_a_stop_waits_for_it(doubles, log):
    m = manager()
    doubles.stop["producer_0"] = 3.0

    async def scenario():
        await m.start()
        first = list(doubles.made)
        stopping = asyncio.create_task(m.stop())
        await asyncio.sleep(1.0)
        await m.start()  # returns once the stop has ended and a new start has run
        assert stopping.done()
        assert all(not w.is_running for w in first)
        assert m.is_running and len(m.consumer_workers) == 1
        assert not set(m.producer_workers.values()) & set(first)
        await m.stop()
        await m.stop()  # stopped: returns at once

    run_virtual(scenario())
    assert len(doubles.made) == 6 and all(not w.is_running for w in doubles.made)
    got = lines(log)
    assert got.count("Stopped StreamManager") == 2
    assert got.index("Stopped StreamManager") < got.index("Starting StreamManager...", got.index("Stopping StreamManager..."))


def test_a_failing_start_stops_without_waiting_on_itself(doubles, log):
    m = manager()
    doubles.start["producer_0"] = RuntimeError("no broker")

    async def scenario():
        loop = asyncio.get_running_loop()
        t0 = loop.time()
        with pytest.raises(RuntimeError, match="No producer workers started successfully"):
            await asyncio.wait_for(m.start(), 60)
        return loop.time() - t0

    assert run_virtual(scenario()) < 1.0
    assert all(not w.is_running for w in doubles.made)


def test_disable_then_enable_at_once_leaves_one_writing_task(doubles, clock, log):
    m = manager(debug_logging_enabled=True, debug_log_interval=0)

    async def scenario():
        clock.loop = asyncio.get_running_loop()
        await m.start()
        await asyncio.sleep(1.5)
        old = m._debug_task
        m.disable_debug_logging()
        m.enable_debug_logging()
        assert m._debug_task is not old
        await asyncio.sleep(0)
        assert old.done()
        before = m.debug_logger.log_count
        await asyncio.sleep(3.5)
        written = m.debug_logger.log_count - before
        live = [t for t in asyncio.all_tasks() if "debug_logging_loop" in repr(t)]
        await m.stop()
        return written, live

    written, live = run_virtual(scenario())
    assert len(live) == 1
    assert written == 3  # one task: one line a second (two would write twice as many)
    assert lines(log).count("Started debug logging task") == 2


@pytest.fixture
def scripted(monkeypatch):
    ScriptedClient.made = []
    monkeypatch.setattr(kafka_intake, "TalomaKafkaDeployment", ScriptedClient)
    monkeypatch.setattr(kafka_emitter, "TalomaKafkaDeployment", ScriptedClient)
    return ScriptedClient.made


def test_kafka_set_up_answering_false(scripted, log, monkeypatch):
    m = manager(num_consumers=2)
    made = scripted

    original = ScriptedClient.__init__

    def first_refuses(self, *args, **kwargs):
        original(self, *args, **kwargs)
        if len(made) == 1:
            self.ensure_result = False

    monkeypatch.setattr(ScriptedClient, "__init__", first_refuses)

    async def scenario():
        await m.start()
        refused = made[0]
        assert refused.close_calls == 1  # a failed start leaves its client closed
        (cid,) = m.consumer_workers
        assert cid.startswith("consumer_1_")
        await m.stop()

    run_virtual(scenario())
    text = "Failed to set up async consumer: Failed to set up async Kafka consumer"
    errors = lines(log, level="ERROR")
    assert any(e.startswith("Failed to start consumer worker consumer_0_") and e.endswith(": " + text) for e in errors)
    assert f"Failed to start consumer worker 0: {text}" in errors
    assert "Stream manager started with 1 errors: ['Failed to start consumer worker 0: " + text + "']" in \
        lines(log, level="WARNING")
    assert all(c.close_calls == 1 for c in made)


def test_video_buffer_failing_to_start(scripted, log, monkeypatch):
    released = []

    async def refuse(self):
        raise OSError("no scratch space")

    async def stop(self):
        released.append(self)

    monkeypatch.setattr(VideoBufferManager, "start", refuse)
    monkeypatch.setattr(VideoBufferManager, "stop", stop)
    m = manager()

    async def scenario():
        with pytest.raises(RuntimeError, match="^No inference workers started successfully$"):
            await m.start()

    run_virtual(scenario())
    assert len(released) == 1  # the worker released its buffer
    errors = lines(log, level="ERROR")
    assert any(e.startswith("Failed to start inference worker inference_0_") and e.endswith(": no scratch space")
               for e in errors)
    assert "Failed to start inference worker 0: no scratch space" in errors
    assert [c.close_calls for c in scripted] == [1, 1]  # the consumer and producer were stopped again
    assert m.frame_runners == {} and not m.is_running
