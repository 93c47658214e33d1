"""The roads of one message: single inference, cached result, difference, video chunk."""
import asyncio
import datetime
import logging

import cv2
import numpy as np
import pytest

from runner_kit import (MESSAGE_KEYS, FakeInterface, Model, Stream, drain, jpeg, lines, make_interface, make_worker,
                        md5, noise, psnr, run_messages, scene)

DEBUG = "taloma_inference.deploy.server.stream.frame_runner"



def test_single_inference_record_entry_and_counters(caplog):
    async def go():
        iface = FakeInterface()
        w = make_worker(iface, enable_video_buffering=False)
        msg = Stream().message(scene(1))
        before = datetime.datetime.now(datetime.timezone.utc)
        await w._process_single_inference_with_caching(msg)
        return w, iface, msg, drain(w.output_queue), before
    w, iface, msg, out, before = asyncio.run(go())
    (result,) = out
    assert list(result) == MESSAGE_KEYS
    assert result["input_stream"] is msg["input_stream"] and result["camera_info"] == {"camera_name": "cam"}
    assert result["model_result"] == {"raw": 1} and result["insight_rules_result"] == {"status": "success"}
    assert result["frame_runner_id"] == "inference_0_t" and result["consumer_worker_id"] == "consumer_0_x"
    assert result["original_timestamp"] is msg["timestamp"] and result["inference_timestamp"] >= before
    (content, kwargs), = iface.calls
    assert content is msg["input_content"]
    assert kwargs == {"apply_insight_rules": True, "stream_key": "cam", "camera_info": {"camera_name": "cam"},
                      "input_hash": msg["input_hash"],
                      "stream_info": {"input_settings": {"start_frame": 0, "end_frame": 0, "stream_unit": "frame",
                                                         "input_order": 1, "original_fps": 10, "stream_time": "t1"}}}
    entry = w.memo_store.get_cached_result(msg["input_hash"], "cam")
    assert list(entry) == ["model_result", "timestamp"] and entry["model_result"] == {"raw": 1}
    assert entry["timestamp"].endswith("+00:00")
    m = w.get_metrics()
    assert (m["messages_processed"], m["messages_output"], m["cache_misses"], m["cached_streams"]) == (1, 1, 1, 1)
    assert m["total_inference_time"] > 0 and m["last_inference_time"] == w.last_inference_time.isoformat()
    assert w.last_inference_time.tzinfo is datetime.timezone.utc
    assert np.array_equal(w.frame_cache["cam"], cv2.imdecode(np.frombuffer(content, np.uint8), cv2.IMREAD_COLOR))
    h = msg["input_hash"]
    got = lines(caplog, "DEBUG")
    assert got[:4] == [
        "Updated frame cache for key=cam shape=(96, 128, 3)",
        "Starting inference key=cam hash=set bytes=%d apply_pp=True" % len(content),
        "Cached model result for key=cam hash=" + h,
        "Emitted inference result for key=cam out_q=1"]
    assert got[4].startswith("Inference done key=cam time_ms=") and got[4].endswith(" pp=yes")


@pytest.mark.parametrize("change, settings, cached", [
    (lambda m: m.update(input_hash=None), {}, False),
    (lambda m: m.update(input_hash=""), {}, False),
    (lambda m: m["input_stream"].pop("original_fps"), {"original_fps": 31}, True),
    (lambda m: m["input_stream"].update(original_fps=None), {"original_fps": None}, True),
    (lambda m: m["input_stream"].pop("stream_info"), {"stream_time": ""}, True),
    (lambda m: m["input_stream"].update(stream_info={}), {"stream_time": ""}, True),
])
def test_stream_info_and_hash_edges(change, settings, cached):
    async def go():
        iface = FakeInterface(pp={})
        w = make_worker(iface)
        msg = Stream().message(scene(1))
        change(msg)
        await w._process_single_inference_with_caching(msg)
        return w, iface, drain(w.output_queue)
    w, iface, out = asyncio.run(go())
    assert len(out) == 1 and out[0]["insight_rules_result"] == {}
    sent = iface.calls[0][1]["stream_info"]["input_settings"]
    assert {k: sent[k] for k in settings} == settings
    assert w.cache_misses == (1 if cached else 0)


