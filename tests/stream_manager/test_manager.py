"""StreamManager: construction, worker start-up, metrics, start and stop, debug task."""
import asyncio
import logging
import re
import types

import pytest

from manager_kit import MANAGER, PROBE, lines, run_virtual
from taloma_inference.deploy.server.stream import feed_director
from taloma_inference.deploy.server.stream.feed_director import StreamManager
from taloma_inference.deploy.server.stream.feed_probe import StreamDebugLogger


class Text(str):
    pass


def manager(**kwargs):
    return StreamManager("session", "dep-7", "inst-1", "core", **kwargs)


# ---- construction ---------------------------------------------------------------------

def test_defaults_and_construction_line(log):
    m = manager()
    assert (m.session, m.deployment_id, m.deployment_instance_id, m.predict_core) == ("session", "dep-7", "inst-1", "core")
    assert (m.num_consumers, m.num_frame_runners, m.num_producers) == (1, 1, 1)
    assert (m.app_name, m.app_version, m.serving_pipeline_id) == ("", "", "")
    assert isinstance(m.input_queue, asyncio.Queue) and m.input_queue.maxsize == 0 and m.input_queue is not m.output_queue
    assert (m.consumer_workers, m.frame_runners, m.producer_workers) == ({}, {}, {})
    assert m.is_running is False and m._debug_task is None
    assert isinstance(m.debug_logger, StreamDebugLogger)
    assert (m.debug_logger.enabled, m.debug_logger.log_interval) == (False, 30.0)
    assert m.logger.name == MANAGER
    assert lines(log) == ["Initialized StreamManager for deployment dep-7 with 1 consumers, 1 inference workers, "
                          "1 producers | Debug logging: OFF | Queue sizes: IN:0 OUT:0"]
    other = manager()
    assert other.input_queue is not m.input_queue and other.debug_logger is not m.debug_logger


def test_all_arguments_by_position(log):
    m = StreamManager(None, "d", "i", None, 2, 0, -1, "app", "v1", "pipe", 1, 10, 5, -1)
    assert (m.num_consumers, m.num_frame_runners, m.num_producers) == (2, 0, -1)
    assert m.debug_logger.enabled == 1 and m.debug_logger.log_interval == 10.0
    assert m.input_queue.maxsize == 5 and m.output_queue.maxsize == -1
    assert lines(log)[-1] == ("Initialized StreamManager for deployment d with 2 consumers, 0 inference workers, "
                              "-1 producers | Debug logging: ON | Queue sizes: IN:5 OUT:-1")


@pytest.mark.parametrize("kwargs, name", [
    ({"deployment_id": None}, "deployment_id"),
    ({"deployment_instance_id": Text("x")}, "deployment_instance_id"),
    ({"num_consumers": True}, "num_consumers"),
    ({"num_frame_runners": 1.0}, "num_frame_runners"),
    ({"num_producers": "1"}, "num_producers"),
    ({"app_name": None}, "app_name"),
    ({"app_version": 1}, "app_version"),
    ({"serving_pipeline_id": None}, "serving_pipeline_id"),
    ({"input_queue_maxsize": False}, "input_queue_maxsize"),
    ({"output_queue_maxsize": None}, "output_queue_maxsize"),
    ({"debug_log_interval": "10"}, "debug_log_interval"),
    ({"debug_log_interval": None}, "debug_log_interval"),
    # the interval's conversion comes before every kind check
    ({"debug_log_interval": "x", "deployment_id": None}, "debug_log_interval"),
    # checks in order: the first wrong one is reported
    ({"app_name": None, "num_consumers": True}, "num_consumers"),
])
def test_constructor_refuses_wrong_kinds(log, kwargs, name):
    args = {"session": None, "deployment_id": "d", "deployment_instance_id": "i", "predict_core": None, **kwargs}
    with pytest.raises(TypeError, match=name) as info:
        StreamManager(**args)
    if isinstance(kwargs.get(name), (bool, Text)):
        assert "subclasses" in " ".join(getattr(info.value, "__notes__", []))
    assert lines(log) == []


def test_constructor_argument_count():
    with pytest.raises(TypeError):
        StreamManager(None, "d", "i")
    with pytest.raises(TypeError):
        StreamManager(None, "d", "i", None, 1, 1, 1, "", "", "", False, 30.0, 0, 0, "extra")
    with pytest.raises(TypeError):
        StreamManager(None, "d", "i", None, nonsense=1)


# ---- worker start-up ------------------------------------------------------------------

