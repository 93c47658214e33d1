"""TalomaRedisDeployment: construction, lazy clients on both sides, round trips,
metrics configuration and views, refresh, close and the failed set-ups."""
import asyncio
import logging
import threading

import pytest
import redis
from taloma_common.session import RecordingRpc, Session

run = asyncio.run


@pytest.fixture
def make_wrapper(rl, redis_port):
    """Wrappers on the session server; the blocking sides are closed at the end."""
    made = []

    def make(service_id="svc", type="client", port=None, **kwargs):
        wrapper = rl.TalomaRedisDeployment(kwargs.pop("session", Session()), service_id, type, host="127.0.0.1",
                                           port=port or redis_port, **kwargs)
        made.append(wrapper)
        return wrapper

    yield make
    for wrapper in made:
        if wrapper.sync_redis is not None:
            wrapper.sync_redis.close()
        if wrapper.async_redis is not None:
            wrapper.async_redis.stop_metrics_reporting()


def reporters(prefix):
    return [t for t in threading.enumerate() if t.name.startswith(prefix)]


@pytest.mark.parametrize("args, kwargs, error, text", [
    (("svc",), {}, TypeError, "type"),
    (("svc", "Client"), {}, ValueError, "Invalid type: must be 'client' or 'server'"),
    (("svc", " server"), {}, ValueError, "Invalid type: must be 'client' or 'server'"),
    ((b"svc", "client"), {}, TypeError, "service_id must be"),
    (("svc", "client"), {"port": "6379"}, TypeError, "port must be"),
    (("svc", "client"), {"db": True}, TypeError, "db must be"),
    (("svc", "client"), {"host": None}, TypeError, "host must be"),
    (("svc", "client"), {"metrics_interval": 1.5}, TypeError, "metrics_interval must be"),
    (("svc", "client"), {"metrics_interval": 0}, ValueError, "metrics_interval must be a finite number above zero"),
])
def test_constructor_refusals(rl, args, kwargs, error, text):
    with pytest.raises(error, match=text):
        rl.TalomaRedisDeployment(Session(), *args, **kwargs)


def test_session_without_rpc(rl):
    with pytest.raises(AttributeError):
        rl.TalomaRedisDeployment(object(), "svc", "client")


@pytest.mark.parametrize("service_id, type, publishing, subscribing", [
    ("svc1", "client", "svc1_requests", "svc1_results"),
    ("svc1", "server", "svc1_results", "svc1_requests"),
    ("", "client", "_requests", "_results"),
])
def test_channels_by_role(rl, messages, service_id, type, publishing, subscribing):
    session = Session()
    wrapper = rl.TalomaRedisDeployment(session, service_id, type, password=None, username=None)
    assert (wrapper.publishing_channel, wrapper.subscribing_channel) == (publishing, subscribing)
    assert (wrapper.request_channel, wrapper.result_channel) == (service_id + "_requests", service_id + "_results")
    assert wrapper.rpc is session.rpc and wrapper.session is session
    assert (wrapper.sync_redis, wrapper.async_redis, wrapper.setup_success) == (None, None, True)
    assert wrapper._metrics_config == {"interval": 60, "batch_size": 1000, "enabled": True}
    assert messages(logging.INFO) == [
        f"Initialized TalomaRedisDeployment: deployment_id={service_id}, type={type}, host=localhost:6379",
        f"Metrics reporting will be configured when Redis connections are established for deployment {service_id}"]
    assert wrapper.check_setup_success() is True


def test_refusals_at_the_call(rl, messages):
    wrapper = rl.TalomaRedisDeployment(Session(), "svc", "client", enable_metrics=False)
    before = len(messages())
    for call, name in [(lambda: wrapper.async_publish_message(["x"]), "message"),
                       (lambda: wrapper.async_publish_message(None), "message"),
                       (lambda: wrapper.async_get_message("1"), "timeout"),
                       (lambda: wrapper.publish_message("text"), "message"),
                       (lambda: wrapper.get_message(None), "timeout"),
                       (lambda: wrapper._parse_message([]), "result"),
                       (lambda: wrapper.configure_metrics_reporting(interval=True), "interval")]:
        with pytest.raises(TypeError, match=f"^{name} must be"):
            call()
    with pytest.raises(TypeError):
        wrapper.close(1)
    assert (wrapper.sync_redis, wrapper.async_redis, wrapper._metrics_config) == (None, None, None)
    assert len(messages()) == before


