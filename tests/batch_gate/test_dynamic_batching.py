import asyncio
import logging
import re
import time

import pytest

from taloma.job_tracker import ActionTracker
from taloma_inference.deploy.server.inference.batch_gate import BatchRequest, DynamicBatchManager
from taloma_inference.deploy.server.inference.model_pool import ModelManager

LOGGER = "taloma_inference.deploy.server.inference.batch_gate"
WAIT = 0.002


def batch_tasks():
    """Batch tasks scheduled or running, other than the current one."""
    return [t for t in asyncio.all_tasks() if not t.done() and t is not asyncio.current_task()
            and t.get_coro().__qualname__ == "DynamicBatchManager._process_batch"]


class Model:
    """Stands for ModelManager: answers "r<input>" per input (or what `answer` makes of
    the inputs) and records each call with the manager's state at that moment."""

    def __init__(self, answer=None):
        self.answer = answer or (lambda inputs: ([f"r{i}" for i in inputs], True))
        self.calls = []
        self.manager = None

    def batch_inference(self, input1, input2, extra_params, stream_key, stream_info, input_hash):
        self.calls.append({
            "input1": list(input1), "input2": input2, "extra_params": extra_params, "stream_key": stream_key,
            "stream_info": stream_info, "input_hash": input_hash,
            "state": (len(self.manager.batch_queue), self.manager.processing_batch, len(batch_tasks())),
        })
        return self.answer(input1)


async def post_process(result, input1, config, stream_key, stream_info, camera_info):
    await asyncio.sleep(0)  # suspends, like an outside post-processor may
    if config == "fail":
        raise ValueError(f"post-processing of {input1} broke")
    return ("pp", result, input1, config, stream_key, stream_info, camera_info), {"status": "success"}


def manager(batch_size, model=None, wait=WAIT, post=post_process):
    model = model or Model()
    mgr = DynamicBatchManager(batch_size, wait, model, post)
    model.manager = mgr
    return mgr, model


async def outcome(awaitable):
    """The answer, or ("error", text, kind of cause) for a RuntimeError."""
    try:
        return await awaitable
    except RuntimeError as e:
        return ("error", str(e), type(e.__cause__).__name__)


