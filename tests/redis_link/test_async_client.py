"""AsyncRedisUtils against a real server: set-up, publishing, subscriptions, polls,
the listen loop, unsubscribe, close and the failure paths."""
import asyncio
import logging
import threading
import time

import pytest
import redis
from taloma_common.session import RecordingRpc

run = asyncio.run


@pytest.fixture
def make_async(rl, redis_port):
    """AsyncRedisUtils on the session server; each test closes its own on its loop."""
    def make(**kwargs):
        kwargs.setdefault("host", "127.0.0.1")
        kwargs.setdefault("port", redis_port)
        return rl.AsyncRedisUtils(**kwargs)
    return make


async def subscriber(make_async, *channels, callback=None):
    sub = make_async()
    await sub.setup_subscriber()
    for channel in channels:
        await sub.subscribe_to_channel(channel, callback)
        assert (await sub.get_message(2))["type"] == "subscribe"
    return sub


def root_lines(log):
    return [r.getMessage() for r in log.records if r.name == "root"]


def records(utils):
    return [(r["operation"], r["channel"], r["success"], r["message_size"], r["type"]) for r in utils.get_metrics()]


@pytest.mark.parametrize("call, name", [
    (lambda u: u.publish_message(None, "x"), "channel"),
    (lambda u: u.publish_message("c", "x", timeout="1"), "timeout"),
    (lambda u: u.subscribe_to_channel(None), "channel"),
    (lambda u: u.unsubscribe_from_channel(b"c"), "channel"),
    (lambda u: u.get_message(None), "timeout"),
    (lambda u: u.get_message("5"), "timeout"),
])
def test_kinds_refused_at_the_call(rl, messages, call, name):
    utils = rl.AsyncRedisUtils()
    before = len(messages())
    with pytest.raises(TypeError, match=f"^{name} must be"):
        call(utils)  # raised by the call itself: no coroutine is left over
    assert len(messages()) == before and utils.get_metrics() == []


@pytest.mark.parametrize("value", [float("nan"), float("inf"), -1])
def test_waits_must_be_finite(rl, value):
    utils = rl.AsyncRedisUtils()
    with pytest.raises(ValueError, match="^timeout must be a finite number"):
        utils.get_message(value)
    with pytest.raises(ValueError, match="^interval must be a finite number above zero$"):
        utils.configure_metrics_reporting(RecordingRpc(), interval=0)
    assert utils._metrics_thread is None


def test_is_a_coroutine_of_its_own_name(rl):
    coro = rl.AsyncRedisUtils().get_message(5)
    assert asyncio.iscoroutine(coro) and coro.__qualname__ == "AsyncRedisUtils.get_message"
    coro.close()


def test_configuration(rl, monkeypatch):
    seen = []

    class Recording:
        def __init__(self, **kwargs):
            seen.append(kwargs)

        async def ping(self):
            raise OSError("not connecting")

        async def aclose(self):
            pass

    monkeypatch.setattr(redis.asyncio, "Redis", Recording)
    for fields in [{}, {"ssl": True}, {"ssl": True, "ssl_verify": False}]:
        utils = rl.AsyncRedisUtils(**fields)
        with pytest.raises(rl.RedisConnectionError, match="^Failed to initialize async Redis client: not connecting$"):
            run(utils.setup_client(health_check_interval=10))
        assert utils.client is None
    assert [list(c)[7:] for c in seen] == [["retry"], ["ssl", "ssl_check_hostname", "retry"],
                                           ["ssl", "ssl_cert_reqs", "retry"]]
    assert seen[2]["ssl_cert_reqs"] is None and seen[1]["ssl_check_hostname"] is True
    assert all(c["health_check_interval"] == 10 and c["decode_responses"] is False for c in seen)
    retry = seen[0]["retry"]  # a time-out is retried through the policy, once
    assert isinstance(retry, redis.asyncio.retry.Retry) and retry.get_retries() == 1
    failures = []

    async def fail_once():
        if not failures:
            raise redis.exceptions.TimeoutError("slow")
        return "done"

    async def failed(error):
        failures.append(error)

    assert run(retry.call_with_retry(fail_once, failed)) == "done" and len(failures) == 1