def test_lazy_clients_with_their_reporters(make_wrapper, messages):
    wrapper = make_wrapper(metrics_interval=3600)
    assert wrapper.publish_message({"n": 1}) == 0
    sync = wrapper.sync_redis
    assert sync._metrics_thread.name == f"redis-metrics-reporter-{id(sync)}" and sync._metrics_thread.is_alive()
    assert sync._metrics_reporting_config["interval"] == 3600
    assert sync._metrics_reporting_config["rpc_client"] is wrapper.session.rpc
    wrapper.publish_message({"n": 2}, 5)
    assert wrapper.sync_redis is sync

    async def main():
        assert await wrapper.async_publish_message({"n": 3}) == 0
        client = wrapper.async_redis
        await wrapper.async_publish_message({"n": 4}, timeout=1)
        assert wrapper.async_redis is client
        await wrapper.close()
        await wrapper.close()
        return client

    client = run(main())
    assert client._metrics_thread.name == f"async-redis-metrics-reporter-{id(client)}"
    assert not client._metrics_thread.is_alive() and not sync._metrics_thread.is_alive()
    assert (wrapper.sync_redis, wrapper.async_redis) == (None, None)
    assert messages(logging.INFO).count("Closed Redis connections successfully") == 2


def test_without_metrics_no_reporter(make_wrapper):
    wrapper = make_wrapper(enable_metrics=False)
    wrapper.publish_message({})

    async def main():
        await wrapper.async_publish_message({})
        return wrapper.async_redis._metrics_thread, wrapper.sync_redis._metrics_thread

    assert run(main()) == (None, None)
    run(wrapper.close())


def test_round_trips_on_both_sides_and_across(make_wrapper):
    client, server = make_wrapper("rt", "client"), make_wrapper("rt", "server")
    assert server.get_message(2)["type"] == "subscribe"  # the first poll subscribes

    async def main():
        assert (await client.async_get_message(2))["type"] == "subscribe"
        assert await client.async_publish_message({"q": 1}) == 1
        request = server.get_message(2)  # event-loop publish, blocking read
        assert server.publish_message({"a": request["data"]["q"] + 1}) == 1
        reply = await client.async_get_message(2)  # blocking publish, event-loop read
        assert await client.async_get_message(0.2) is None
        await client.close()
        await server.close()
        return request, reply

    request, reply = run(main())
    assert (request["channel"], request["data"]) == ("rt_requests", {"q": 1})
    assert (reply["type"], reply["channel"], reply["data"], reply["raw_data"]) == ("message", "rt_results", {"a": 2},
                                                                                  b'{"a": 2}')


def test_overlapping_first_calls_share_one_setup(make_wrapper, monkeypatch, rl):
    made = []
    original = rl.AsyncRedisUtils.subscribe_to_channel

    def counting(self, *args, **kwargs):
        made.append(args)
        return original(self, *args, **kwargs)

    monkeypatch.setattr(rl.AsyncRedisUtils, "subscribe_to_channel", counting)
    wrapper = make_wrapper("overlap", "server", metrics_interval=3600)

    async def main():
        before = len(reporters("async-redis-metrics-reporter-"))
        got = await asyncio.gather(wrapper.async_get_message(0.3), wrapper.async_get_message(0.3),
                                   wrapper.async_publish_message({}), wrapper.async_get_message(0.3))
        started = len(reporters("async-redis-metrics-reporter-")) - before
        await wrapper.close()
        return got, started

    got, started = run(main())
    assert made == [("overlap_requests",)] and started == 1
    assert sum(1 for g in got if isinstance(g, dict) and g["type"] == "subscribe") == 1


def test_views(make_wrapper, messages):
    wrapper = make_wrapper()
    empty = wrapper.get_metrics_summary()
    side = {"total_operations": 0, "success_count": 0, "error_count": 0, "avg_latency": 0.0}
    assert empty == {"sync_summary": side, "async_summary": side, "deployment_info": {
        "type": "client", "setup_success": True, "publishing_channel": "svc_requests",
        "subscribing_channel": "svc_results"}}
    assert wrapper.sync_redis is None and wrapper.async_redis is None  # views never create

    wrapper.publish_message({})
    sync = wrapper.sync_redis
    sync.get_metrics(clear_after_read=True)
    sync._record_metric("publish", "c", 1.0, 1.002, True)
    sync._record_metric("publish", "c", 1.0, 1.003, True)
    sync._record_metric("publish", "c", 1.0, 1.040, False, error_msg="x")
    snapshot = wrapper.get_all_metrics()
    assert [r["duration_ms"] for r in snapshot["sync_metrics"]] == pytest.approx([2.0, 3.0, 40.0])
    assert len(sync.get_metrics()) == 3  # read without draining
    summary = wrapper.get_metrics_summary()["sync_summary"]
    assert summary == {"total_operations": 3, "success_count": 2, "error_count": 1, "avg_latency": pytest.approx(2.5)}

    def broken():
        raise ValueError("ring unreadable")

    sync.get_metrics = broken
    assert wrapper.get_all_metrics()["sync_metrics"] == []
    assert "Error getting sync Redis metrics: ring unreadable" in messages(logging.WARNING)
    del sync.get_metrics