class MyInt(int):
    pass


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((True, 0.1, None, None), {}, TypeError, "batch_size must be int, not bool"),
    ((MyInt(2), 0.1, None, None), {}, TypeError, "batch_size must be int, not MyInt"),
    ((2.0, 0.1, None, None), {}, TypeError, "batch_size must be int, not float"),
    ((0, 0.1, None, None), {}, ValueError, "batch_size must be at least 1"),
    ((-3, 0.1, None, None), {}, ValueError, "batch_size must be at least 1"),
    ((2, "0.1", None, None), {}, TypeError, "max_batch_wait_time must be a number"),
    ((2, None, None, None), {}, TypeError, "max_batch_wait_time must be a number"),
    ((2, 0.1, None), {}, TypeError, None),
    ((2, 0.1, None, None), {"batch_timeout": 1}, TypeError, None),
])
def test_constructor_refusals(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        DynamicBatchManager(*args, **kwargs)


@pytest.mark.parametrize("args, error, message", [
    ((2, float("nan"), None, None), ValueError, "max_batch_wait_time must be a finite number"),
    ((2, float("inf"), None, None), ValueError, "max_batch_wait_time must be a finite number"),
    ((2, -float("inf"), None, None), ValueError, "max_batch_wait_time must be a finite number"),
])
def test_constructor_refuses_waits_that_never_end(args, error, message):
    with pytest.raises(error, match=message):
        DynamicBatchManager(*args)


# Values the attributes refuse as the constructor does; a refused value leaves the field as it was.
@pytest.mark.parametrize("name, value, error, message", [
    ("batch_size", 0, ValueError, "batch_size must be at least 1"),
    ("batch_size", -2, ValueError, "batch_size must be at least 1"),
    ("batch_size", -10**30, ValueError, "batch_size must be at least 1"),
    ("batch_size", "4", TypeError, "batch_size must be int, not str"),
    ("batch_size", 2.5, TypeError, "batch_size must be int, not float"),
    ("batch_size", True, TypeError, "batch_size must be int, not bool"),
    ("batch_size", None, TypeError, "batch_size must be int, not NoneType"),
    ("max_batch_wait_time", "x", TypeError, "max_batch_wait_time must be a number convertible to float, not str"),
    ("max_batch_wait_time", None, TypeError, "max_batch_wait_time must be a number"),
    ("max_batch_wait_time", float("nan"), ValueError, "max_batch_wait_time must be a finite number"),
    ("max_batch_wait_time", float("inf"), ValueError, "max_batch_wait_time must be a finite number"),
    ("max_batch_wait_time", 10**400, ValueError, "max_batch_wait_time must be a finite number"),  # a number, too long
])
def test_attributes_refuse_what_the_constructor_refuses(name, value, error, message):
    mgr, _ = manager(3)
    before = getattr(mgr, name)
    with pytest.raises(error, match=message):
        setattr(mgr, name, value)
    assert getattr(mgr, name) == before


def test_attributes_accept_and_convert_like_the_constructor():
    mgr, _ = manager(3)
    mgr.batch_size = 10**30  # more than any queue: takes them all
    mgr.max_batch_wait_time = 0
    assert mgr.batch_size == 10**30
    assert type(mgr.max_batch_wait_time) is float and mgr.max_batch_wait_time == 0.0


def test_requests_are_answered_after_refused_settings():
    """Refused settings once crashed the batch task (an empty batch indexed) or left
    the queue unanswered; the manager keeps serving with its last good values."""
    async def main():
        mgr, model = manager(2)
        for name, value in [("batch_size", 0), ("batch_size", -1), ("batch_size", "4"),
                            ("max_batch_wait_time", float("nan")), ("max_batch_wait_time", "x")]:
            with pytest.raises((ValueError, TypeError)):
                setattr(mgr, name, value)
        answers = await asyncio.wait_for(
            asyncio.gather(*(mgr.add_request(BatchRequest(input1=i)) for i in range(3))), 5)
        assert answers == [(f"r{i}", None) for i in range(3)]
        assert [c["input1"] for c in model.calls] == [[0, 1], [2]]

    asyncio.run(main())


def test_fresh_manager_fields_and_stats():
    model, post = Model(), post_process
    mgr = DynamicBatchManager(max_batch_wait_time=1, batch_size=4, model_pool=model, post_processing_fn=post)
    assert mgr.logger is logging.getLogger(LOGGER)
    assert type(mgr.max_batch_wait_time) is float and mgr.max_batch_wait_time == 1.0
    assert (mgr.model_pool, mgr.post_processing_fn, mgr.batch_queue) == (model, post, [])
    assert isinstance(mgr.batch_lock, asyncio.Lock) and mgr.processing_batch is False
    assert mgr.get_stats() == {"batch_size": 4, "max_batch_wait_time": 1.0, "current_queue_size": 0,
                               "processing_batch": False}
    assert list(mgr.get_stats()) == ["batch_size", "max_batch_wait_time", "current_queue_size", "processing_batch"]


@pytest.mark.parametrize("owner, names", [
    ("manager", ["logger", "model_pool", "post_processing_fn", "batch_queue", "batch_lock"]),
    ("request", ["input1", "input2", "extra_params", "apply_post_processing", "post_processing_config", "future",
                 "timestamp", "stream_key", "stream_info", "input_hash", "camera_info"]),
])
def test_fields_hold_none_like_attributes(owner, names):
    obj = manager(2)[0] if owner == "manager" else BatchRequest(input1=b"x", future=0, timestamp=1.0)
    for name in names:
        setattr(obj, name, None)
        assert getattr(obj, name) is None, name


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "missing 1 required positional argument: 'input1'"),
    ((1,), {"input1": 2}, "got multiple values for argument 'input1'"),
    ((1,), {"deadline": 2}, "got an unexpected keyword argument 'deadline'"),
    (tuple(range(12)), {}, r"BatchRequest.__init__\(\) takes from 2 to 12 positional arguments but 13 were given"),
])
def test_request_record_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        BatchRequest(*args, **kwargs)