@pytest.mark.parametrize("iface, text", [
    (FakeInterface(answer=({"raw": 1}, ["not", "a map"])), "Inference error in worker inference_0_t: "),
    (FakeInterface(answer=({"raw": 1},)), "Inference error in worker inference_0_t: not enough values"),
    (FakeInterface(fail=RuntimeError("Model inference failed")),
     "Inference error in worker inference_0_t: Model inference failed"),
    (FakeInterface(delay=5), "Inference timeout in worker inference_0_t"),
])
def test_single_inference_failures_are_logged_and_emit_nothing(caplog, iface, text):
    async def go():
        w = make_worker(iface, process_timeout=0.05)
        msg = Stream().message(scene(1))
        await w._process_single_inference_with_caching(msg)
        return w, msg, drain(w.output_queue)
    w, msg, out = asyncio.run(go())
    assert out == [] and w.messages_processed == 0 and w.messages_output == 0
    errors = lines(caplog, "ERROR")
    assert len(errors) == 1 and errors[0].startswith(text)
    if text.endswith("timeout in worker inference_0_t"):
        assert errors[0] == text
    assert "cam" in w.frame_cache  # the frame-cache update comes first
    # A post-processing result that is no map fails after the model result was cached.
    cached_first = isinstance(iface.answer, tuple) and len(iface.answer) == 2
    assert (w.memo_store.get_cached_result(msg["input_hash"], "cam") is not None) == cached_first


def test_model_failure_through_the_real_interface(caplog):
    async def go():
        iface, model = make_interface(Model(fail=ValueError("boom")))
        w = make_worker(iface)
        await w._process_single_inference_with_caching(Stream().message(scene(1)))
        return w
    w = asyncio.run(go())
    assert lines(caplog, "ERROR") == ["Inference error in worker inference_0_t: Model inference failed"]
    assert w.get_metrics()["messages_processed"] == 0


def test_full_then_difference_then_skip_rulings():
    """Two model runs; the difference runs under its own hash with its own result, which
    the worker files under the reference's hash, so the skip gets it."""
    async def go():
        iface, model = make_interface()
        w = make_worker(iface)
        s = Stream()
        full, diff, skip = s.message(scene(1)), s.message(scene(1, shift=4)), s.message(scene(1, shift=4))
        assert [m["transmission_strategy"] for m in (full, diff, skip)] == ["full", "difference", "skip"]
        assert diff["stream_info"]["reference_input_hash"] == full["input_hash"]
        out = await run_messages(w, [full, diff, skip])
        return w, model, full, diff, out
    w, model, full, diff, out = asyncio.run(go())
    assert len(model.inputs) == 2
    assert [r["model_result"]["run"] for r in out] == [1, 2, 2]
    assert md5(model.inputs[1]) != full["input_hash"]
    assert out[1]["input_stream"] is diff["input_stream"]  # the payload as received
    assert w.get_metrics()["cache_hits"] == 1 and w.cache_misses == 2


def test_reference_follows_the_client_through_differences_and_skips():
    shifts = [0] + [4 * i for i in range(1, 11)] + [40, 40, 40] + [44, 48, 52]

    async def go():
        iface, model = make_interface()
        w = make_worker(iface)
        s = Stream()
        await w.start()
        seen = []
        for shift in shifts:
            img = scene(3, shift=shift)
            msg = s.message(img)
            await w.input_queue.put(msg)
            await asyncio.wait_for(w.output_queue.get(), 5)
            seen.append((msg["transmission_strategy"], img, len(model.inputs)))
            assert np.array_equal(w.frame_cache["cam"], s.reference())
        await w.stop()
        return seen, model
    seen, model = asyncio.run(go())
    strategies = [s for s, _, _ in seen]
    assert strategies.count("difference") >= 12 and strategies.count("skip") == 3
    inferred = [img for _, img, n in seen if n]
    frames = {n: img for _, img, n in seen}
    assert len(model.inputs) == len(shifts) - 3
    for n, data in enumerate(model.inputs, 1):
        decoded = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)
        assert psnr(decoded, frames[n]) >= 30, n
    assert inferred


