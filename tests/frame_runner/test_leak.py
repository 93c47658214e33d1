"""Many messages through a running worker leave memory where it was."""
import asyncio
import gc
import logging

from runner_kit import FakeInterface, make_worker


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


async def pump(worker, count):
    async def feed():
        for i in range(count):
            # Four roads: single inference with and without a hash, the cached result of
            # an earlier hash, and a message whose decision fails.
            kind = i % 4
            if kind == 3:
                await worker.input_queue.put({"message_key": "k", "input_hash": 5, "input_content": b"x"})
                continue
            msg = {"message_key": "k%d" % (i % 7), "input_content": b"not an image",
                   "input_hash": None if kind == 0 else "h%d" % (i % 20), "input_stream": {"content": "x"},
                   "stream_info": {}, "transmission_strategy": "full"}
            await worker.input_queue.put(msg)

    async def drain():
        while True:
            await worker.output_queue.get()

    drainer = asyncio.create_task(drain())
    await feed()
    while worker.input_queue.qsize():
        await asyncio.sleep(0.001)
    await asyncio.sleep(0.01)
    drainer.cancel()


def test_memory_stays_flat_over_many_messages(monkeypatch):
    # A quarter of the messages fail: keep their error lines out of the captured logs.
    monkeypatch.setattr(logging.getLogger("taloma_inference.deploy.server.stream.frame_runner.inference_0_t"), "disabled", True)
    async def go():
        w = make_worker(FakeInterface(record=False), input_queue=asyncio.Queue(maxsize=64), enable_video_buffering=False)
        await w.start()
        await pump(w, 20_000)
        gc.collect()
        before = rss_bytes()
        await pump(w, 100_000)
        gc.collect()
        after = rss_bytes()
        await w.stop()
        return w, before, after
    w, before, after = asyncio.run(go())
    assert w.messages_processed == 90_000
    assert after - before < 2 * 1024 * 1024, (before, after)