def test_request_record_subclass_is_built_through_init():
    class Tagged(BatchRequest):
        def __init__(self, *args, tag=None, **kwargs):
            super().__init__(*args, **kwargs)
            self.tag = tag

    req = Tagged(5, future=0, tag="t")
    assert (req.input1, req.future, req.tag, type(req)) == (5, 0, "t", Tagged)


def test_request_record_defaults():
    async def main():
        before = time.time()
        req = BatchRequest(input1=b"x")
        after = time.time()
        assert req.future.get_loop() is asyncio.get_running_loop() and not req.future.done()
        assert before <= req.timestamp <= after
        assert [req.input2, req.extra_params, req.apply_post_processing, req.post_processing_config,
                req.stream_key, req.stream_info, req.input_hash, req.camera_info] == [None, None, False] + [None] * 5
        own = asyncio.get_running_loop().create_future()
        req2 = BatchRequest(1, 2, {"a": 1}, True, "cfg", own, 5.0, "k", {"i": 1}, "h", {"c": 1})
        assert (req2.future, req2.timestamp, req2.camera_info) == (own, 5.0, {"c": 1})
        req2.stream_key = "other"
        assert req2.stream_key == "other"

    asyncio.run(main())


# requests, batch size -> the batches the model saw, and at each model call the queue
# length, the flag and the number of other batch tasks scheduled.
@pytest.mark.parametrize("n, batch_size, batches, states", [
    (1, 1, [[0]], [(0, False, 0)]),
    (5, 2, [[0, 1], [2, 3], [4]], [(3, True, 1), (1, True, 1), (0, False, 0)]),
    (4, 8, [[0, 1, 2, 3]], [(0, False, 0)]),
    (7, 3, [[0, 1, 2], [3, 4, 5], [6]], [(4, True, 1), (1, True, 1), (0, False, 0)]),
])
def test_batches_are_formed_in_arrival_order(n, batch_size, batches, states):
    async def main():
        mgr, model = manager(batch_size)
        callers = [asyncio.create_task(mgr.add_request(BatchRequest(input1=i))) for i in range(n)]
        await asyncio.sleep(0)  # every caller has queued; the batch task has not run yet
        assert mgr.get_stats()["current_queue_size"] == n and mgr.processing_batch is True
        assert len(batch_tasks()) == 1
        answers = await asyncio.gather(*callers)
        assert answers == [(f"r{i}", None) for i in range(n)]
        assert [c["input1"] for c in model.calls] == batches
        assert [c["state"] for c in model.calls] == states
        assert mgr.get_stats()["processing_batch"] is False and batch_tasks() == []

    asyncio.run(main())


def test_flush_queue():
    async def main():
        mgr, model = manager(2)
        assert await mgr.flush_queue() == 0 and batch_tasks() == [] and mgr.processing_batch is False

        # Requests the host left in the queue are picked up by a flush.
        mgr.batch_queue.extend(BatchRequest(input1=i) for i in range(3))
        assert await mgr.flush_queue() == 3 and len(batch_tasks()) == 1
        # While a batch task is scheduled a flush only counts.
        assert await mgr.flush_queue() == 3 and len(batch_tasks()) == 1
        waiting = [asyncio.create_task(mgr.add_request(BatchRequest(input1=i))) for i in (3, 4)]
        assert await asyncio.gather(*waiting) == [("r3", None), ("r4", None)]
        assert [c["input1"] for c in model.calls] == [[0, 1], [2, 3], [4]]

    asyncio.run(main())


