"""RedisUtils against a real server: set-up, publishing, subscriptions, polling,
listening, closing and the failure paths."""
import logging
import threading

import pytest
import redis
from redis.backoff import NoBackoff
from redis.retry import Retry

CONFIRMATIONS = ("subscribe", "unsubscribe", "psubscribe", "punsubscribe")


@pytest.mark.parametrize("kwargs, name", [
    ({"port": "6379"}, "port"),
    ({"port": True}, "port"),
    ({"host": None}, "host"),
    ({"db": 1.0}, "db"),
    ({"connection_timeout": False}, "connection_timeout"),
    ({"password": b"pw"}, "password"),
    ({"username": 5}, "username"),
])
def test_constructor_refuses_wrong_kinds(rl, messages, kwargs, name):
    with pytest.raises(TypeError, match=f"^{name} must be"):
        rl.RedisUtils(**kwargs)
    assert messages() == []


def test_fields_after_construction(rl, messages):
    utils = rl.RedisUtils(password=None, port=7000, db=3)
    assert (utils.host, utils.port, utils.password, utils.username, utils.db, utils.ssl, utils.ssl_verify,
            utils.connection_timeout) == ("localhost", 7000, None, None, 3, False, True, 30)
    assert utils.client is None and utils.pubsub is None
    assert utils._subscribed_channels == set() and utils._subscription_callbacks == {}
    assert utils._metrics_log.maxlen == 10000 and not utils._metrics_stop_event.is_set()
    assert utils._metrics_reporting_config is None and utils._metrics_thread is None
    assert messages() == ["Initialized RedisUtils with host: localhost:7000, db: 3"]


def fail_once(failures, error):
    if not failures:
        raise error
    return "done"


@pytest.mark.parametrize("fields, options, expected_tail", [
    ({"password": "", "username": ""}, {}, ["decode_responses", "retry"]),
    ({"ssl": True, "ssl_verify": False}, {}, ["ssl", "ssl_cert_reqs", "retry"]),
    ({"ssl": False, "ssl_verify": False}, {}, ["decode_responses", "retry"]),
    ({"ssl": True}, {}, ["ssl", "ssl_cert_reqs", "ssl_check_hostname", "retry"]),
    ({"password": "pw", "username": "me"}, {"socket_timeout": 5, "client_name": "x"},
     ["password", "username", "retry", "client_name"]),
])
def test_client_configuration(rl, monkeypatch, redis_port, fields, options, expected_tail):
    seen = []

    def recording(**kwargs):  # only the configuration matters here, so connect nowhere
        seen.append(kwargs)
        raise OSError("not connecting")

    monkeypatch.setattr(redis, "Redis", recording)
    utils = rl.RedisUtils(host="127.0.0.1", port=redis_port, connection_timeout=7, **fields)
    with pytest.raises(rl.RedisConnectionError, match="^Failed to initialize Redis client: not connecting$"):
        utils.setup_client(**options)
    assert utils.client is None
    (config,) = seen
    assert list(config)[:7] == ["host", "port", "db", "socket_timeout", "socket_connect_timeout",
                                "health_check_interval", "decode_responses"]
    assert list(config)[-len(expected_tail):] == expected_tail
    assert config["socket_timeout"] == options.get("socket_timeout", 7)
    assert config["socket_connect_timeout"] == 7
    assert (config["health_check_interval"], config["decode_responses"]) == (30, False)
    if fields.get("ssl"):
        verify = fields.get("ssl_verify", True)
        assert config["ssl"] is True and config["ssl_cert_reqs"] == ("required" if verify else "none")
        assert config.get("ssl_check_hostname", False) is verify
    else:
        assert not {"ssl", "ssl_cert_reqs", "ssl_check_hostname"} & set(config)
    assert ("password" in config) is bool(fields.get("password"))
    retry = config["retry"]  # bounded: one retry (a time-out too), a refused login is final
    assert isinstance(retry, Retry) and retry.get_retries() == 1
    for error in (redis.exceptions.TimeoutError("slow"), TimeoutError("slow socket")):
        failures = []
        assert retry.call_with_retry(lambda: fail_once(failures, error), failures.append) == "done"
        assert failures == [error]
    assert retry.is_retryable(redis.exceptions.ConnectionError("x")) is True
    assert retry.is_retryable(redis.exceptions.AuthenticationError("x")) is False