def test_difference_after_reset_metrics_is_rebuilt():
    async def go():
        iface, model = make_interface()
        w = make_worker(iface)
        s = Stream()
        await run_messages(w, [s.message(scene(2))])
        w.reset_metrics()
        assert "cam" in w.frame_cache and w.get_metrics()["cached_streams"] == 1
        diff = s.message(scene(2, shift=4))
        assert diff["transmission_strategy"] == "difference"
        out = await run_messages(w, [diff])
        return w, out
    w, out = asyncio.run(go())
    assert out[0]["model_result"]["run"] == 2
    assert w.get_metrics()["messages_processed"] == 1


@pytest.mark.parametrize("case, text", [
    ("no_reference", "No reference frame available for reconstruction"),
    ("no_data", "No difference data provided"),
    ("bad_image", "Failed to decode difference frame"),
])
def test_difference_that_cannot_be_rebuilt_is_dropped(caplog, case, text):
    async def go():
        w = make_worker(FakeInterface())
        s = Stream()
        full = s.message(scene(2))
        diff = s.message(scene(2, shift=4))
        if case != "no_reference":
            await w._update_frame_cache(full)
        if case == "no_data":
            diff["input_content"] = b""
        if case == "bad_image":
            diff["input_content"] = b"not an image"
        snapshot = dict(diff)
        await w._process_difference_message(diff)
        return w, diff, snapshot
    w, diff, snapshot = asyncio.run(go())
    assert diff == snapshot and w.output_queue.qsize() == 0 and w.messages_processed == 0
    assert lines(caplog, "DEBUG")[-1] == "Difference reconstruction failed for key=cam err=" + text


def test_difference_line_after_a_timed_out_inference(caplog):
    async def go():
        w = make_worker(FakeInterface(delay=5), process_timeout=0.02)
        s = Stream()
        await w._update_frame_cache(s.message(scene(2)))
        diff = s.message(scene(2, shift=4))
        await w._process_difference_message(diff)
        return w, diff
    w, diff = asyncio.run(go())
    assert lines(caplog, "ERROR") == ["Inference timeout in worker inference_0_t"]
    last = lines(caplog, "DEBUG")[-1]
    assert last.startswith("Processed difference data for key=cam hash=%s bytes=" % diff["stream_info"]["reference_input_hash"])


@pytest.mark.parametrize("content, frame_cached, expect", [
    (b"", True, "jpeg"),
    (b"", False, "as_is"),
    (b"own bytes", True, "own"),
])
def test_cached_result_road(caplog, content, frame_cached, expect):
    async def go():
        iface = FakeInterface()
        w = make_worker(iface)
        s = Stream()
        full = s.message(scene(4))
        if frame_cached:
            await w._update_frame_cache(full)
        msg = dict(full, input_content=content, transmission_strategy="skip")
        await w._handle_cached_result(msg, {"model_result": {"m": 1}, "timestamp": "t"})
        if frame_cached and not content:
            await w._handle_cached_result(msg, {"model_result": {"m": 2}})
        return w, iface, full, msg, drain(w.output_queue)
    w, iface, full, msg, out = asyncio.run(go())
    args = iface.pp_calls[0]
    assert args[0] == {"m": 1} and args[2:] == (None, "cam", {"input_settings": {
        "start_frame": 0, "end_frame": 0, "stream_unit": "frame", "input_order": 1, "original_fps": 10,
        "stream_time": "t1"}}, {"camera_name": "cam"})
    if expect == "jpeg":
        assert args[1] == jpeg(w.frame_cache["cam"], 95)
        assert iface.pp_calls[1][1] is args[1]  # one encoding for the skips of one frame
    else:
        assert args[1] is msg["input_content"]
    assert list(out[0]) == MESSAGE_KEYS and out[0]["model_result"] == {"m": 1}
    m = w.get_metrics()
    assert m["messages_processed"] == len(out) and m["total_inference_time"] == 0.0 and m["last_inference_time"] is None
    assert lines(caplog, "DEBUG")[-1] == "Emitted cached result for key=cam post_proc=yes out_q=%d" % len(out)
    assert ("Using cached MODEL result for key=cam ref_hash=%s" % full["input_hash"]) in lines(caplog, "DEBUG")


@pytest.mark.parametrize("cached, given", [
    ({"model_result": None}, None),
    ({"other": 1}, {"other": 1}),
])
def test_cached_value_unwrapping(cached, given):
    async def go():
        iface = FakeInterface()
        w = make_worker(iface)
        await w._handle_cached_result({"message_key": "k", "input_content": b"x"}, cached)
        return iface
    assert asyncio.run(go()).pp_calls[0][0] == given


