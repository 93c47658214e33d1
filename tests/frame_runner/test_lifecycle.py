"""Start, the processing loop with its back-off, stop, time-outs and metrics."""
import asyncio
import gc
import logging
import weakref

import pytest

from runner_kit import FakeInterface, ScriptedQueue, Stream, lines, make_worker, noise, run_messages, scene

LOGGER = "taloma_inference.deploy.server.stream.frame_runner"



def test_start_and_stop_twice_and_before_start(caplog):
    async def go():
        w = make_worker(FakeInterface())
        await w.stop()
        assert lines(caplog) == ["Initialized InferenceWorker: inference_0_t (video_buffering=True, ssim_threshold=0.95)"]
        await w.start()
        task = w._processing_task
        await w.start()
        assert w._processing_task is task and (w.is_running, w.is_active) == (True, True)
        assert w.video_buffer_manager.is_running
        await asyncio.sleep(0)
        await w.stop()
        await w.stop()
        states = (w.is_running, w.is_active, w._stop_event.is_set(), task.done(), task.cancelled())
        await w.start()
        assert w._processing_task is not task
        await asyncio.sleep(0)
        await w.stop()
        return states
    assert asyncio.run(go()) == (False, False, True, True, False)
    assert lines(caplog)[1:] == [
        "Started InferenceWorker: inference_0_t",
        "Inference worker inference_0_t is already running",
        "Inference worker inference_0_t active (loop #1) - in_q: 0, out_q: 0, processed: 0, errors: 0",
        "Stopping InferenceWorker: inference_0_t",
        "Processing loop ended for inference worker inference_0_t",
        "Stopped InferenceWorker: inference_0_t",
        "Started InferenceWorker: inference_0_t",
        "Inference worker inference_0_t active (loop #1) - in_q: 0, out_q: 0, processed: 0, errors: 0",
        "Stopping InferenceWorker: inference_0_t",
        "Processing loop ended for inference worker inference_0_t",
        "Stopped InferenceWorker: inference_0_t"]


def test_worker_without_buffer_never_touches_one():
    async def go():
        w = make_worker(FakeInterface(), enable_video_buffering=False)
        await w.start()
        await w.stop()
        return w
    w = asyncio.run(go())
    assert w.video_buffer_manager is None and "clip_buffer_metrics" not in w.get_metrics()


def test_stop_during_an_inference_is_no_timeout(caplog):
    async def go():
        iface = FakeInterface(delay=30)
        w = make_worker(iface, process_timeout=0.5)
        await w.start()
        await w.input_queue.put(Stream().message(scene(1)))
        while not iface.calls:
            await asyncio.sleep(0)
        await w.stop()
        await asyncio.sleep(0.6)  # past the deadline: no timer left behind
        return w
    w = asyncio.run(go())
    assert lines(caplog, "ERROR") == []
    assert w.output_queue.qsize() == 0 and w.messages_processed == 0
    assert lines(caplog)[-2:] == ["Processing loop ended for inference worker inference_0_t",
                                  "Stopped InferenceWorker: inference_0_t"]


def test_timeout_ends_only_the_inference_and_the_loop_goes_on(caplog):
    async def go():
        iface = FakeInterface(delay=0.2)
        w = make_worker(iface, process_timeout=0.05, enable_video_buffering=False)
        s = Stream()
        await w.start()
        await w.input_queue.put(s.message(scene(1)))
        await asyncio.sleep(0.1)
        iface.delay = 0
        await w.input_queue.put(s.message(noise(2)))
        result = await asyncio.wait_for(w.output_queue.get(), 5)
        await w.stop()
        return w, result
    w, result = asyncio.run(go())
    assert lines(caplog, "ERROR") == ["Inference timeout in worker inference_0_t"]
    assert result["model_result"] == {"raw": 2} and w.messages_processed == 1


