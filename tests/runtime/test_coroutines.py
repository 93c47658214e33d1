import asyncio
import collections.abc
import gc
import importlib
import sys
import types
import warnings
import weakref

import pytest

from taloma_common.session import Session

probe = pytest.importorskip("_taloma_rt_probe")


async def value(v):
    return v


async def failing(exc):
    raise exc


class Suspending:
    """Awaitable yielding a bare None once; records whether it was closed or thrown into."""

    def __init__(self, result="done", log=None):
        self.result = result
        self.closed = False
        self.thrown = []
        self.log = log  # told of the close, for a test that cannot keep the awaitable

    def __await__(self):
        try:
            yield None
        except GeneratorExit:
            self.closed = True
            if self.log is not None:
                self.log.append("closed")
            raise
        except BaseException as e:
            self.thrown.append(type(e))
            raise
        return self.result


def run(coro):
    return asyncio.run(coro)


@pytest.mark.parametrize("make, expected", [
    (lambda: probe.echo_after(value(5)), 5),
    (lambda: probe.echo_after(asyncio.sleep(0.001, result="slept")), "slept"),
    (lambda: probe.yield_then((1, 2)), (1, 2)),
    (lambda: probe.chain(3, value(10)), 13),
    (lambda: probe.catch_errors(failing(KeyError("k"))), "caught: 'k'"),
    (lambda: probe.sum_awaits([value(1), asyncio.sleep(0, result=2), probe.echo_after(value(3))]), 6),
])
def test_results_travel_back(make, expected):
    assert run(make()) == expected


@pytest.mark.parametrize("make, exc_type, text", [
    (lambda: probe.echo_after(failing(KeyError("missing"))), KeyError, "'missing'"),
    (lambda: probe.raise_after(value(1), "bad value"), ValueError, "bad value"),
    (lambda: probe.chain(5, failing(OSError("deep"))), OSError, "deep"),
    (lambda: probe.echo_after(42), TypeError, "object int can't be used in 'await' expression"),
    (lambda: probe.echo_after(failing(StopIteration("x"))), RuntimeError, "coroutine raised StopIteration"),
])
def test_exceptions_travel_back(make, exc_type, text):
    with pytest.raises(exc_type) as info:
        run(make())
    assert str(info.value) == text


def test_is_a_python_coroutine():
    c = probe.echo_after(value(1))
    assert asyncio.iscoroutine(c)
    assert isinstance(c, collections.abc.Coroutine)
    assert c.__qualname__ == "echo_after" and "echo_after" in repr(c)
    assert run(asyncio.wait_for(c, 1)) == 1

    async def both():
        return await asyncio.gather(probe.echo_after(value(1)), probe.yield_then(2))
    assert run(both()) == [1, 2]


def test_names_outlive_the_frame_and_unwrapped_frames_release_their_arguments():
    c = probe.echo_after(value(1))
    run(c)  # the frame is gone; the object still names itself
    assert (c.__qualname__, c.__name__) == ("echo_after", "echo_after") and "echo_after" in repr(c)
    # A frame dropped before it became a Python object frees its block and its arguments.
    held = object()
    before = sys.getrefcount(held)
    for _ in range(1000):
        probe.drop_unwrapped(held)
    assert sys.getrefcount(held) == before


def test_a_types_coroutine_generator_is_awaited_like_await_does():
    @types.coroutine
    def legacy():
        got = yield "tick"
        return ("legacy", got)

    c = probe.echo_after(legacy())
    assert c.send(None) == "tick"
    with pytest.raises(StopIteration) as info:
        c.send("sent")
    assert info.value.value == ("legacy", "sent")

    def plain():  # not flagged: refused, as `await` refuses it
        yield
    with pytest.raises(TypeError, match="can't be used in 'await' expression"):
        run(probe.echo_after(plain()))


def test_finished_awaitable_does_not_yield():
    c = probe.echo_after(value("now"))
    with pytest.raises(StopIteration) as info:
        c.send(None)
    assert info.value.value == "now"


def test_yielded_values_reach_the_driver_and_results_come_back():
    c = probe.echo_after(Suspending("fin"))
    assert c.send(None) is None
    assert c.cr_running is False
    with pytest.raises(StopIteration) as info:
        c.send(None)
    assert info.value.value == "fin"


def test_cancellation_reaches_the_cpp_frame():
    async def main():
        task = asyncio.create_task(probe.guarded(asyncio.sleep(10)))
        await asyncio.sleep(0)
        assert probe.live_guards() == 1
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert probe.live_guards() == 0

    run(main())


def test_cpp_catch_lets_cancellation_through():
    async def main():
        task = asyncio.create_task(probe.catch_errors(asyncio.sleep(10)))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())