# second inputs and extra parameters of one batch -> what the model call received
# (for the merge, "first"/"third" mean that very request's map).
@pytest.mark.parametrize("input2s, extras, batch_input2, merged", [
    ([None, None], [{"a": 1}, {"a": 1}], None, "first"),
    ([None, "b", None], [None, None, None], [None, "b", None], None),
    ([None, None], [None, {}], None, {}),
    (["a", None], [None, {"t": 1}], ["a", None], {"t": 1}),
    ([None, None, None], [{}, None, {"c": 3}], None, "third"),
    ([None, None], [{"a": 1}, {"b": 2}], None, "first"),
])
def test_second_inputs_and_merged_extra_params(input2s, extras, batch_input2, merged):
    async def main():
        mgr, model = manager(len(input2s))
        reqs = [BatchRequest(input1=i, input2=i2, extra_params=e) for i, (i2, e) in enumerate(zip(input2s, extras))]
        await asyncio.gather(*(mgr.add_request(r) for r in reqs))
        [call] = model.calls
        assert call["input2"] == batch_input2
        if merged in ("first", "third"):
            assert call["extra_params"] is extras[0 if merged == "first" else 2]
        else:
            assert call["extra_params"] == merged

    asyncio.run(main())


def test_stream_keys_model_arguments_and_post_processing(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    async def main():
        mgr, model = manager(3)
        reqs = [BatchRequest(input1=0, stream_key="a", stream_info={"s": 0}, input_hash="h0", camera_info={"c": 0},
                             apply_post_processing=True, post_processing_config="cfg0"),
                BatchRequest(input1=1, stream_key="b", stream_info={"s": 1}, input_hash="h1", camera_info={"c": 1},
                             apply_post_processing=True, post_processing_config="cfg1"),
                BatchRequest(input1=2, stream_key="a", stream_info={"s": 2})]
        answers = await asyncio.gather(*(mgr.add_request(r) for r in reqs))
        assert answers == [
            (("pp", "r0", 0, "cfg0", "a", {"s": 0}, {"c": 0}), {"status": "success"}),
            (("pp", "r1", 1, "cfg1", "b", {"s": 1}, {"c": 1}), {"status": "success"}),
            ("r2", None),
        ]
        [call] = model.calls
        assert (call["stream_key"], call["stream_info"], call["input_hash"]) == ("a", {"s": 0}, "h0")
        # One key throughout: debug lines only.
        await mgr.add_request(BatchRequest(input1=3))

    asyncio.run(main())
    lines = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]
    assert len(lines) == 4
    level, text = lines[0]
    m = re.fullmatch(r"Batch contains requests with different stream keys: \{(.*)\}\. Using first request's "
                     r"stream key: a for model inference, but individual stream keys for post-processing\.", text)
    assert level == "WARNING" and m and sorted(m.group(1).split(", ")) == ["'a'", "'b'"]
    assert lines[1:] == [("DEBUG", "Batch inference executed items=3 stream_key=a"),
                         ("DEBUG", "Processing batch size=1 stream_key=None"),
                         ("DEBUG", "Batch inference executed items=1 stream_key=None")]


def raise_kaput(inputs):
    raise ValueError("kaput")


# what the model call does -> each of three callers' outcome
@pytest.mark.parametrize("answer, outcomes", [
    (lambda inputs: (["x"] * 3, False),
     [("error", "Dynamic batch inference failed: Batch inference failed", "RuntimeError")] * 3),
    (lambda inputs: (None, True),
     [("error", "Dynamic batch inference failed: Batch inference results must be a sequence, not NoneType",
       "TypeError")] * 3),
    (raise_kaput, [("error", "Dynamic batch inference failed: kaput", "ValueError")] * 3),
    (lambda inputs: 5,
     [("error", "Dynamic batch inference failed: cannot unpack non-iterable int object", "TypeError")] * 3),
    (lambda inputs: (["r0", "r1"], True),
     [("r0", None), ("r1", None),
      ("error", "Dynamic batch inference failed: Batch inference returned 2 results for 3 requests",
       "RuntimeError")]),
    (lambda inputs: (("r0", "r1", "r2", "r3"), True), [("r0", None), ("r1", None), ("r2", None)]),
])
def test_batch_failures_reach_every_caller(caplog, answer, outcomes):
    async def main():
        mgr, model = manager(3, Model(answer))
        got = await asyncio.gather(*(outcome(mgr.add_request(BatchRequest(input1=i))) for i in range(3)))
        assert got == outcomes
        assert mgr.processing_batch is False

    asyncio.run(main())
    assert [r for r in caplog.records if r.name == LOGGER and r.levelno >= logging.WARNING] == []