def test_an_inference_that_finishes_at_once_arms_no_timer():
    async def go():
        w = make_worker(FakeInterface(), process_timeout=60)
        loop = asyncio.get_running_loop()
        calls = []
        real = loop.call_at
        loop.call_at = lambda *a, **k: calls.append(a) or real(*a, **k)
        await w._process_single_inference_with_caching(Stream().message(scene(1)))
        await w._process_video_chunk({"video_data": b"v"}, {"message_key": "k"})
        return calls, w
    calls, w = asyncio.run(go())
    assert calls == [] and w.messages_processed == 2


def test_timeout_through_the_batching_wait(caplog):
    from runner_kit import make_interface

    async def go():
        iface, model = make_interface(batch_size=4, dynamic_batching=True, max_batch_wait_time=0.5)
        w = make_worker(iface, process_timeout=0.05)
        await w._process_single_inference_with_caching(Stream().message(scene(1)))
        return w
    w = asyncio.run(go())
    assert lines(caplog, "ERROR") == ["Inference timeout in worker inference_0_t"]
    assert w.messages_processed == 0


async def swallow_cancel():
    """Waits until cancelled, then carries on as if nothing happened."""
    try:
        await asyncio.Event().wait()
    except asyncio.CancelledError:
        pass


class Swallowing(FakeInterface):
    async def inference(self, input1, **kwargs):  # finishes the call it had begun
        self.calls.append((input1, kwargs))
        await swallow_cancel()
        return {"late": True}, None


class SwallowingQueue(ScriptedQueue):
    async def get(self):  # turns its first cancel into a failure
        if self.script:
            await asyncio.Event().wait()
        self.script.append("entered")
        await swallow_cancel()
        raise RuntimeError("queue broke")


@pytest.mark.parametrize("where", ["inference", "video buffer", "input queue"])
def test_cancel_swallowed_by_an_await_ends_the_loop(caplog, where):
    """Handlers: the result would wait for room in a full output queue for ever; the
    handler ends instead, and the loop with it. The queue: the back-off does not wait."""
    async def go():
        out = asyncio.Queue(maxsize=1)
        out.put_nowait("filler")
        if where == "inference":
            w = make_worker(Swallowing(), output_queue=out, enable_video_buffering=False)
            entered = lambda: w.predict_core.calls  # noqa: E731
        elif where == "video buffer":
            w = make_worker(FakeInterface(), output_queue=out)
            adds = []

            async def add_frame(**kwargs):  # finishes the chunk it had begun
                adds.append(kwargs)
                await swallow_cancel()
                return {"video_data": b"v", "frame_count": 1}

            w.video_buffer_manager.add_frame = add_frame
            entered = lambda: adds  # noqa: E731
        else:
            w = make_worker(FakeInterface(), input_queue=SwallowingQueue([]), output_queue=out)
            entered = lambda: w.input_queue.script  # noqa: E731
        await w.start()
        if where != "input queue":
            unit = "frame" if where == "inference" else "segment"
            await w.input_queue.put(Stream(key="cam", unit=unit, fps=1).message(noise(1)))
        while not entered():
            await asyncio.sleep(0)
        task = w._processing_task
        task.cancel()
        await asyncio.wait([task], timeout=2)
        assert task.done()
        assert out.get_nowait() == "filler" and out.empty()
        await w.stop()
        return task.cancelled()

    cancelled = asyncio.run(go())
    ended = "Processing loop ended for inference worker inference_0_t" in lines(caplog)
    errors = lines(caplog, "ERROR")
    if where == "input queue":  # as a cancel during the back-off's wait
        assert (cancelled, ended) == (True, False)
        assert errors == ["Error in inference loop for worker inference_0_t (error #1): queue broke"]
    else:
        assert (cancelled, ended, errors) == (False, True, [])