def test_cached_road_failure_and_key_without_default(caplog):
    async def go():
        iface = FakeInterface(pp=["no map"])
        w = make_worker(iface)
        w.frame_cache["default"] = scene(1)
        await w._handle_cached_result({"input_content": b""}, {"model_result": 1})
        return w, iface
    w, iface = asyncio.run(go())
    assert iface.pp_calls[0][1] == b"" and iface.pp_calls[0][3] is None  # "default" is not looked up
    assert lines(caplog, "ERROR")[0].startswith("Error handling cached result in worker inference_0_t: ")
    assert w.messages_processed == 0


def chunk_stream(fps=1):
    return Stream(key="seg", unit="segment", fps=fps)


def test_buffered_frames_become_one_chunk_result(caplog):
    """Five frames at 1 fps span the default 5 s: the fifth finishes the chunk. Its
    input hash is cached by the interface, and the model still runs for the chunk."""
    async def go():
        iface, model = make_interface()
        w = make_worker(iface)
        s = chunk_stream()
        msgs = [s.message(noise(10 + i)) for i in range(5)]
        await iface.inference(b"anything", stream_key="seg", input_hash=msgs[-1]["input_hash"])
        out = await run_messages(w, msgs, count=1)
        return w, model, msgs, out
    w, model, msgs, (result,) = asyncio.run(go())
    assert len(model.inputs) == 2 and model.inputs[1][:4] == b"RIFF"
    assert list(result) == MESSAGE_KEYS + ["video_chunk_info"]
    last = msgs[-1]
    payload = result["input_stream"]
    assert payload is not last["input_stream"] and last["input_stream"]["stream_unit"] == "segment"
    assert payload["content"] == last["input_stream"]["content"]
    assert (payload["stream_unit"], payload["frame_count"], payload["start_frame"], payload["end_frame"]) == \
        ("segment", 5, 0, 4)
    assert list(result["video_chunk_info"]) == ["frame_count", "duration_seconds", "fps", "chunk_created_time"]
    assert result["video_chunk_info"]["frame_count"] == 5
    m = w.get_metrics()
    assert (m["frames_buffered"], m["video_chunks_processed"], m["messages_processed"], m["video_chunks_created"],
            m["cache_misses"]) == (5, 1, 1, 0, 0)
    assert "seg" not in w.frame_cache
    debug = lines(caplog, "DEBUG")
    assert "Buffering eligible key=seg fps=1" in debug
    assert "Add frame to buffer key=seg cfg={fps:1,dur:5.0}" in debug
    assert any(l.startswith("Video chunk ready key=seg frames=5 bytes=") for l in debug)
    assert "Starting video-chunk inference key=seg frames=5 dur=5.0s" in debug


def test_chunk_inference_arguments_and_record():
    async def go():
        iface = FakeInterface()
        w = make_worker(iface)
        chunk = {"video_data": b"v", "metadata": {"start_frame": 3, "end_frame": 9}, "duration_seconds": 1.5}
        msg = {"message_key": "k", "input_stream": {"content": "c", "stream_unit": "frame", "extra": 1},
               "input_hash": "h", "camera_info": None}
        await w._process_video_chunk(chunk, msg)
        return iface, drain(w.output_queue)
    iface, (result,) = asyncio.run(go())
    assert iface.calls == [(b"v", {"apply_insight_rules": True, "stream_key": "k", "camera_info": None,
                                   "input_hash": None, "stream_info": {"input_settings": {
                                       "start_frame": 3, "end_frame": 9, "stream_unit": "segment",
                                       "input_order": None, "original_fps": 31}}})]
    assert result["input_stream"] == {"content": "c", "stream_unit": "segment", "extra": 1, "frame_count": 1,
                                      "start_frame": 0, "end_frame": 0}
    assert list(result["input_stream"]) == ["content", "stream_unit", "extra", "frame_count", "start_frame", "end_frame"]
    assert result["video_chunk_info"] == {"frame_count": None, "duration_seconds": 1.5, "fps": None,
                                          "chunk_created_time": None}