def test_post_processing_failure_stays_with_its_request():
    done_at_call, reqs = [], []

    async def post(result, input1, config, stream_key, stream_info, camera_info):
        done_at_call.append([r.future.done() for r in reqs])
        return await post_process(result, input1, config, stream_key, stream_info, camera_info)

    async def main():
        mgr, model = manager(3, post=post)
        reqs.extend(BatchRequest(input1=i, apply_post_processing=True, post_processing_config=c)
                    for i, c in enumerate(["ok", "fail", "ok"]))
        return await asyncio.gather(*(outcome(mgr.add_request(r)) for r in reqs))

    got = asyncio.run(main())
    assert got == [
        (("pp", "r0", 0, "ok", None, None, None), {"status": "success"}),
        ("error", "Dynamic batch inference failed: post-processing of 1 broke", "ValueError"),
        (("pp", "r2", 2, "ok", None, None, None), {"status": "success"}),
    ]
    # Each request is answered when its own turn ends, not when the batch is done.
    assert done_at_call == [[False, False, False], [True, False, False], [True, True, False]]


def test_cancelled_caller_stays_cancelled_and_the_rest_are_answered():
    async def main():
        mgr, model = manager(3)
        callers = [asyncio.create_task(mgr.add_request(BatchRequest(input1=i))) for i in range(3)]
        await asyncio.sleep(0)
        callers[1].cancel()
        with pytest.raises(asyncio.CancelledError):
            await callers[1]
        assert await callers[0] == ("r0", None) and await callers[2] == ("r2", None)
        assert [c["input1"] for c in model.calls] == [[0, 1, 2]]  # still sent to the model

    asyncio.run(main())


class BrokenRequest:
    """A queued request whose input cannot be read."""

    def __init__(self, loop):
        self.future = loop.create_future()

    @property
    def input1(self):
        raise LookupError("input gone")


def test_unexpected_failure_fails_the_taken_requests_and_clears_the_flag(caplog):
    async def main():
        mgr, model = manager(2)
        loop = asyncio.get_running_loop()
        got = await asyncio.gather(outcome(mgr.add_request(BatchRequest(input1=0))),
                                   outcome(mgr.add_request(BrokenRequest(loop))))
        assert got == [("error", "Dynamic batch inference failed: input gone", "LookupError")] * 2
        assert mgr.processing_batch is False and model.calls == []
        assert await mgr.add_request(BatchRequest(input1=5)) == ("r5", None)

    asyncio.run(main())
    assert [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER] == \
        [("ERROR", "Batch processing failed: input gone")]


def test_requests_wait_while_the_host_holds_the_lock():
    async def main():
        mgr, model = manager(4)
        await mgr.batch_lock.acquire()
        callers = [asyncio.create_task(mgr.add_request(BatchRequest(input1=i))) for i in range(2)]
        flush = asyncio.create_task(mgr.flush_queue())
        await asyncio.sleep(WAIT * 5)
        assert mgr.batch_queue == [] and mgr.processing_batch is False and not flush.done()
        mgr.batch_lock.release()
        assert await asyncio.gather(*callers) == [("r0", None), ("r1", None)]
        assert await flush == 2  # both had queued before the flush got the lock

    asyncio.run(main())


def test_end_to_end_with_the_model_manager():
    tracker = ActionTracker()

    def batch_predict(model, input1, input2=None, threshold=None):
        return [{"model": model, "in": x, "threshold": threshold} for x in input1]

    async def main():
        pool = ModelManager("m1", "t", 80, "127.0.0.1", lambda t: "M", None, batch_predict, tracker, 1)
        mgr = DynamicBatchManager(batch_size=8, max_batch_wait_time=WAIT, model_pool=pool,
                                  post_processing_fn=post_process)
        return await asyncio.gather(*(mgr.add_request(BatchRequest(input1=i, extra_params={"threshold": 0.5}))
                                      for i in range(10)))

    answers = asyncio.run(main())
    assert answers == [({"model": "M", "in": i, "threshold": 0.5}, None) for i in range(10)]
    assert tracker.updated_results == [a[0] for a in answers]