def test_loop_handles_similar_failing_and_unknown_actions(caplog):
    async def go():
        w = make_worker(FakeInterface())
        s = Stream()
        first = s.message(scene(1))
        similar = dict(first)
        bad_hash = dict(first, input_hash=5, message_key="other")
        no_key = {k: v for k, v in s.message(noise(5)).items() if k != "message_key"}
        out = await run_messages(w, [first, similar, "not a map", bad_hash, no_key], count=2)
        return w, out
    w, out = asyncio.run(go())
    assert [r["message_key"] for r in out] == ["cam", None]
    errors = lines(caplog, "ERROR")
    assert errors[0].startswith("Error processing message in inference worker inference_0_t: ")
    assert len(errors) == 2 and "input_hash" in errors[1]
    debug = lines(caplog, "DEBUG")
    assert "Skipping similar frame for stream cam" in debug
    assert any(l.startswith("Recv msg key=None strat=full hash=set bytes=") for l in debug)
    assert "Decision for key=None: action=process cached=no" in debug


def test_receive_line_takes_the_strategy_from_the_stream_info(caplog):
    async def go():
        w = make_worker(FakeInterface())
        msg = {"message_key": "k", "transmission_strategy": "", "input_content": b"abc",
               "stream_info": {"transmission_strategy": "difference"}, "input_hash": None}
        await run_messages(w, [msg], count=0)
    asyncio.run(go())
    assert "Recv msg key=k strat=difference hash=none bytes=3 in_q=0 out_q=0" in lines(caplog, "DEBUG")


FAIL = RuntimeError("queue broke")


@pytest.mark.parametrize("script, sleeps", [
    ([FAIL] * 6, [1.0, 1.5, 2.25, 3.375, 5.0625, 10.0, 7.59375]),
    (["bad"] * 4 + [FAIL], [1.0, 10.0]),
    (["bad"] * 6, []),
    ([FAIL, FAIL, "good", FAIL], [1.0, 1.5, 1.0]),
])
def test_back_off(monkeypatch, caplog, script, sleeps):
    real_sleep = asyncio.sleep
    delays = []

    async def recording_sleep(delay, *args):
        delays.append(delay)
        await real_sleep(0)

    async def go():
        msg = Stream().message(scene(1))
        queue = ScriptedQueue([msg if item == "good" else item for item in script])
        w = make_worker(FakeInterface(), input_queue=queue)
        monkeypatch.setattr(asyncio, "sleep", recording_sleep)
        await w.start()
        for _ in range(200):
            await real_sleep(0)
        await w.stop()
    asyncio.run(go())
    assert delays == sleeps
    errors = lines(caplog, "ERROR")
    loop_errors = [e for e in errors if e.startswith("Error in inference loop")]
    assert len(loop_errors) == script.count(FAIL)
    if loop_errors:
        assert loop_errors[0] == "Error in inference loop for worker inference_0_t (error #%d): queue broke" % (
            1 + (4 if script[0] == "bad" else 0))
    pauses = errors.count("Too many consecutive errors in inference worker inference_0_t, pausing...")
    assert pauses == sleeps.count(10.0)


def test_cancelled_back_off_ends_the_task_and_stop_is_quiet(monkeypatch, caplog):
    async def go():
        w = make_worker(FakeInterface(), input_queue=ScriptedQueue([FAIL]))
        await w.start()
        for _ in range(5):
            await asyncio.sleep(0)
        await w.stop()
        return w._processing_task
    task = asyncio.run(go())
    assert task.cancelled()
    assert "Processing loop ended for inference worker inference_0_t" not in lines(caplog)
    assert lines(caplog)[-1] == "Stopped InferenceWorker: inference_0_t"


def test_buffer_start_failure_leaves_nothing_half_started(caplog):
    async def go():
        w = make_worker(FakeInterface())
        w.video_buffer_manager.failures.update(start=RuntimeError("no camera"), stop=RuntimeError("not started"))
        with pytest.raises(RuntimeError, match="no camera"):
            await w.start()
        failed = (w.is_running, w.is_active, w._processing_task, w._stop_event.is_set())
        w.video_buffer_manager.failures.clear()
        await w.start()
        running = (w.is_running, w._processing_task is not None)
        await w.stop()
        return failed, running
    failed, running = asyncio.run(go())
    assert failed == (False, True, None, False) and running == (True, True)
    assert lines(caplog, "ERROR") == ["Error stopping video buffer of inference worker inference_0_t: not started"]