def test_wait_for_timeout_runs_destructors():
    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(probe.guarded(asyncio.sleep(10)), 0.01)
        assert probe.live_guards() == 0

    run(main())


def test_close_of_suspended_coroutine():
    inner = Suspending()
    c = probe.guarded(inner)
    c.send(None)
    assert probe.live_guards() == 1
    assert c.close() is None
    assert inner.closed and probe.live_guards() == 0
    assert c.close() is None  # closing again is harmless
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        c.send(None)


def test_close_when_cpp_ignores_generator_exit():
    c = probe.ignore_exit(Suspending())
    c.send(None)
    with pytest.raises(RuntimeError, match="coroutine ignored GeneratorExit"):
        c.close()
    c.close()  # now suspended at the bare yield: GeneratorExit ends it


def test_throw_is_forwarded_to_the_delegate():
    inner = Suspending()
    c = probe.echo_after(inner)
    c.send(None)
    with pytest.raises(ZeroDivisionError):
        c.throw(ZeroDivisionError("x"))
    assert inner.thrown == [ZeroDivisionError]


def test_dropped_coroutines_release_their_frames():
    held = object()
    before = sys.getrefcount(held)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        probe.guarded(held)  # never started
        c = probe.guarded(Suspending())
        c.send(None)
        assert probe.live_guards() == 1
        del c  # started: closed, as Python closes its own
        gc.collect()
    assert probe.live_guards() == 0
    assert [str(w.message) for w in caught] == ["coroutine 'guarded' was never awaited"]
    del caught  # the warning's source kept the unstarted one alive
    assert sys.getrefcount(held) == before


def unawaited_reports(factory):
    """What Python's warnings machinery hears for each way a coroutine ends unawaited."""
    ways = {
        "dropped": lambda c, inner: None,
        "closed first": lambda c, inner: c.close(),
        "thrown into first": lambda c, inner: pytest.raises(KeyError, c.throw, KeyError("x")),
        "refused first send": lambda c, inner: pytest.raises(TypeError, c.send, "x"),
        "started": lambda c, inner: c.send(None),
    }
    reports = {}
    for way, act in ways.items():
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            inner = Suspending()
            c = factory(inner)
            act(c, inner)
            del c, inner
            gc.collect()
        reports[way] = [(w.category, str(w.message).replace(w.source.__qualname__, "NAME"), w.filename)
                        for w in caught]
        del caught
    return reports


def test_unawaited_coroutines_are_reported_as_python_reports_its_own():
    async def py_echo(a):
        return await a

    native, python = unawaited_reports(probe.echo_after), unawaited_reports(py_echo)
    assert native == python
    said = [(RuntimeWarning, "coroutine 'NAME' was never awaited", __file__)]
    assert native["dropped"] == native["refused first send"] == said


def test_unawaited_warning_made_an_error_goes_to_the_unraisable_hook(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((type(u.exc_value), str(u.exc_value))))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        probe.echo_after(Suspending()).close()
        probe.echo_after(Suspending())  # raises nothing here
        gc.collect()
    assert seen == [(RuntimeWarning, "coroutine 'echo_after' was never awaited")]


def test_ten_thousand_gathered_tasks():
    async def main():
        tasks = [asyncio.create_task(probe.echo_after(asyncio.sleep(0, result=i))) for i in range(10_000)]
        return await asyncio.gather(*tasks)

    assert run(main()) == list(range(10_000))


def test_thousand_levels_deep():
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 5000))
    try:
        assert run(probe.chain(1000, asyncio.sleep(0.001, result=0))) == 1000
    finally:
        sys.setrecursionlimit(limit)


def native_and_python(body):
    """Runs `body` with a native coroutine and the same thing written as async def."""
    async def py_echo(a):
        return await a
    outcomes = []
    for factory in (probe.echo_after, py_echo):
        try:
            body(factory)
            outcomes.append(None)
        except BaseException as e:  # noqa: BLE001 - the outcome is what we compare
            outcomes.append((type(e), str(e)))
    return outcomes


def send_after_finish(factory):
    c = factory(value(1))
    with pytest.raises(StopIteration):
        c.send(None)
    c.send(None)


def await_twice(factory):
    c = factory(value(1))

    async def main():
        await c
        await c
    asyncio.run(main())


def reentrant_send(factory):
    class Reenter:
        def __await__(self):
            coro.send(None)
            yield
    coro = factory(Reenter())
    coro.send(None)


def non_none_first_send(factory):
    factory(value(1)).send("x")


def throw_before_start(factory):
    c = factory(value(1))
    try:
        c.throw(KeyError("early"))
    finally:
        c.send(None)


@pytest.mark.parametrize("misuse", [send_after_finish, await_twice, reentrant_send,
                                    non_none_first_send, throw_before_start])
