"""Waits bounded by the settings, refused intervals, and the cycle collector."""
import asyncio
import gc
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest
from taloma_common.session import RecordingRpc, Session


def timed(call):
    start = time.monotonic()
    try:
        call()
        outcome = None
    except Exception as e:  # the outcome is checked by the caller
        outcome = e
    return time.monotonic() - start, outcome


@pytest.fixture
def silent_port():
    """Accepts connections and never answers."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(64)
        yield listener.getsockname()[1]


def test_silent_server_fails_within_a_few_time_outs(rl, silent_port):
    sync = rl.RedisUtils(host="127.0.0.1", port=silent_port, connection_timeout=1)
    event_loop = rl.AsyncRedisUtils(host="127.0.0.1", port=silent_port, connection_timeout=1)
    results = {}
    worker = threading.Thread(target=lambda: results.update(a=timed(lambda: asyncio.run(event_loop.setup_client()))))
    worker.start()
    results["s"] = timed(sync.setup_client)
    results["p"] = timed(lambda: sync.publish_message("c", "x", timeout=0.5))
    worker.join()
    for key, prefix in [("s", "Failed to initialize Redis client: "), ("p", "Failed to publish message: "),
                        ("a", "Failed to initialize async Redis client: ")]:
        took, error = results[key]
        assert isinstance(error, rl.RedisConnectionError) and str(error).startswith(prefix + "Timeout")
        # Two retry levels of one retry each, plus the back-off: was minutes before.
        assert took < 4 * 1 + 2, (key, took)
    assert event_loop.client is None


@pytest.mark.parametrize("password, cause", [(None, "Authentication required."),
                                             ("wrong", "invalid username-password pair")])
def test_refused_login_fails_at_once(rl, start_redis, password, cause):
    server = start_redis("--requirepass", "right")
    sync = rl.RedisUtils(host="127.0.0.1", port=server.port, password=password, connection_timeout=2)
    event_loop = rl.AsyncRedisUtils(host="127.0.0.1", port=server.port, password=password, connection_timeout=2)
    for call, prefix in [(sync.setup_client, "Failed to initialize Redis client: "),
                         (lambda: asyncio.run(event_loop.setup_client()), "Failed to initialize async Redis client: ")]:
        took, error = timed(call)
        assert isinstance(error, rl.RedisConnectionError) and str(error).startswith(prefix + cause)
        assert took < 1.5


def test_poll_on_a_server_killed_mid_poll(rl, start_redis):
    server = start_redis()
    sync = rl.RedisUtils(host="127.0.0.1", port=server.port, connection_timeout=1)
    sync.setup_subscriber()
    sync.subscribe_to_channel("c")
    sync.get_message(1)

    async def event_loop_poll():
        utils = rl.AsyncRedisUtils(host="127.0.0.1", port=server.port, connection_timeout=1)
        await utils.setup_subscriber()
        await utils.subscribe_to_channel("c")
        await utils.get_message(1)
        asyncio.get_running_loop().call_later(0.3, server.proc.kill)
        took, error = await timed_async(utils.get_message(1.0))
        took_dead, error_dead = await timed_async(utils.get_message(1.0))
        await utils.close()
        return (took, error), (took_dead, error_dead)

    killed, dead = asyncio.run(event_loop_poll())
    took_sync, error_sync = timed(lambda: sync.get_message(1.0))
    for took, error, prefix in [(*killed, "Failed to get async message: "), (*dead, "Failed to get async message: "),
                                (took_sync, error_sync, "Failed to get message: ")]:
        assert isinstance(error, rl.RedisConnectionError) and str(error).startswith(prefix)
        assert took < 1.0 + 1 + 1  # its time-out plus one connect time-out, and slack
    sync.close()


async def timed_async(coro):
    start = time.monotonic()
    try:
        await coro
        return time.monotonic() - start, None
    except Exception as e:
        return time.monotonic() - start, e


@pytest.mark.parametrize("make", [
    lambda rl: rl.RedisUtils().configure_metrics_reporting(RecordingRpc(), interval=0),
    lambda rl: rl.RedisUtils().configure_metrics_reporting(RecordingRpc(), interval=-5),
    lambda rl: rl.AsyncRedisUtils().configure_metrics_reporting(RecordingRpc(), interval=0),
    lambda rl: rl.TalomaRedisDeployment(Session(), "s", "client").configure_metrics_reporting(interval=0),
    lambda rl: rl.TalomaRedisDeployment(Session(), "s", "client", metrics_interval=-1),
])
def test_interval_must_be_above_zero(rl, make):
    with pytest.raises(ValueError, match="interval must be a finite number above zero$"):
        make(rl)


@pytest.mark.parametrize("call, text", [
    (lambda rl: rl.RedisUtils().get_message(float("nan")), "timeout must be a finite number"),
    (lambda rl: rl.RedisUtils().get_message(float("inf")), "timeout must be a finite number"),
    (lambda rl: rl.RedisUtils().publish_message("c", "x", timeout=-1), "timeout must be a finite number"),
    (lambda rl: rl.RedisUtils().get_message(10 ** 400), "timeout must be a finite number"),  # no OverflowError
    (lambda rl: rl.RedisUtils().publish_message("c", "x", timeout=-10 ** 400), "timeout must be a finite number"),
    (lambda rl: rl.TalomaRedisDeployment(Session(), "s", "client").get_message(float("inf")), "timeout must be"),
    (lambda rl: rl.TalomaRedisDeployment(Session(), "s", "client").async_get_message(float("nan")), "timeout must be"),
    (lambda rl: rl.RedisUtils(connection_timeout=0), "connection_timeout must be above zero"),
    (lambda rl: rl.AsyncRedisUtils(connection_timeout=-1), "connection_timeout must be above zero"),
])
def test_waits_must_be_finite(rl, call, text):
    with pytest.raises(ValueError, match=text):
        call(rl)


class Holder:
    def __init__(self, target):
        self.target = target

    def __bool__(self):
        return True


def raising_callback(owner):
    def callback(message):
        local_owner = owner  # the failure's frames lead back to the owner
        raise ValueError(repr(local_owner)[:10])
    return callback


MESSAGE = {"type": "message", "pattern": None, "channel": b"c", "data": b"1"}


class FakePubsub:
    def get_message(self, timeout=0.0):
        return dict(MESSAGE)


class FakeAsyncPubsub:
    async def get_message(self, ignore_subscribe_messages=False, timeout=0.0):
        return dict(MESSAGE)


def through_attribute(obj, rl):
    obj.me = obj


def through_callback(obj, rl):
    obj._subscription_callbacks["c"] = lambda m: obj


def through_record(obj, rl):
    obj._record_metric("publish", "c", 0.0, 1.0, Holder(obj))


def through_raising_callback(obj, rl):
    obj.pubsub = FakeAsyncPubsub() if isinstance(obj, rl.AsyncRedisUtils) else FakePubsub()
    obj._subscription_callbacks["c"] = raising_callback(obj)
    result = obj.get_message(0.1)
    if asyncio.iscoroutine(result):
        asyncio.run(result)


def through_session(obj, rl):
    obj.session.owner = obj


def through_setup_lock(obj, rl):
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(obj._ensure_async_client())  # nothing listens: fails, keeps its lock
    finally:
        loop.close()
    loop.owner = obj
    obj.async_redis.owner = obj


def through_loop(obj, rl):
    obj.port = free_port()
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(obj.setup_client())  # nothing listens: fails, remembers the loop
    except rl.RedisConnectionError:
        pass
    finally:
        # The name look-up ran on the loop's executor thread, which holds the loop until
        # it has wound down: a moment that a busy machine stretches past gc.collect().
        loop.run_until_complete(loop.shutdown_default_executor())
        loop.close()
    loop.owner = obj


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


CLASSES = {
    "RedisUtils": lambda rl: rl.RedisUtils(),
    "AsyncRedisUtils": lambda rl: rl.AsyncRedisUtils(),
    "TalomaRedisDeployment": lambda rl: rl.TalomaRedisDeployment(Session(), "gc", "client", host="127.0.0.1",
                                                                 port=free_port(), enable_metrics=False),
}


@pytest.mark.parametrize("cls, make_cycle", [
    ("RedisUtils", through_attribute), ("RedisUtils", through_callback), ("RedisUtils", through_record),
    ("RedisUtils", through_raising_callback),
    ("AsyncRedisUtils", through_attribute), ("AsyncRedisUtils", through_callback),
    ("AsyncRedisUtils", through_record), ("AsyncRedisUtils", through_raising_callback),
    ("AsyncRedisUtils", through_loop),
    ("TalomaRedisDeployment", through_attribute), ("TalomaRedisDeployment", through_session),
    ("TalomaRedisDeployment", through_setup_lock),
])
def test_cycles_through_native_objects_are_collected(rl, cls, make_cycle):
    obj = CLASSES[cls](rl)
    make_cycle(obj, rl)
    ref = weakref.ref(obj)
    del obj
    gc.collect()
    assert ref() is None


def test_no_leak_report_at_exit(tmp_path):
    script = textwrap.dedent("""
        import asyncio
        from taloma_common.session import Session
        from taloma_inference.deploy.stream import redis_link as rl
        u = rl.RedisUtils(); u.me = u; u._record_metric("publish", "c", 0.0, 1.0, True)
        a = rl.AsyncRedisUtils(); a.me = a
        w = rl.TalomaRedisDeployment(Session(), "x", "server", enable_metrics=False); w.session.owner = w
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, cwd=tmp_path,
                          env=env)
    assert done.returncode == 0, done.stderr
    assert "leaked" not in done.stderr