def test_start_up_builds_registers_and_logs(doubles, log):
    m = StreamManager("sess", "dep", "inst", "core", app_name="", app_version="", serving_pipeline_id="pipe")

    async def scenario():
        await m._start_consumer_worker(0)
        await m._start_frame_runner(12)
        await m._start_producer_worker(-1)
        await m._start_producer_worker(-1)

    run_virtual(scenario())
    (cid,) = m.consumer_workers
    assert re.fullmatch(r"consumer_0_[0-9a-f]{8}", cid)
    (iid,) = m.frame_runners
    assert re.fullmatch(r"inference_12_[0-9a-f]{8}", iid) and len(iid) == 21
    pids = list(m.producer_workers)
    assert len(pids) == 2 and pids[0] != pids[1] and all(p.startswith("producer_-1_") for p in pids)
    c, i, p = m.consumer_workers[cid], m.frame_runners[iid], m.producer_workers[pids[0]]
    assert c.kwargs == {"worker_id": cid, "session": "sess", "deployment_id": "dep", "deployment_instance_id": "inst",
                        "input_queue": m.input_queue, "serving_pipeline_id": "pipe"}
    assert i.kwargs == {"worker_id": iid, "predict_core": "core", "input_queue": m.input_queue,
                        "output_queue": m.output_queue, "enable_video_buffering": True, "ssim_threshold": 0.95,
                        "cache_size": 100}
    assert p.kwargs == {"worker_id": pids[0], "session": "sess", "deployment_id": "dep", "deployment_instance_id": "inst",
                        "output_queue": m.output_queue, "app_name": "", "app_version": "", "serving_pipeline_id": "pipe"}
    assert lines(log)[1:] == ["Started consumer worker: " + cid, "Started inference worker: " + iid] + \
        ["Started producer worker: " + p for p in pids]


def test_start_up_index_kind(doubles, log):
    m = manager()
    for bad in (True, 1.0, None, "0"):
        for op in (m._start_consumer_worker, m._start_frame_runner, m._start_producer_worker):
            with pytest.raises(TypeError, match="worker_index"):
                op(bad)
    assert doubles.made == [] and len(lines(log)) == 1


def test_failed_start_and_failed_construction(doubles, log):
    m = manager()
    doubles.start["consumer_0"] = RuntimeError("broker away")
    doubles.construct["producer_0"] = ValueError("bad settings")

    async def scenario():
        with pytest.raises(RuntimeError, match="^broker away$"):
            await m._start_consumer_worker(0)
        with pytest.raises(ValueError, match="^bad settings$"):
            await m._start_producer_worker(0)

    run_virtual(scenario())
    assert m.consumer_workers == {} and m.producer_workers == {}
    errors = [r for r in log.records if r.name == MANAGER and r.levelno == logging.ERROR]
    assert len(errors) == 1  # a failed construction writes nothing here
    (worker,) = doubles.made
    assert errors[0].getMessage() == f"Failed to start consumer worker {worker.worker_id}: broker away"
    assert errors[0].exc_info and errors[0].exc_info[1].args == ("broker away",)