def test_cancelled_buffer_start_is_released_too():
    async def go():
        w = make_worker(FakeInterface())
        started = asyncio.Event()

        async def slow_start():
            started.set()
            await asyncio.sleep(30)
        w.video_buffer_manager.start = slow_start
        task = asyncio.create_task(w.start())
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return w
    w = asyncio.run(go())
    assert (w.is_running, w._processing_task) == (False, None)


def test_buffer_stop_failure_still_stops_the_worker(caplog):
    async def go():
        w = make_worker(FakeInterface())
        await w.start()
        await asyncio.sleep(0)
        w.video_buffer_manager.failures["stop"] = RuntimeError("disk full")
        with pytest.raises(RuntimeError, match="disk full"):
            await w.stop()
        return w
    w = asyncio.run(go())
    assert w._processing_task.done() and (w.is_running, w.is_active) == (False, False)
    assert lines(caplog)[-2:] == ["Processing loop ended for inference worker inference_0_t",
                                  "Stopped InferenceWorker: inference_0_t"]


def test_cancelled_stop_still_ends_the_task(caplog):
    async def go():
        w = make_worker(FakeInterface())
        await w.start()
        await asyncio.sleep(0)
        entered = asyncio.Event()

        async def slow_stop():
            entered.set()
            await asyncio.sleep(30)
        w.video_buffer_manager.stop = slow_stop
        stopping = asyncio.create_task(w.stop())
        await entered.wait()
        stopping.cancel()
        with pytest.raises(asyncio.CancelledError):
            await stopping
        return w
    w = asyncio.run(go())
    assert w._processing_task.done()
    assert lines(caplog)[-1] == "Stopped InferenceWorker: inference_0_t"


def test_metrics_record_and_reset(caplog):
    async def go():
        w = make_worker(FakeInterface())
        s = Stream()
        first = s.message(scene(1))
        out = await run_messages(w, [first, dict(first, input_content=b"other", message_key="cam")], count=2)
        before = w.get_metrics()
        w.reset_metrics()
        after = w.get_metrics()
        again = await run_messages(w, [dict(first, input_content=b"other")], count=1)
        return w, before, after, w.get_metrics()
    w, before, after, last = asyncio.run(go())
    assert list(before) == ["worker_id", "is_running", "is_active", "messages_processed", "messages_failed",
                            "messages_output", "messages_dropped_output", "avg_inference_time",
                            "total_inference_time", "last_inference_time", "input_queue_size", "output_queue_size",
                            "frames_buffered", "video_chunks_created", "video_chunks_processed", "cache_hits",
                            "cache_misses", "cache_hit_rate", "cached_streams", "clip_buffer_metrics"]
    assert (before["messages_processed"], before["cache_hits"], before["cache_misses"], before["cache_hit_rate"]) == \
        (2, 1, 1, 0.5)
    assert before["avg_inference_time"] == pytest.approx(before["total_inference_time"] / 2)
    assert (before["is_running"], before["is_active"]) == (False, False)
    assert after["messages_processed"] == 0 and after["last_inference_time"] is None and after["cache_hit_rate"] == 0.0
    assert after["cached_streams"] == 1  # the frame cache stays
    assert (last["cache_hits"], last["messages_processed"], last["total_inference_time"], last["cache_hit_rate"]) == \
        (1, 1, 0.0, 1.0)


def test_worker_cycles_are_collected():
    w = make_worker(FakeInterface())
    w.frame_cache["me"] = w
    w.txh = [w]
    ref = weakref.ref(w)
    del w
    gc.collect()
    assert ref() is None