def test_swapped_session_rpc(make_wrapper):
    session = Session()
    wrapper = make_wrapper(session=session)
    first = session.rpc
    session.rpc = RecordingRpc()
    wrapper.publish_message({})
    assert wrapper.sync_redis._metrics_reporting_config["rpc_client"] is session.rpc
    assert wrapper.rpc is first  # the field keeps what construction read
    wrapper.configure_metrics_reporting(interval=120, batch_size=10)
    config = wrapper.sync_redis._metrics_reporting_config
    assert (config["interval"], config["batch_size"]) == (120, 10)
    assert wrapper._metrics_config == {"interval": 120, "batch_size": 10, "enabled": True}


def test_failed_configuration_keeps_former_settings(make_wrapper, messages):
    wrapper = make_wrapper("cfg")
    wrapper.publish_message({})

    async def main():
        await wrapper.async_publish_message({})
        wrapper.configure_metrics_reporting(interval=30)
        info = messages(logging.INFO)
        assert info[-2:] == ["Configured sync Redis metrics reporting for deployment cfg",
                             "Configured async Redis metrics reporting for deployment cfg"]

        def refuse(**kwargs):
            raise RuntimeError("no reporting today")

        wrapper.sync_redis.configure_metrics_reporting = refuse
        wrapper.configure_metrics_reporting(interval=99)
        async_interval = wrapper.async_redis._metrics_reporting_config["interval"]
        await wrapper.close()
        return async_interval

    assert run(main()) == 30  # the event-loop client was not reached
    assert wrapper._metrics_config["interval"] == 30
    assert messages(logging.ERROR)[-1] == "Error configuring Redis metrics reporting for deployment cfg: no reporting today"


def test_close_collects_failures(make_wrapper, messages):
    wrapper = make_wrapper("closing")

    async def main():
        wrapper.publish_message({})
        await wrapper.async_publish_message({})

        def sync_close():
            raise OSError("sync stuck")

        async def async_close():
            raise OSError("async stuck")

        wrapper.sync_redis.close, wrapper.async_redis.close = sync_close, async_close
        sync, client = wrapper.sync_redis, wrapper.async_redis
        await wrapper.close()
        del sync.close, client.close
        sync.close()
        await client.close()

    run(main())
    assert (wrapper.sync_redis, wrapper.async_redis) == (None, None)
    errors = [e for e in messages(logging.ERROR) if "stuck" in e]
    assert errors == ["Error closing sync Redis connections: sync stuck",
                      "Error closing async Redis connections: async stuck",
                      "Errors occurred during Redis close: Error closing sync Redis connections: sync stuck; "
                      "Error closing async Redis connections: async stuck"]


def test_refresh(make_wrapper, messages):
    wrapper = make_wrapper("fresh", "server", metrics_interval=3600)
    wrapper.refresh()
    assert messages(logging.INFO)[-2:] == ["Refreshing Redis connections", "Redis connections will be refreshed on next use"]

    async def main():
        assert (await wrapper.async_get_message(1))["type"] == "subscribe"
        wrapper.get_message(1)
        old_sync, old_async = wrapper.sync_redis, wrapper.async_redis
        wrapper.refresh()
        assert (wrapper.sync_redis, wrapper.async_redis) == (None, None)
        assert not old_sync._metrics_thread.is_alive() and not old_async._metrics_thread.is_alive()
        assert (await wrapper.async_get_message(1))["type"] == "subscribe"
        assert wrapper.get_message(1)["type"] == "subscribe"
        alive = [t for t in (old_sync, old_async, wrapper.sync_redis, wrapper.async_redis)
                 if t._metrics_thread is not None and t._metrics_thread.is_alive()]
        await old_async.close()
        await wrapper.close()
        return alive, old_sync

    alive, old_sync = run(main())
    assert len(alive) == 2 and old_sync not in alive  # exactly one fresh reporter per kind
    assert "Async Redis connections will be recreated on next use" in messages(logging.WARNING)