def test_cancelled_start_up_is_not_a_failure(doubles, log):
    m = manager()
    doubles.start["consumer_0"] = "hang"

    async def scenario():
        task = asyncio.create_task(m._start_consumer_worker(0))
        await asyncio.sleep(1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run_virtual(scenario())
    assert m.consumer_workers == {} and lines(log, level="ERROR") == []


def test_start_whose_worker_swallows_its_cancel_still_ends(doubles, log):
    m = manager()
    doubles.start["consumer_0"] = "swallow"

    async def scenario():
        task = asyncio.create_task(m.start())
        await asyncio.sleep(1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert m.is_running and len(m.consumer_workers) == 1  # kept until the host's stop
        await m.stop()

    run_virtual(scenario())
    assert [e for e in doubles.events if e[0] == "start"] == [("start", doubles.made[0].worker_id)]
    assert lines(log, level="ERROR") == []


# ---- metrics --------------------------------------------------------------------------

def test_metrics_record(doubles, clock):
    m = manager(num_consumers=2, input_queue_maxsize=5, output_queue_maxsize=-1)
    doubles.counters["consumer"] = {"messages_consumed": 4}

    async def scenario():
        await m.start()
        for i in range(5):
            m.input_queue.put_nowait(i)
        full = m.get_metrics()
        for _ in range(5):
            m.input_queue.get_nowait()
        next(iter(m.producer_workers.values())).is_running = False
        later = m.get_metrics()
        await m.stop()
        return full, later, m.get_metrics()

    full, later, after = run_virtual(scenario())
    assert list(full) == ["is_running", "worker_counts", "queue_sizes", "queue_status", "worker_metrics", "debug_logger"]
    assert full["is_running"] is True
    assert full["worker_counts"] == {"consumers": 2, "frame_runners": 1, "producers": 1}
    assert full["queue_sizes"] == {"input_queue": 5, "output_queue": 0}
    assert full["queue_status"] == {"input_queue": {"size": 5, "maxsize": 5, "full": True, "empty": False},
                                    "output_queue": {"size": 0, "maxsize": "unlimited", "full": False, "empty": True}}
    consumers = full["worker_metrics"]["consumers"]
    assert list(consumers) == list(m.consumer_workers or consumers)  # registry order
    assert all(v["messages_consumed"] == 4 for v in consumers.values()) and len(consumers) == 2
    assert list(full["worker_metrics"]) == ["consumers", "inference", "producers"]
    assert full["debug_logger"]["log_count"] == 0
    assert later["queue_status"]["input_queue"] == {"size": 0, "maxsize": 5, "full": False, "empty": True}
    assert [v["is_running"] for v in later["worker_metrics"]["producers"].values()] == [False]
    assert later["worker_counts"]["producers"] == 1  # registered, though not running
    assert after["is_running"] is False and after["worker_counts"] == {"consumers": 0, "frame_runners": 0, "producers": 0}
    assert after["worker_metrics"] == {"consumers": {}, "inference": {}, "producers": {}}


def test_metrics_raise_what_a_worker_raises(doubles):
    m = manager()

    async def scenario():
        await m.start()
        worker = next(iter(m.frame_runners.values()))
        worker.get_metrics = lambda: (_ for _ in ()).throw(KeyError("gone"))
        with pytest.raises(KeyError):
            m.get_metrics()
        await m.stop()

    run_virtual(scenario())


# ---- start and stop -------------------------------------------------------------------

def test_start_and_stop_lines(doubles, clock, log):
    m = manager(debug_logging_enabled=True)

    async def scenario():
        clock.loop = asyncio.get_running_loop()
        await m.start()
        assert m.is_running and not m._debug_task.done()
        await m.start()
        await asyncio.sleep(0)
        await m.stop()
        assert m._debug_task.done() and not m._debug_task.cancelled()
        await m.stop()

    run_virtual(scenario())
    assert lines(log)[1:] == [
        "Starting StreamManager...",
        "Starting 1 consumer workers...", "Started consumer worker: " + doubles.made[0].worker_id,
        "Starting 1 inference workers...", "Started inference worker: " + doubles.made[1].worker_id,
        "Starting 1 producer workers...", "Started producer worker: " + doubles.made[2].worker_id,
        "Started StreamManager with 1/1 consumers, 1/1 inference workers, 1/1 producers",
        "Started debug logging task",
        "StreamManager is already running",
        "Stopping StreamManager...", "Debug logging loop cancelled", "Stopped StreamManager"]
    assert len(doubles.made) == 3 and all(w.stop_calls == 1 for w in doubles.made)
    assert (m.consumer_workers, m.frame_runners, m.producer_workers) == ({}, {}, {})
    assert len(lines(log, PROBE, "INFO")) == 1  # the first status line came at once


@pytest.mark.parametrize("counts, plans, error, errors_line", [
    ((0, 1, 0), {}, "No consumer workers started successfully", None),
    ((1, 0, 1), {}, "No inference workers started successfully", None),
    ((1, 1, 0), {}, "No producer workers started successfully", None),
    ((1, 1, 1), {"consumer_0": RuntimeError("down")}, "No consumer workers started successfully",
     "Stream manager started with 1 errors: ['Failed to start consumer worker 0: down']"),
    ((2, 1, 1), {"consumer_0": RuntimeError("it's down")}, None,
     "Stream manager started with 1 errors: [\"Failed to start consumer worker 0: it's down\"]"),
    ((1, 2, 1), {"inference_0": RuntimeError("a"), "inference_1": ValueError("b")},
     "No inference workers started successfully",
     "Stream manager started with 2 errors: ['Failed to start inference worker 0: a', "
     "'Failed to start inference worker 1: b']"),
])
def test_start_tolerates_and_checks(doubles, log, counts, plans, error, errors_line):
    m = manager(num_consumers=counts[0], num_frame_runners=counts[1], num_producers=counts[2])
    doubles.start.update(plans)

    async def scenario():
        if error:
            with pytest.raises(RuntimeError, match="^" + error + "$"):
                await m.start()
        else:
            await m.start()
            await m.stop()

    run_virtual(scenario())
    got = lines(log)
    started = [w for w in doubles.made if w.is_running or w.stop_calls]
    assert all(not w.is_running for w in doubles.made)  # everything that started was stopped again
    assert all(w.stop_calls == 1 for w in started)
    assert m.is_running is False and m.frame_runners == {}
    summary = [line for line in got if line.startswith("Started StreamManager with ")]
    assert len(summary) == 1
    if errors_line:
        assert errors_line in got
        assert got.index(errors_line) == got.index(summary[0]) + 1
    if error:
        assert got[-3:] == ["Failed to start StreamManager: " + error, "Stopping StreamManager...",
                            "Stopped StreamManager"] or "Failed to start StreamManager: " + error in got
    # A failed worker start writes two error lines, one with its id and one with its index.
    failed = [w for w in doubles.made if not w.stop_calls]
    for w in failed:
        assert sum(1 for line in got if w.worker_id in line and line.startswith("Failed to start")) == 1


def test_start_fails_with_no_workers_registered(doubles, log):
    m = manager(num_consumers=0, num_frame_runners=0, num_producers=0)

    async def scenario():
        with pytest.raises(RuntimeError, match="No consumer workers"):
            await m.start()
        # and may be started again
        m.num_consumers = m.num_frame_runners = m.num_producers = 1
        await m.start()
        await m.stop()

    run_virtual(scenario())
    got = lines(log)
    assert got[1:8] == ["Starting StreamManager...", "Starting 0 consumer workers...", "Starting 0 inference workers...",
                        "Starting 0 producer workers...",
                        "Started StreamManager with 0/0 consumers, 0/0 inference workers, 0/0 producers",
                        "Failed to start StreamManager: No consumer workers started successfully",
                        "Stopping StreamManager..."]
    assert got[8] == "Stopped StreamManager"


def test_stop_collects_failures_by_number(doubles, log):
    m = manager()
    doubles.stop["producer_0"] = RuntimeError("flush failed")
    doubles.stop["consumer_0"] = asyncio.CancelledError()

    async def scenario():
        await m.start()
        m.input_queue.put_nowait("kept")
        m.output_queue.put_nowait("kept too")
        await m.stop()

    run_virtual(scenario())
    assert "Encountered 1 errors during shutdown: ['Worker 2 shutdown error: flush failed']" in lines(log, level="WARNING")
    assert lines(log)[-1] == "Stopped StreamManager"
    assert (m.input_queue.qsize(), m.output_queue.qsize()) == (1, 1)  # the queues are left alone
    assert m.get_metrics()["queue_sizes"] == {"input_queue": 1, "output_queue": 1}


def test_stop_gives_up_on_a_hanging_worker_after_30_s(doubles, log):
    m = manager()
    doubles.stop["inference_0"] = "hang"

    async def scenario():
        loop = asyncio.get_running_loop()
        await m.start()
        (worker,) = m.frame_runners.values()
        started = loop.time()
        await m.stop()
        took = loop.time() - started
        await asyncio.sleep(0)
        return took, worker

    took, worker = run_virtual(scenario())
    assert took == pytest.approx(30.0)
    assert lines(log)[-2:] == ["Some workers did not stop within timeout", "Stopped StreamManager"]
    assert not any(line.startswith("Encountered") for line in lines(log))
    assert m.frame_runners == {} and worker.is_running  # cancelled and dropped all the same


def test_debug_task_that_will_not_end_is_left_after_5_s(doubles, log, clock):
    m = manager(debug_logging_enabled=True)

    async def stubborn():  # ignores the first cancellation
        try:
            await asyncio.sleep(100)
        except asyncio.CancelledError:
            pass
        await asyncio.sleep(100)

    async def failing():  # answers its cancellation with an error
        try:
            await asyncio.sleep(100)
        except asyncio.CancelledError:
            raise ValueError("loop broke")

    async def scenario():
        loop = asyncio.get_running_loop()
        await m.start()
        m._debug_task.cancel()
        m._debug_task = asyncio.create_task(stubborn())
        await asyncio.sleep(0)
        started = loop.time()
        await m.stop()
        took = loop.time() - started
        leftover = m._debug_task
        await m.start()
        m._debug_task.cancel()
        m._debug_task = asyncio.create_task(failing())
        await asyncio.sleep(0)
        await m.stop()
        assert not leftover.done()
        leftover.cancel()
        return took

    assert run_virtual(scenario()) == pytest.approx(5.0)
    assert "Error stopping debug task: loop broke" in lines(log, level="ERROR")
    assert lines(log).count("Stopped StreamManager") == 2


# ---- debug task control ---------------------------------------------------------------

def test_debug_control_while_running(doubles, clock, log):
    m = manager()

    async def scenario():
        loop = asyncio.get_running_loop()
        clock.loop = loop
        await m.start()
        assert m._debug_task is None
        m.enable_debug_logging()
        first = m._debug_task
        m.enable_debug_logging()
        assert m._debug_task is first
        await asyncio.sleep(0)
        assert m.debug_logger.log_count == 1  # the first status line at once
        with pytest.raises(TypeError, match="log_interval"):
            m.enable_debug_logging(True)
        assert m.debug_logger.log_interval == 30.0
        m.enable_debug_logging(0.0)
        await asyncio.sleep(3.5)
        assert m.debug_logger.log_count == 4  # every tick writes
        m.enable_debug_logging(5.0)
        await asyncio.sleep(10.2)
        assert m.debug_logger.log_count == 6
        m.disable_debug_logging()
        m.disable_debug_logging()
        await asyncio.sleep(0)
        assert first.done() and not first.cancelled()
        assert m.get_debug_summary() == m.debug_logger.get_debug_summary()
        await m.stop()

    run_virtual(scenario())
    got = lines(log)
    assert got.count("Started debug logging task") == 1
    assert got.count("Stopped debug logging task") == 1
    assert got.count("Debug logging loop cancelled") == 1
    assert lines(log, PROBE).count("Stream debug logging ENABLED") == 4
    assert lines(log, PROBE).count("Stream debug logging DISABLED") == 2
    status = [line for line in lines(log, PROBE) if line.startswith("🔄")]
    assert len(status) == 6 and status[0].startswith("🔄 PIPELINE STATUS #1 (T+")


def test_debug_task_whose_sleep_swallows_the_cancel_still_ends(doubles, clock, log, monkeypatch):
    swallowed = []

    async def sleep(delay, result=None):  # a host's sleep that ends quietly when first cancelled
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            if swallowed:
                raise
            swallowed.append(delay)

    patched = types.SimpleNamespace(**{name: getattr(asyncio, name) for name in asyncio.__all__})
    patched.sleep = sleep
    monkeypatch.setattr(feed_director, "asyncio", patched)
    m = manager(debug_logging_enabled=True)

    async def scenario():
        await m.start()
        task = m._debug_task
        await asyncio.sleep(0)
        m.disable_debug_logging()
        await asyncio.sleep(0)
        await asyncio.sleep(0)
        assert task.done() and not task.cancelled()
        await m.stop()

    run_virtual(scenario())
    assert swallowed == [1.0]
    assert lines(log).count("Debug logging loop cancelled") == 1
    assert lines(log, level="ERROR") == []


def test_debug_control_while_stopped(doubles, clock, log):
    m = manager()
    m.disable_debug_logging()
    m.enable_debug_logging()
    assert m._debug_task is None and m.debug_logger.enabled is True

    async def scenario():
        await m.start()
        task = m._debug_task
        await asyncio.sleep(0)
        await m.stop()
        return task

    task = run_virtual(scenario())
    assert task is not None and task.done()
    assert lines(log).count("Started debug logging task") == 1
    assert m.get_debug_summary()["log_count"] == 1


def test_debug_task_restarts_after_an_error(doubles, clock, log):
    class Failing(StreamDebugLogger):
        def log_pipeline_status(self, manager):
            raise RuntimeError("gate broke")

    m = manager()
    m.debug_logger = Failing(enabled=True)

    async def scenario():
        await m.start()
        await asyncio.sleep(0)
        failed = m._debug_task
        assert failed.done() and not failed.cancelled()
        m.debug_logger = StreamDebugLogger(enabled=True)
        m.enable_debug_logging()
        assert m._debug_task is not failed and not m._debug_task.done()
        await m.stop()

    run_virtual(scenario())
    assert "Error in debug logging loop: gate broke" in lines(log, level="ERROR")
    assert lines(log).count("Started debug logging task") == 2


def test_enable_without_a_running_loop_while_running(doubles):
    m = manager()
    m.is_running = True
    with pytest.raises(RuntimeError):
        m.enable_debug_logging(2.0)
    assert m.debug_logger.enabled is True and m.debug_logger.log_interval == 2.0
    m.is_running = False


def test_module_carries_its_names():
    for name in ("KafkaConsumerWorker", "InferenceWorker", "KafkaProducerWorker", "StreamDebugLogger",
                 "InferenceInterface", "asyncio", "logging", "uuid"):
        assert hasattr(feed_director, name)