@pytest.mark.parametrize("answer, text", [
    ({"frame_count": "three"}, "Video chunk inference error in worker inference_0_t: "),
    (["not a map"], "Error processing buffered message in worker inference_0_t: "),
])
def test_chunk_failures(caplog, answer, text):
    async def go():
        w = make_worker(FakeInterface())

        async def add_frame(**kwargs):
            return answer
        w.video_buffer_manager.add_frame = add_frame
        await w._process_buffered_message({"message_key": "k", "input_content": b"frame"})
        return w
    w = asyncio.run(go())
    assert lines(caplog, "ERROR")[0].startswith(text)
    assert w.frames_buffered == 1 and w.output_queue.qsize() == 0 and w.messages_processed == 0


def test_buffering_metadata_and_failures(caplog):
    async def go():
        w = make_worker(FakeInterface())
        seen = []

        async def add_frame(**kwargs):
            seen.append(kwargs)
            return {} if len(seen) == 1 else None
        w.video_buffer_manager.add_frame = add_frame
        await w._process_buffered_message({"message_key": None, "input_content": b"\x00\x01",
                                           "stream_info": {"input_settings": {"original_fps": None},
                                                           "chunk_duration_seconds": 2}})
        await w._process_buffered_message({"input_content": "already text", "stream_info": {}})
        await w._process_buffered_message({"message_key": "k", "input_content": b""})
        w.video_buffer_manager.failures = {}
        del w.video_buffer_manager.add_frame
        w.video_buffer_manager.failures["add_frame"] = RuntimeError("full")
        await w._process_buffered_message({"message_key": "k", "input_content": b"x"})
        return w, seen
    w, seen = asyncio.run(go())
    assert seen == [
        {"stream_key": None, "base64_frame": "AAE=",
         "metadata": {"fps": None, "chunk_duration_seconds": 2, "timeout_seconds": 10.0}},
        {"stream_key": "default", "base64_frame": "already text",
         "metadata": {"fps": 10, "chunk_duration_seconds": 5.0, "timeout_seconds": 10.0}}]
    assert list(seen[0]["metadata"]) == ["fps", "chunk_duration_seconds", "timeout_seconds"]
    assert w.frames_buffered == 2 and w.output_queue.qsize() == 0
    assert lines(caplog, "WARNING") == ["No input content in buffered message from worker inference_0_t"]
    assert lines(caplog, "ERROR") == ["Error processing buffered message in worker inference_0_t: full"]
    assert "Add frame to buffer key=None cfg={fps:None,dur:2}" in lines(caplog, "DEBUG")


def test_full_bounded_output_queue_waits():
    async def go():
        out = asyncio.Queue(maxsize=1)
        out.put_nowait("earlier")
        w = make_worker(FakeInterface(), output_queue=out)
        await w.start()
        await w.input_queue.put(Stream().message(scene(1)))
        for _ in range(20):
            await asyncio.sleep(0)
        waiting = (w.messages_processed, w.messages_output)
        assert out.get_nowait() == "earlier"
        result = await asyncio.wait_for(out.get(), 5)
        await w.stop()
        return w, waiting, result
    w, waiting, result = asyncio.run(go())
    assert waiting == (0, 0) and result["model_result"] == {"raw": 1}
    assert (w.messages_output, w.messages_dropped_output, w.messages_processed) == (1, 0, 1)


def test_failed_put_counts_as_dropped(caplog):
    class Broken(asyncio.Queue):
        async def put(self, item):
            raise RuntimeError("closed")

    async def go():
        w = make_worker(FakeInterface(), output_queue=Broken())
        await w._process_single_inference_with_caching(Stream().message(scene(1)))
        await w._handle_cached_result({"message_key": "k", "input_content": b"x"}, {"model_result": 1})
        await w._process_video_chunk({"video_data": b"v"}, {"message_key": "k"})
        return w
    w = asyncio.run(go())
    m = w.get_metrics()
    assert (m["messages_processed"], m["messages_output"], m["messages_dropped_output"],
            m["video_chunks_processed"]) == (3, 0, 3, 0)
    assert lines(caplog, "ERROR") == [
        "Failed to put output message to queue in worker inference_0_t: closed",
        "Failed to put cached result to output queue in worker inference_0_t: closed",
        "Failed to put video chunk output to queue in worker inference_0_t: closed"]
    assert any(l.startswith("Inference done key=cam time_ms=") for l in lines(caplog, "DEBUG"))