@pytest.mark.parametrize("event_loop", [False, True])
def test_failed_setup_per_operation(rl, unused_port, messages, event_loop):
    wrapper = rl.TalomaRedisDeployment(Session(), "down", "server", host="127.0.0.1", port=unused_port,
                                       password="s3cret-pw", enable_metrics=False)
    side = "async" if event_loop else "sync"

    async def main():
        if event_loop:
            with pytest.raises(RuntimeError, match="^Failed to set up async Redis client$"):
                await wrapper.async_publish_message({})
            assert await wrapper.async_get_message(0.5) is None
            client = wrapper.async_redis
            assert await wrapper._ensure_async_client() is False and wrapper.async_redis is client
        else:
            with pytest.raises(RuntimeError, match="^Failed to set up Redis client$"):
                wrapper.publish_message({})
            assert wrapper.get_message(0.5) is None
        return wrapper.check_setup_success()

    assert run(main()) is False
    errors = messages(logging.ERROR)
    assert any(e.startswith(f"Failed to set up {side} Redis client: ") for e in errors)
    prefix = "Async Redis" if event_loop else "Redis"
    assert f"{prefix} subscriber setup unsuccessful, returning None for get request" in messages(logging.WARNING)
    assert "s3cret-pw" not in "\n".join(messages()) + repr(wrapper.get_all_metrics())
    wrapper.refresh()
    assert wrapper.setup_success is False  # refresh leaves the flag
    run(wrapper.close())
    assert wrapper.setup_success is False  # close leaves the flag


def test_subscription_made_once_the_server_is_back(rl, start_redis, messages):
    server = start_redis()
    port = server.port
    wrapper = rl.TalomaRedisDeployment(Session(), "back", "server", host="127.0.0.1", port=port, enable_metrics=False)

    async def main():
        assert wrapper._ensure_sync_client() and await wrapper._ensure_async_client()
        server.stop()
        # A write into the old socket may still pass: let the pool see the server gone.
        await wrapper.async_redis.client.connection_pool.disconnect()
        assert wrapper.get_message(0.5) is None and await wrapper.async_get_message(0.5) is None
        assert wrapper.setup_success is False
        subscribers = (wrapper.sync_redis.pubsub, wrapper.async_redis.pubsub)
        assert None not in subscribers  # made, but without the subscription
        start_redis(port=port)
        got = (wrapper.get_message(2), await wrapper.async_get_message(2))
        assert (wrapper.sync_redis.pubsub, wrapper.async_redis.pubsub) == subscribers  # no new one
        raw = redis.Redis(port=port)
        raw.publish("back_requests", b'{"x": 1}')
        data = (wrapper.get_message(2)["data"], (await wrapper.async_get_message(2))["data"])
        raw.close()
        await wrapper.close()
        return got, data

    got, data = run(main())
    assert [g["type"] for g in got] == ["subscribe", "subscribe"] and data == ({"x": 1}, {"x": 1})
    assert wrapper.setup_success is True
    errors = messages(logging.ERROR)
    assert any(e.startswith("Failed to set up sync Redis subscriber: ") for e in errors)
    assert any(e.startswith("Failed to set up async Redis subscriber: ") for e in errors)


def test_async_get_errors_end_in_a_log_line(make_wrapper, messages, rl):
    wrapper = make_wrapper("errs", "server")

    async def main():
        await wrapper.async_get_message(1)

        async def broken(timeout):
            raise rl.RedisConnectionError("lost it")

        async def wrong_state(timeout):
            raise RuntimeError("Redis subscriber not initialized. Call setup_subscriber() first.")

        outcomes = []
        for replacement in (broken, wrong_state):
            wrapper.async_redis.get_message = replacement
            outcomes.append(await wrapper.async_get_message(1))
        del wrapper.async_redis.get_message
        await wrapper.close()
        return outcomes

    assert run(main()) == [None, None]
    assert messages(logging.ERROR)[-2:] == [
        "Unexpected error in async_get_message: lost it",
        "Runtime error in async_get_message: Redis subscriber not initialized. Call setup_subscriber() first."]


def test_event_loop_side_in_event_loops_one_after_another(make_wrapper, raw, messages):
    wrapper = make_wrapper("moving", "server", metrics_interval=3600)
    listener = raw.pubsub()
    listener.subscribe("moving_results")
    listener.get_message(timeout=2)

    async def turn(n):
        assert await wrapper.async_publish_message({"n": n}) == 1
        # The subscription, made on the first turn and again on the next loop.
        assert (await wrapper.async_get_message(2))["type"] == "subscribe"
        raw.publish("moving_requests", str(n))
        return (await wrapper.async_get_message(2))["data"], wrapper.async_redis

    (first, client), (second, same) = run(turn(1)), run(turn(2))
    assert (first, second) == (1, 2) and same is client
    assert [listener.get_message(timeout=2)["data"] for _ in range(2)] == [b'{"n": 1}', b'{"n": 2}']
    thread = client._metrics_thread
    assert reporters(f"async-redis-metrics-reporter-{id(client)}") == [thread] and thread.is_alive()
    assert messages(logging.INFO).count(
        "Async Redis connections belong to another event loop, setting them up again on the running one") == 1
    run(wrapper.close())
    assert wrapper.async_redis is None and not thread.is_alive()
    assert messages(logging.INFO)[-1] == "Closed Redis connections successfully"
    assert messages(logging.ERROR) == []
    listener.close()