def test_publish_subscribe_poll(make_client, raw, messages):
    pub = make_client()
    pub.setup_client()
    sub = make_client()
    sub.setup_subscriber()
    seen = []
    sub.subscribe_to_channel("svc_results", seen.append)
    sub.subscribe_to_channel("svc_results")  # without a callback: the first one stays
    confirmation = sub.get_message(2)
    assert confirmation["type"] == "subscribe" and confirmation["channel"] == b"svc_results"
    assert [m["operation"] for m in sub.get_metrics()] == ["subscribe", "subscribe"]

    assert pub.publish_message("nobody", "x") == 0
    assert "Successfully published message to channel: nobody, subscribers: 0" in messages(logging.DEBUG)
    assert pub.publish_message("svc_results", {"n": 1}, 5) == 1
    raw.publish("svc_results", b"")

    first = sub.get_message(2)
    while first["type"] in CONFIRMATIONS:  # the second subscribe's confirmation
        first = sub.get_message(2)
    assert first == {"type": "message", "channel": "svc_results", "data": {"n": 1}, "pattern": None,
                     "raw_data": b'{"n": 1}'}
    empty = sub.get_message(2)
    assert empty["data"] is None and empty["raw_data"] == b""
    assert sub.get_message(0.05) is None
    # The callback saw the library's own maps.
    assert [m["data"] for m in seen] == [b'{"n": 1}', b""] and seen[0]["channel"] == b"svc_results"

    records = sub.get_metrics()
    polls = [(r["channel"], r["message_size"], r["success"]) for r in records if r["operation"] == "get_message"]
    assert polls == [("svc_results", 8, True), ("svc_results", 0, True), ("(timeout)", None, True)]
    assert list(records[0]) == ["timestamp", "operation", "channel", "duration_ms", "success", "error_msg",
                                "message_key", "message_size", "redis_host", "type"]
    assert {r["redis_host"] for r in records} == {f"127.0.0.1:{sub.port}"}
    assert {r["type"] for r in records} == {"sync"}
    assert [r["message_size"] for r in pub.get_metrics()] == [1, 8]


def test_callback_failure_is_logged_and_message_returned(make_client, messages):
    sub = make_client()
    sub.setup_subscriber()
    ring_sizes = []

    def broken(message):
        ring_sizes.append(len(sub.get_metrics()))
        raise RuntimeError("boom")

    sub.subscribe_to_channel("ch", broken)
    sub.get_message(2)
    sub.client.publish("ch", b"not json")
    got = sub.get_message(2)
    assert got["data"] == got["raw_data"] == b"not json"
    assert ring_sizes == [2]  # the poll's record came before the callback
    assert "Error in message callback for channel ch: boom" in messages(logging.ERROR)


def test_unsubscribe(make_client, messages):
    sub = make_client()
    sub.setup_subscriber()
    sub.subscribe_to_channel("a", print)
    sub.unsubscribe_from_channel("a")
    sub.unsubscribe_from_channel("never")
    assert sub._subscribed_channels == set() and sub._subscription_callbacks == {}
    infos = messages(logging.INFO)
    assert "Successfully unsubscribed from channel: a" in infos
    assert "Successfully unsubscribed from channel: never" in infos
    assert [r["operation"] for r in sub.get_metrics()] == ["subscribe"]