@pytest.mark.parametrize("message, body", [
    ({"k": [1, "é"]}, b'{"k": [1, "\\u00e9"]}'),
    ("text é", "text é".encode()),
    (b"\xff\x00", b"\xff\x00"),
    (12.5, b"12.5"),
    ("", b""),
])
def test_publish_through_the_codec(make_async, raw, message, body):
    async def main():
        sub = raw.pubsub()
        sub.subscribe("pub_codec")
        sub.get_message(timeout=2)
        pub = make_async()
        await pub.setup_client()
        assert await pub.publish_message("pub_codec", message) == 1
        got = sub.get_message(timeout=2)
        sub.close()
        await pub.close()
        return got, pub

    got, pub = run(main())
    assert got["data"] == body
    assert records(pub) == [("publish", "pub_codec", True, len(body), "async")]


def test_poll_delivers_messages_with_records(make_async, raw, messages):
    seen = []

    async def on_message(m):
        await asyncio.sleep(0)
        seen.append(m["data"])

    async def main():
        sub = await subscriber(make_async, "poll_a", callback=on_message)
        await sub.subscribe_to_channel("poll_b", lambda m: seen.append("plain"))
        await sub.get_message(2)
        raw.publish("poll_a", b'{"n": 1}')
        first = await sub.get_message(2)
        raw.publish("poll_b", b"\xfe")
        second = await sub.get_message(2)
        raw.publish("poll_b", b"")
        third = await sub.get_message(2)
        await sub.close()
        return sub, first, second, third

    sub, first, second, third = run(main())
    assert first == {"type": "message", "channel": "poll_a", "data": {"n": 1}, "pattern": None,
                     "raw_data": b'{"n": 1}'}
    assert (second["data"], third["data"], third["raw_data"]) == (b"\xfe", None, b"")
    assert seen == [b'{"n": 1}', "plain", "plain"]  # the coroutine callback was awaited before the answer
    assert records(sub)[2:] == [("get_message", "poll_a", True, 8, "async"), ("get_message", "poll_b", True, 1, "async"),
                                ("get_message", "poll_b", True, 0, "async")]
    assert "Async Redis GET_MESSAGE SUCCESS: channel=poll_a, duration=" in "\n".join(messages(logging.INFO))


def test_pattern_and_failing_callbacks(make_async, raw, messages):
    async def boom(m):
        raise ValueError("async boom")

    async def main():
        sub = make_async()
        await sub.setup_subscriber()
        await sub.pubsub.psubscribe("pat_*")
        assert (await sub.get_message(2))["type"] == "psubscribe"
        raw.publish("pat_x", b"1")
        via_pattern = await sub.get_message(2)
        await sub.subscribe_to_channel("cb_fail", boom)
        await sub.get_message(2)
        raw.publish("cb_fail", b"2")
        failed_cb = await sub.get_message(2)
        await sub.close()
        return sub, via_pattern, failed_cb

    sub, via_pattern, failed_cb = run(main())
    assert (via_pattern["channel"], via_pattern["pattern"], via_pattern["data"]) == ("pat_x", b"pat_*", 1)
    assert failed_cb["data"] == 2
    assert "Error in async message callback for channel cb_fail: async boom" in messages(logging.ERROR)
    assert [r[2] for r in records(sub)] == [True] * 3


def test_idle_poll_waits_and_answers_nothing(make_async, messages):
    async def main():
        sub = await subscriber(make_async, "idle")
        start = time.monotonic()
        got = await sub.get_message(0.5)
        waited = time.monotonic() - start
        await sub.close()
        return sub, got, waited

    sub, got, waited = run(main())
    assert got is None and waited >= 0.45  # waits for its time-out: no busy spin
    (rec,) = [r for r in sub.get_metrics() if r["channel"] == "(timeout)"]
    assert rec["success"] is True and rec["message_size"] is None and 450 <= rec["duration_ms"]
    assert messages(logging.ERROR) == []


