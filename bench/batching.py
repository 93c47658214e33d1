"""Dynamic batching: DynamicBatchManager against the same algorithm as plain asyncio.

10,000 concurrent requests per round go through each batcher with a no-op batch model,
at batch sizes 1, 8 and 32 and no collection window (so the batching machinery, not
the wait, is measured). Prints requests/s for both and the ratio native/plain-Python
(> 1.0: the native batcher is faster), then the asyncio floor both pay (a bare task per
request awaiting its future, the futures answered in one pass) and the ratio of the two
batchers' costs above it (target: <= 0.3 at batch sizes 8 and 32). Best of a few rounds
per case, one run.
"""
import asyncio
import logging
import time
from dataclasses import dataclass, field
from typing import Any, Optional

from taloma_inference.deploy.server.inference.batch_gate import BatchRequest, DynamicBatchManager

N = 10_000
ROUNDS = 5
BATCH_SIZES = (1, 8, 32)


class NoopModel:
    """Stands for ModelManager: one answer per input, always successful."""

    def batch_inference(self, input1, input2=None, extra_params=None, stream_key=None,
                        stream_info=None, input_hash=None):
        return [None] * len(input1), True


async def post_process(result, input1, config, stream_key, stream_info, camera_info):
    return result, None


# ---- the plain-Python batcher: the same queue, lock, flag and batch-task algorithm ----

@dataclass
class PyBatchRequest:
    input1: Any
    input2: Any = None
    extra_params: Optional[dict] = None
    apply_post_processing: bool = False
    post_processing_config: Any = None
    future: asyncio.Future = field(default_factory=lambda: asyncio.get_running_loop().create_future())
    timestamp: float = field(default_factory=time.time)
    stream_key: Optional[str] = None
    stream_info: Optional[dict] = None
    input_hash: Optional[str] = None
    camera_info: Optional[dict] = None


class PyBatcher:
    def __init__(self, batch_size, max_batch_wait_time, model_pool, post_processing_fn):
        self.logger = logging.getLogger("bench.batcher")
        self.batch_size = batch_size
        self.max_batch_wait_time = float(max_batch_wait_time)
        self.model_pool = model_pool
        self.post_processing_fn = post_processing_fn
        self.batch_queue = []
        self.batch_lock = asyncio.Lock()
        self.processing_batch = False

    async def add_request(self, request):
        async with self.batch_lock:
            self.batch_queue.append(request)
            if not self.processing_batch:
                self.processing_batch = True
                asyncio.get_running_loop().create_task(self._process_batch())
        try:
            return await request.future
        except asyncio.CancelledError:
            raise
        except Exception as e:
            raise RuntimeError(f"Dynamic batch inference failed: {e}") from e

    async def _process_batch(self):
        current_batch = []
        try:
            await asyncio.sleep(self.max_batch_wait_time)
            async with self.batch_lock:
                if not self.batch_queue:
                    self.processing_batch = False
                    return
                current_batch = self.batch_queue[:self.batch_size]
                del self.batch_queue[:self.batch_size]
                if not self.batch_queue:
                    self.processing_batch = False
                else:
                    asyncio.get_running_loop().create_task(self._process_batch())
            batch_input1 = [r.input1 for r in current_batch]
            input2s = [r.input2 for r in current_batch]
            batch_input2 = input2s if any(x is not None for x in input2s) else None
            extras = [r.extra_params for r in current_batch]
            first = current_batch[0]
            keys = [r.stream_key for r in current_batch]
            if all(k == first.stream_key for k in keys):
                self.logger.debug(f"Processing batch size={len(current_batch)} stream_key={first.stream_key}")
            else:
                self.logger.warning(f"Batch contains requests with different stream keys: {set(keys)}. ...")
            if all(e == extras[0] for e in extras):
                merged = extras[0]
            else:
                merged = next((e for e in extras if isinstance(e, dict) and e), {})
            try:
                results, success = self.model_pool.batch_inference(
                    batch_input1, batch_input2, merged, first.stream_key, first.stream_info, first.input_hash)
                if not success:
                    raise RuntimeError("Batch inference failed")
                count = len(results)
            except Exception as e:
                for r in current_batch:
                    if not r.future.done():
                        r.future.set_exception(e)
                return
            self.logger.debug(f"Batch inference executed items={len(current_batch)} stream_key={first.stream_key}")
            for request, result in zip(current_batch, results):
                if request.apply_post_processing:
                    try:
                        answer = await self.post_processing_fn(
                            result, request.input1, request.post_processing_config, request.stream_key,
                            request.stream_info, request.camera_info)
                        answer = tuple(answer)
                    except Exception as e:
                        if not request.future.done():
                            request.future.set_exception(e)
                        continue
                else:
                    answer = (result, None)
                if not request.future.done():
                    request.future.set_result(answer)
            for request in current_batch[count:]:
                if not request.future.done():
                    request.future.set_exception(RuntimeError("missing result"))
        except Exception as e:
            self.logger.error(f"Batch processing failed: {e}")
            for r in current_batch:
                if not r.future.done():
                    r.future.set_exception(e)
            async with self.batch_lock:
                self.processing_batch = False


async def one_round(manager_cls, request_cls, batch_size):
    mgr = manager_cls(batch_size, 0.0, NoopModel(), post_process)
    start = time.perf_counter()
    answers = await asyncio.gather(*(mgr.add_request(request_cls(input1=i)) for i in range(N)))
    elapsed = time.perf_counter() - start
    assert len(answers) == N and answers[-1] == (None, None)
    return elapsed


async def floor_round():
    """What every request costs on asyncio whatever the batcher: a task awaiting its
    future, the futures answered in one pass."""
    loop = asyncio.get_running_loop()
    futures = [loop.create_future() for _ in range(N)]

    async def waiter(future):
        return await future

    async def answer_all():
        await asyncio.sleep(0)
        for f in futures:
            f.set_result((None, None))

    start = time.perf_counter()
    answering = loop.create_task(answer_all())
    answers = await asyncio.gather(*(waiter(f) for f in futures))
    await answering
    elapsed = time.perf_counter() - start
    assert len(answers) == N
    return elapsed


def main():
    print(f"{N} concurrent requests, no collection window, best of {ROUNDS} interleaved rounds")
    print(f"{'batch size':>10} {'native req/s':>14} {'python req/s':>14} {'ratio':>7} "
          f"{'floor us/req':>13} {'above floor':>12}")
    for batch_size in BATCH_SIZES:
        t_native = t_python = t_floor = float("inf")
        for _ in range(ROUNDS):  # interleaved, so load from elsewhere hits all alike
            t_native = min(t_native, asyncio.run(one_round(DynamicBatchManager, BatchRequest, batch_size)))
            t_python = min(t_python, asyncio.run(one_round(PyBatcher, PyBatchRequest, batch_size)))
            t_floor = min(t_floor, asyncio.run(floor_round()))
        above = (t_native - t_floor) / (t_python - t_floor)
        print(f"{batch_size:>10} {N / t_native:>14,.0f} {N / t_python:>14,.0f} {t_python / t_native:>7.2f} "
              f"{t_floor / N * 1e6:>13.2f} {above:>12.2f}")


if __name__ == "__main__":
    main()