def test_listen(make_client, raw, messages):
    sub = make_client()
    sub.setup_subscriber()
    order = []

    def on_channel(message):
        order.append(("channel", message["data"]))
        if message["data"] == b"last":
            sub.unsubscribe_from_channel("events")

    def on_any(message):
        order.append(("global", message["data"]))
        raise ValueError("global broke")

    sub.subscribe_to_channel("events", on_channel)
    sub.pubsub.psubscribe("ev*")  # pattern messages are skipped even on a channel with a callback
    done = threading.Event()
    failure = []

    def run():
        try:
            sub.listen_for_messages(on_any)
        except Exception as e:  # reported below
            failure.append(e)
        done.set()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    for body in (b"one", b"last"):
        while raw.publish("events", body) < 2:  # wait until both subscriptions are live
            pass
    sub.pubsub.punsubscribe("ev*")
    assert done.wait(10) and failure == []
    assert order == [("channel", b"one"), ("global", b"one"), ("channel", b"last"), ("global", b"last")]
    assert messages(logging.ERROR) == ["Error in global callback: global broke"] * 2
    assert "Starting to listen for Redis messages..." in messages(logging.INFO)
    assert [r["operation"] for r in sub.get_metrics()] == ["subscribe"]


@pytest.mark.parametrize("call, error, text", [
    (lambda u: u.publish_message("", None), RuntimeError,
     "Redis client not initialized. Call setup_client() first"),
    (lambda u: u.subscribe_to_channel(""), RuntimeError,
     "Redis subscriber not initialized. Call setup_subscriber() first"),
    (lambda u: u.unsubscribe_from_channel("a"), RuntimeError,
     "Redis subscriber not initialized. Call setup_subscriber() first"),
    (lambda u: u.get_message(), RuntimeError, "Redis subscriber not initialized. Call setup_subscriber() first"),
    (lambda u: u.listen_for_messages(), RuntimeError,
     "Redis subscriber not initialized. Call setup_subscriber() first"),
    (lambda u: u.publish_message(None, "x"), TypeError, "channel must be str, not NoneType"),
    (lambda u: u.publish_message("a", "x", None), TypeError, "timeout must be"),
    (lambda u: u.get_message("1"), TypeError, "timeout must be"),
    (lambda u: u.subscribe_to_channel(b"a"), TypeError, "channel must be str"),
])
def test_preconditions(rl, messages, call, error, text):
    utils = rl.RedisUtils()
    with pytest.raises(error) as info:
        call(utils)
    assert str(info.value).startswith(text)
    assert utils.get_metrics() == [] and messages() == [m for m in messages() if m.startswith("Initialized")]


@pytest.mark.parametrize("call, text", [
    (lambda u: u.publish_message("", "x"), "Channel and message must be provided"),
    (lambda u: u.publish_message("a", None), "Channel and message must be provided"),
    (lambda u: u.subscribe_to_channel(""), "Channel must be provided"),
])
def test_empty_arguments(make_client, call, text):
    utils = make_client()
    utils.setup_subscriber()
    with pytest.raises(ValueError, match=f"^{text}$"):
        call(utils)
    assert utils.get_metrics() == []


def test_integer_timeout_reaches_library_as_float(make_client):
    utils = make_client()
    utils.setup_subscriber()
    seen = []
    real = utils.pubsub.get_message
    utils.pubsub.get_message = lambda **kw: seen.append(kw) or real(**kw)
    utils.get_message(0)
    assert seen == [{"timeout": 0.0}] and type(seen[0]["timeout"]) is float