def test_misuse_raises_what_cpython_raises(misuse):
    native, python = native_and_python(misuse)
    assert native == python
    assert native is not None


def test_no_reference_leak_over_many_awaits():
    sentinel = object()

    async def ready():
        return sentinel

    async def main(n):
        await probe.await_loop(lambda: probe.echo_after(ready()), n)
        await probe.await_loop(lambda: probe.yield_then(sentinel), n // 10)

    run(main(1000))  # warm caches
    gc.collect()
    refs, objects = sys.getrefcount(sentinel), len(gc.get_objects())
    run(main(100_000))
    gc.collect()
    assert sys.getrefcount(sentinel) == refs
    assert len(gc.get_objects()) - objects < 100
    assert probe.live_guards() == 0


def test_coroutine_objects_are_not_generator_functions():
    c = probe.echo_after(value(1))
    assert not isinstance(c, types.GeneratorType)
    c.close()



CLOSERS = [
    ("deploy.client.http_predict", lambda m: m.ClientUtils().aclose(), "ClientUtils.aclose"),
    ("deploy.stream.redis_link", lambda m: m.AsyncRedisUtils().close(), "AsyncRedisUtils.close"),
    ("deploy.stream.redis_link", lambda m: m.TalomaRedisDeployment(Session(), "s", "client").close(),
     "TalomaRedisDeployment.close"),
    ("deploy.server.stream.feed_director", lambda m: m.StreamManager(None, "d", "i", None).stop(),
     "StreamManager.stop"),
]


@pytest.mark.parametrize("module, make, name", CLOSERS, ids=[c[2] for c in CLOSERS])
def test_module_coroutines_left_unawaited_say_so(module, make, name):
    m = importlib.import_module("taloma_inference." + module)
    for awaited in (False, True):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            if awaited:
                assert run(make(m)) is None
            else:
                make(m)
            gc.collect()
        said = [(w.category, str(w.message)) for w in caught]
        assert said == ([] if awaited else [(RuntimeWarning, f"coroutine '{name}' was never awaited")])


class Owner:
    """Something a coroutine's cycle runs through."""


def made_by(factory):
    """A factory recording what it made, so the test can close a cycle through it."""
    made = []

    def make():
        made.append(factory())
        return made[-1]
    return make, made


def called_with_unstarted():
    o = Owner()
    o.coro = probe.echo_after(o)
    return o.coro, None


def called_with_started():
    log = []
    inner = Suspending(log=log)
    c = probe.guarded(inner)
    c.send(None)
    inner.owner = c
    return c, log


def awaited_temporary():
    log = []
    make, made = made_by(lambda: Suspending(log=log))
    c = probe.await_loop(make, 1)
    c.send(None)
    made.pop().owner = c
    return c, log


def struct_field():
    o = Owner()
    c = o.coro = probe.kept_after(o, Suspending())
    c.send(None)
    return c, None


def moved_parameter():
    log = []
    inner = Suspending(log=log)
    c = probe.moved_after(inner)
    c.send(None)
    inner.owner = c
    return c, log


def nested_chain():
    log = []
    inner = Suspending(log=log)
    c = probe.chain(3, inner)
    c.send(None)
    inner.owner = c
    return c, log


@pytest.mark.parametrize("make_cycle, warns", [
    (called_with_unstarted, True), (called_with_started, False), (awaited_temporary, False),
    (struct_field, False), (moved_parameter, False), (nested_chain, False),
])
def test_cycles_through_a_coroutine_are_collected_and_end_it(make_cycle, warns):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        c, log = make_cycle()
        ref = weakref.ref(c)
        del c
        gc.collect()
        assert ref() is None
    said = [str(w.message) for w in caught]
    del caught
    assert said == (["coroutine 'echo_after' was never awaited"] if warns else [])
    assert probe.live_guards() == 0
    if log is not None:  # ended as close() ends it: GeneratorExit went down the chain
        assert log == ["closed"]


CYCLE_OWNERS = [
    ("deploy.client.http_predict", "ClientUtils", "aclose"),
    ("deploy.stream.redis_link", "AsyncRedisUtils", "close"),
]


@pytest.mark.parametrize("module, cls, method", CYCLE_OWNERS, ids=[c[1] for c in CYCLE_OWNERS])
def test_module_coroutine_kept_by_its_own_object_is_collected(module, cls, method):
    base = getattr(importlib.import_module("taloma_inference." + module), cls)
    o = type("Derived", (base,), {})()
    o.pending = getattr(o, method)()
    ref = weakref.ref(o)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del o
        gc.collect()
        assert ref() is None
    assert [str(w.message) for w in caught] == [f"coroutine '{cls}.{method}' was never awaited"]