def test_listen_loop(make_async, raw, messages):
    seen = []

    async def channel_cb(m):
        seen.append(("chan", m["data"]))
        if m["data"] == b"bad":
            raise RuntimeError("chan failed")

    def global_cb(m):
        seen.append(("global", m["data"]))
        if m["data"] == b"worse":
            raise KeyError("global failed")

    async def main():
        sub = await subscriber(make_async, "listen_a", callback=channel_cb)
        await sub.subscribe_to_channel("listen_b")
        await sub.get_message(2)
        task = asyncio.create_task(sub.listen_for_messages(global_cb))
        await asyncio.sleep(0.1)
        for channel, body in [("listen_a", b"ok"), ("listen_a", b"bad"), ("listen_b", b"worse"), ("listen_b", b"last")]:
            raw.publish(channel, body)
        for _ in range(250):  # at most 5 s
            if len(seen) >= 6:
                break
            await asyncio.sleep(0.02)
        await sub.unsubscribe_from_channel("listen_a")
        await sub.unsubscribe_from_channel("listen_b")
        await asyncio.wait_for(task, 5)  # the stream ends once every channel is left
        assert sub._subscribed_channels == set() and sub._subscription_callbacks == {}
        await sub.close()
        return sub

    sub = run(main())
    assert seen == [("chan", b"ok"), ("global", b"ok"), ("chan", b"bad"), ("global", b"bad"),
                    ("global", b"worse"), ("global", b"last")]
    errors = messages(logging.ERROR)
    assert "Error in async channel callback for listen_a: chan failed" in errors
    assert "Error in async global callback: 'global failed'" in errors
    assert "Starting to listen for async Redis messages..." in messages(logging.INFO)
    assert not [r for r in sub.get_metrics() if r["operation"] == "get_message" and r["channel"].startswith("listen")]


def test_cancelled_poll_and_listen_leave_nothing(make_async, log):
    async def main():
        sub = await subscriber(make_async, "cancel_me")
        before = (len(sub.get_metrics()), root_lines(log) + ["Starting to listen for async Redis messages..."])
        for coro in (sub.get_message(30), sub.listen_for_messages()):
            task = asyncio.create_task(coro)
            await asyncio.sleep(0.1)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        after = (len(sub.get_metrics()), root_lines(log))
        await sub.close()
        return before, after

    before, after = run(main())
    assert before == after


def test_listener_whose_callback_swallows_the_cancel_still_ends(make_async, raw):
    entered = []

    async def channel_cb(m):  # finishes the message it had begun when cancelled
        entered.append(m["data"])
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            pass

    async def main():
        sub = await subscriber(make_async, "swallow", callback=channel_cb)
        task = asyncio.create_task(sub.listen_for_messages())
        await asyncio.sleep(0.1)
        raw.publish("swallow", b"one")
        for _ in range(250):  # at most 5 s
            if entered:
                break
            await asyncio.sleep(0.02)
        task.cancel()
        await asyncio.wait([task], timeout=2)
        ended = (task.done(), task.done() and task.cancelled())
        task.cancel()  # a listener still reading takes this one
        await asyncio.wait([task], timeout=2)
        await sub.close()
        return ended

    assert run(main()) == (True, True)
    assert entered == [b"one"]


@pytest.mark.parametrize("call, text", [
    (lambda u: u.publish_message("c", "x"), "Redis client not initialized. Call setup_client() first."),
    (lambda u: u.subscribe_to_channel("c"), "Redis subscriber not initialized. Call setup_subscriber() first"),
    (lambda u: u.unsubscribe_from_channel("c"), "Redis subscriber not initialized. Call setup_subscriber() first"),
    (lambda u: u.get_message(1), "Redis subscriber not initialized. Call setup_subscriber() first."),
    (lambda u: u.listen_for_messages(), "Redis subscriber not initialized. Call setup_subscriber() first"),
])
def test_preconditions(rl, log, call, text):
    utils = rl.AsyncRedisUtils()
    before = len(root_lines(log))
    with pytest.raises(RuntimeError) as caught:
        run(call(utils))
    assert str(caught.value) == text and not isinstance(caught.value, rl.RedisConnectionError)
    assert len(root_lines(log)) == before and utils.get_metrics() == []


@pytest.mark.parametrize("call, text", [
    (lambda u: u.publish_message("", "x"), "Channel and message must be provided"),
    (lambda u: u.publish_message("c", None), "Channel and message must be provided"),
    (lambda u: u.subscribe_to_channel(""), "Channel must be provided"),
])
def test_empty_arguments(make_async, call, text):
    async def main():
        utils = make_async()
        await utils.setup_subscriber()
        try:
            with pytest.raises(ValueError, match=f"^{text}$"):
                await call(utils)
        finally:
            await utils.close()
        return utils

    assert [r for r in run(main()).get_metrics()] == []