def test_connection_failures(rl, start_redis, unused_port, messages):
    # Nothing listens on the port: the check fails, the unchecked client stays.
    utils = rl.RedisUtils(host="127.0.0.1", port=unused_port, connection_timeout=2)
    with pytest.raises(rl.RedisConnectionError) as info:
        utils.setup_subscriber()
    assert str(info.value).startswith("Failed to initialize Redis client: ")
    assert utils.client is not None and utils.pubsub is None
    utils.setup_subscriber()  # creates the pub/sub object on the unchecked client
    assert utils.pubsub is not None

    # A server shut down under a live client: poll, publish and subscribe fail. No
    # retries, so each failure is quick.
    server = start_redis()
    utils = rl.RedisUtils(host="127.0.0.1", port=server.port, connection_timeout=2)
    utils.setup_client(retry=Retry(NoBackoff(), 0))
    utils.setup_subscriber()
    utils.subscribe_to_channel("a")
    assert utils.get_message(1)["type"] == "subscribe"
    server.stop()
    for call, prefix, channel in [
        (lambda: utils.get_message(1), "Failed to get message: ", "(error)"),
        (lambda: utils.publish_message("a", {"k": 1}), "Failed to publish message: ", "a"),
        (lambda: utils.subscribe_to_channel("b"), "Failed to subscribe to channel: ", "b"),
    ]:
        with pytest.raises(rl.RedisConnectionError) as info:
            call()
        text = str(info.value)
        assert text.startswith(prefix) and text in messages(logging.ERROR)
        last = utils.get_metrics()[-1]
        assert (last["channel"], last["success"], last["error_msg"]) == (channel, False, text)
    with pytest.raises(rl.RedisConnectionError, match="^Failed to set up Redis subscriber: "):
        utils.setup_subscriber(no_such_option=1)
    utils.close()  # the dead connections only cost warnings
    assert utils.client is None and utils.pubsub is None


def test_password_stays_out_of_every_output(rl, start_redis, messages):
    secret = "s3cr3t-Pa55"
    server = start_redis("--requirepass", secret)
    wrong = rl.RedisUtils(host="127.0.0.1", port=server.port, password=secret + "x")
    with pytest.raises(rl.RedisConnectionError) as info:
        wrong.setup_client(retry=Retry(NoBackoff(), 0))
    assert secret not in str(info.value)

    rpc_calls = []

    class Rpc:
        def post(self, **kwargs):
            rpc_calls.append(kwargs)
            return {"success": True}

    utils = rl.RedisUtils(host="127.0.0.1", port=server.port, password=secret)
    utils.setup_subscriber()
    utils.subscribe_to_channel("p")
    assert utils.publish_message("p", {"x": 1}) == 1
    utils.get_message(1)
    utils.get_message(1)
    utils.configure_metrics_reporting(Rpc(), "svc")
    payload = utils._aggregate_metrics_for_api(utils.get_metrics())
    assert utils._send_metrics_to_api(payload)
    utils.close()
    outputs = [*messages(), repr(utils.get_metrics()), repr(payload), repr(rpc_calls)]
    assert outputs and not [o for o in outputs if secret in o]


def test_close(make_client, messages):
    utils = make_client()
    utils.setup_subscriber()
    utils.subscribe_to_channel("a", print)
    utils.subscribe_to_channel("b")
    pubsub = utils.pubsub
    utils.configure_metrics_reporting(None, interval=3600)
    reporter = utils._metrics_thread
    utils.close()
    assert not reporter.is_alive() and utils._metrics_reporting_config["enabled"] is False
    assert utils.client is None and utils.pubsub is None
    assert utils._subscribed_channels == set() and utils._subscription_callbacks == {}
    assert pubsub.connection is None  # the pub/sub object was closed
    infos = messages(logging.INFO)
    assert infos.index("Stopping Redis metrics reporting thread...") < infos.index("Closed Redis connections")
    utils.close()
    assert messages(logging.INFO).count("Closed Redis connections") == 2
    assert messages(logging.WARNING) == []
    utils.setup_subscriber()  # usable again after a close
    utils.subscribe_to_channel("c")
    assert utils.get_message(2)["type"] == "subscribe"


def test_close_failure_propagates(make_client, messages):
    utils = make_client()

    class Boom(Exception):
        pass

    def broken():
        raise Boom("stop failed")

    utils.stop_metrics_reporting = broken
    with pytest.raises(Boom):
        utils.close()
    assert messages(logging.ERROR) == ["Error closing Redis connections: stop failed"]
    del utils.stop_metrics_reporting