def test_close_leaves_nothing_behind(make_async, raw, messages):
    async def main():
        sub = await subscriber(make_async, "close_a", "close_b")
        sub.configure_metrics_reporting(RecordingRpc(), "svc", interval=3600)
        thread = sub._metrics_thread
        assert thread.name == f"async-redis-metrics-reporter-{id(sub)}"
        clients_before = len(raw.client_list())
        await sub.close()
        kept = len(sub.get_metrics())
        assert (sub.client, sub.pubsub, sub._subscribed_channels, sub._subscription_callbacks) == (None, None, set(), {})
        assert not thread.is_alive() and raw.pubsub_numsub("close_a") == [(b"close_a", 0)]
        assert len(raw.client_list()) <= clients_before - 1
        await sub.close()  # a second close finds nothing to do
        await sub.setup_subscriber()  # and the object can be set up again
        await sub.subscribe_to_channel("close_a")
        await sub.close()
        return kept

    assert run(main()) == 2  # the ring keeps its records
    info = messages(logging.INFO)
    assert info.count("Closed async Redis connections successfully") == 3
    assert messages(logging.ERROR) == []


def test_close_without_a_running_loop(make_async, messages):
    sub = run(subscriber(make_async, "noloop"))
    sub.configure_metrics_reporting(RecordingRpc(), interval=3600)
    coro = sub.close()
    with pytest.raises(StopIteration):
        coro.send(None)  # finishes without suspending
    assert (sub.client, sub.pubsub, sub._subscribed_channels) == (None, None, {"noloop"})
    assert not sub._metrics_thread.is_alive()
    assert messages(logging.WARNING)[-1] == "No running event loop, skipping async Redis cleanup"


def test_unsubscribe_failure_is_logged(make_async, messages):
    async def main():
        sub = await subscriber(make_async, "unsub", callback=print)

        async def refuse(*channels):
            raise redis.ConnectionError("gone")

        sub.pubsub.unsubscribe = refuse
        await sub.unsubscribe_from_channel("unsub")
        state = (set(sub._subscribed_channels), list(sub._subscription_callbacks))
        del sub.pubsub.unsubscribe
        await sub.close()
        return state

    assert run(main()) == ({"unsub"}, ["unsub"])
    assert "Failed to unsubscribe from async channel unsub: gone" in messages(logging.ERROR)


def test_failures_after_the_server_stopped(rl, start_redis, messages):
    server = start_redis()

    async def main():
        utils = rl.AsyncRedisUtils(host="127.0.0.1", port=server.port, connection_timeout=2)
        await utils.setup_subscriber()
        await utils.subscribe_to_channel("down")
        await utils.get_message(2)
        server.stop()
        outcomes = []
        for call in (lambda: utils.publish_message("down", "x"), lambda: utils.get_message(1),
                     lambda: utils.subscribe_to_channel("other")):
            start = time.monotonic()
            with pytest.raises(rl.RedisConnectionError) as caught:
                await call()
            outcomes.append((str(caught.value), time.monotonic() - start))
        await utils.close()
        return utils, outcomes

    utils, outcomes = run(main())
    prefixes = ["Failed to publish async message: ", "Failed to get async message: ",
                "Failed to subscribe to async channel: "]
    for (text, took), prefix in zip(outcomes, prefixes):
        assert text.startswith(prefix) and text in messages(logging.ERROR)
        assert took < 8  # a dead server fails within a few connect time-outs
    failed = [(r["operation"], r["channel"], r["error_msg"]) for r in utils.get_metrics() if not r["success"]]
    assert failed == [("publish", "down", outcomes[0][0]), ("get_message", "(error)", outcomes[1][0]),
                      ("subscribe", "other", outcomes[2][0])]


def test_setup_against_an_unused_port(rl, unused_port, messages):
    utils = rl.AsyncRedisUtils(host="127.0.0.1", port=unused_port)
    with pytest.raises(rl.RedisConnectionError, match="^Failed to initialize async Redis client: "):
        run(utils.setup_subscriber())
    assert utils.client is None and utils.pubsub is None
    assert messages(logging.ERROR)[-1].startswith("Failed to initialize async Redis client: ")


MOVED = "Async Redis connections belong to another event loop, setting them up again on the running one"


async def confirmed_then(utils, raw, channel, body):
    """The re-subscription's confirmation first, then a message published after it."""
    assert (await utils.get_message(2))["type"] == "subscribe"
    raw.publish(channel, body)
    return await utils.get_message(2)


def test_one_object_in_event_loops_one_after_another(make_async, raw, messages):
    seen = []
    listener = raw.pubsub()
    listener.subscribe("moving_out")
    listener.get_message(timeout=2)
    utils = make_async()

    async def first():
        await utils.setup_subscriber()
        await utils.subscribe_to_channel("moving", seen.append)
        utils.configure_metrics_reporting(RecordingRpc(), interval=3600)
        assert await utils.publish_message("moving_out", 1) == 1
        return await confirmed_then(utils, raw, "moving", b"1")

    async def again(n):
        assert await utils.publish_message("moving_out", n) == 1  # moves before sending
        return await confirmed_then(utils, raw, "moving", str(n).encode())

    got = [run(first())]
    reporter = utils._metrics_thread
    got += [run(again(2)), run(again(3))]
    assert [(g["channel"], g["data"]) for g in got] == [("moving", 1), ("moving", 2), ("moving", 3)]
    assert [m["data"] for m in seen] == [b"1", b"2", b"3"]  # the callback was kept
    assert [listener.get_message(timeout=2)["data"] for _ in range(3)] == [b"1", b"2", b"3"]
    assert utils._metrics_thread is reporter and reporter.is_alive()
    assert len(reporters(f"async-redis-metrics-reporter-{id(utils)}")) == 1
    assert messages(logging.INFO).count(MOVED) == 2 and messages(logging.ERROR) == []
    assert all(r["success"] for r in utils.get_metrics())

    run(utils.close())  # on yet another loop: nothing is set up only to be closed
    assert (utils.client, utils.pubsub, utils._subscribed_channels, utils._subscription_callbacks) == (
        None, None, set(), {})
    assert messages(logging.INFO).count(MOVED) == 2
    assert messages(logging.INFO)[-1] == "Closed async Redis connections successfully"
    listener.close()


def reporters(prefix):
    return [t for t in threading.enumerate() if t.name.startswith(prefix)]


class OtherThreadLoop:
    """An event loop running on a thread of its own until stopped."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever)
        self.thread.start()

    def run(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(10)

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)
        self.loop.close()


def subscribers(raw, channel):
    return raw.pubsub_numsub(channel)[0][1]


def wait_for_subscribers(raw, channel, count, step=lambda: time.sleep(0.02)):
    deadline = time.monotonic() + 5
    while subscribers(raw, channel) != count and time.monotonic() < deadline:
        step()
    return subscribers(raw, channel)


def stepping(loop):
    """Runs an idle loop a little, so that it runs what it was handed."""
    return lambda: loop.run_until_complete(asyncio.sleep(0.02))


@pytest.mark.parametrize("old_loop", ["running on another thread", "left open on this one"])
def test_connections_of_an_open_loop_are_closed_there(make_async, raw, messages, old_loop):
    utils = make_async()
    setup = utils.setup_subscriber()

    async def subscribed():
        await setup
        await utils.subscribe_to_channel("open_loop")
        return await confirmed_then(utils, raw, "open_loop", b"first")

    if old_loop == "running on another thread":
        other = OtherThreadLoop()
        assert other.run(subscribed())["data"] == b"first"
        step_old = lambda: time.sleep(0.02)
    else:
        old = asyncio.new_event_loop()
        assert old.run_until_complete(subscribed())["data"] == b"first"
        step_old = stepping(old)
    new = asyncio.new_event_loop()
    assert new.run_until_complete(confirmed_then(utils, raw, "open_loop", b"second"))["data"] == b"second"
    # The old subscriber was closed on its own loop: the server holds the new one only.
    assert wait_for_subscribers(raw, "open_loop", 1, step_old) == 1
    run(utils.close())  # on a third loop: the connections are closed on theirs
    assert wait_for_subscribers(raw, "open_loop", 0, stepping(new)) == 0
    new.close()
    if old_loop == "running on another thread":
        other.stop()
    else:
        old.close()
    assert messages(logging.INFO).count(MOVED) == 1 and messages(logging.ERROR) == []
