#include "async_client.hpp"

#include <utility>
#include <vector>

#include "codec.hpp"
#include "metrics.hpp"
#include "transport.hpp"

namespace taloma::redis_link::async_client {

namespace {

const MetricsTexts &texts = async_metrics_texts;

const char *const client_missing = "Redis client not initialized. Call setup_client() first.";
const char *const subscriber_missing = "Redis subscriber not initialized. Call setup_subscriber() first";
const char *const poll_subscriber_missing = "Redis subscriber not initialized. Call setup_subscriber() first.";

bool is_coroutine_function(nb::handle callback) {
    static nb::handle test = rt::cached_import("asyncio").attr("iscoroutinefunction").inc_ref();
    return rt::truthy(test(callback));
}

void log_callback_failure(const char *head, nb::handle channel, const nb::python_error &e) {
    const rt::Logger &log = rt::root_logger();
    if (!log.enabled(rt::ERROR)) return;
    log.error(channel.is_valid() ? with_channel(head, channel, ": ", cause(e)) : head + cause(e));
}

// Calls a host callback with the library's message. For a coroutine function the
// coroutine to await comes back; a failure of the call is logged (`head`, then the
// channel when given, then the cause) and goes no further.
nb::object call_callback(nb::handle callback, nb::handle message, const char *head, nb::handle channel) {
    bool awaited = is_coroutine_function(callback);
    PyObject *r = PyObject_CallOneArg(callback.ptr(), message.ptr());
    if (!r) {
        nb::python_error e;
        if (!is_ordinary(e)) throw e;
        log_callback_failure(head, channel, e);
        return nb::object();
    }
    nb::object result = nb::steal(r);
    return awaited ? result : nb::object();
}

// The bounded wait of a poll ran out: the event loop's, the socket's or redis-py's.
bool is_timeout(const nb::python_error &e) {
    static nb::handle redis_timeout = rt::cached_import("redis.exceptions").attr("TimeoutError").inc_ref();
    static nb::handle loop_timeout = rt::cached_import("asyncio").attr("TimeoutError").inc_ref();
    return e.matches(PyExc_TimeoutError) || e.matches(loop_timeout) || e.matches(redis_timeout);
}

// The native state of `self`, or nothing for an object that is no built client.
AsyncRedisUtils *native(nb::handle self) {
    if (!PyObject_TypeCheck(self.ptr(), (PyTypeObject *) nb::type<AsyncRedisUtils>().ptr()) ||
        !nb::inst_ready(self))
        return nullptr;
    return nb::inst_ptr<AsyncRedisUtils>(self);
}

// The event loop running on this thread, or nothing.
nb::object running_loop() {
    static nb::handle get_running_loop = rt::cached_import("asyncio").attr("get_running_loop").inc_ref();
    PyObject *loop = PyObject_CallNoArgs(get_running_loop.ptr());
    if (loop) return nb::steal(loop);
    nb::python_error e;
    if (!e.matches(PyExc_RuntimeError)) throw e;
    return nb::object();
}

nb::object library_client(nb::handle config) {
    nb::object redis_class = rt::cached_import("redis.asyncio").attr("Redis");
    PyObject *client = PyObject_Call(redis_class.ptr(), nb::tuple().ptr(), config.ptr());
    if (!client) throw nb::python_error();
    return nb::steal(client);
}

rt::Coro release_body(nb::object pubsub, nb::object client) {
    for (int i = 0; i < 2; ++i) {
        const nb::object &held = i == 0 ? pubsub : client;  // no copy: the parameters are what the collector sees
        if (unset(held)) continue;
        try {
            co_await rt::py_await(call_method(held, RL_NAME("aclose")));
        } catch (nb::python_error &e) {
            if (!is_ordinary(e)) throw;
        }
    }
    co_return nb::none();
}

// Lets go of connections made on `loop` without awaiting anything here: they are
// closed on that loop while it is open (its selector would keep them), and merely
// dropped once it is closed (redis-py's objects free their sockets when collected).
void release_on(nb::handle loop, nb::object pubsub, nb::object client) {
    if (rt::truthy(call_method(loop, RL_NAME("is_closed")))) return;
    static nb::handle submit = rt::cached_import("asyncio").attr("run_coroutine_threadsafe").inc_ref();
    try {
        submit(rt::to_python(release_body(std::move(pubsub), std::move(client)), "AsyncRedisUtils.close"), loop);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;  // closed meanwhile
    }
}

// The client's connections were made on a loop that is not the running one.
bool on_other_loop(nb::handle self, AsyncRedisUtils *s, nb::object &running) {
    if (!s || !s->loop.is_valid()) return false;
    running = running_loop();
    if (!running.is_valid() || s->loop.is(running)) return false;
    return !unset(get(self, RL_NAME("client"))) || !unset(get(self, RL_NAME("pubsub")));
}

// A client whose connections belong to another event loop (one closed by asyncio.run,
// or one running on another thread) is set up again on the running loop with the
// options of its latest set-ups; its channels and callbacks are kept, the channels
// to be subscribed again by the next transport operation.
void adopt_running_loop(nb::handle self) {
    AsyncRedisUtils *s = native(self);
    nb::object running;
    if (!on_other_loop(self, s, running)) return;
    nb::object old_client = get(self, RL_NAME("client"));
    nb::object old_pubsub = get(self, RL_NAME("pubsub"));
    nb::object fresh =
        library_client(client_config(self, s->client_options.is_valid() ? s->client_options : nb::dict(), true));
    nb::object fresh_pubsub;
    if (!unset(old_pubsub)) {
        nb::object options = s->subscriber_options.is_valid() ? s->subscriber_options : nb::dict();
        PyObject *made = PyObject_Call(fresh.attr("pubsub").ptr(), nb::tuple().ptr(), options.ptr());
        if (!made) throw nb::python_error();
        fresh_pubsub = nb::steal(made);
    }
    rt::root_logger().info("Async Redis connections belong to another event loop, setting them up again on the running one");
    nb::object old_loop = std::exchange(s->loop, running);
    if (!unset(old_client)) set(self, RL_NAME("client"), fresh);
    if (fresh_pubsub.is_valid()) {
        set(self, RL_NAME("pubsub"), fresh_pubsub);
        s->resubscribe_due = rt::truthy(get(self, RL_NAME("_subscribed_channels")));
    }
    release_on(old_loop, old_pubsub, old_client);
}

rt::Coro resubscribe_body(nb::object self) {
    native(self)->resubscribe_due = false;
    nb::object pubsub = get(self, RL_NAME("pubsub"));
    PyObject *channels = PySequence_Tuple(get(self, RL_NAME("_subscribed_channels")).ptr());
    if (!channels) throw nb::python_error();
    nb::object all = nb::steal(channels);
    if (unset(pubsub) || PyTuple_GET_SIZE(channels) == 0) co_return nb::none();
    try {
        PyObject *r = PyObject_Call(pubsub.attr("subscribe").ptr(), all.ptr(), nullptr);
        if (!r) throw nb::python_error();
        pubsub = nb::object();  // held by self and by the subscribe
        co_await rt::py_await(nb::steal(r));
    } catch (nb::python_error &) {
        native(self)->resubscribe_due = true;  // the next operation tries again
        throw;
    }
    co_return nb::none();
}

// What a transport operation awaits first: the client on the running loop and, after
// a move there, the kept channels subscribed again before anything is sent or read
// (a reply to a publish must find them); nothing otherwise.
nb::object onto_running_loop(nb::handle self) {
    adopt_running_loop(self);
    AsyncRedisUtils *s = native(self);
    if (!s || !s->resubscribe_due) return nb::object();
    return rt::to_python(resubscribe_body(nb::borrow(self)), "AsyncRedisUtils.subscribe_to_channel");
}

rt::Coro setup_client_body(nb::object self, nb::object options) {
    nb::dict config = client_config(self, options, true);
    adopt_running_loop(self);
    if (!get(self, RL_NAME("client")).is_none()) {
        try {
            co_await rt::py_await(call_method(get(self, RL_NAME("client")), RL_NAME("aclose")));
        } catch (nb::python_error &e) {
            if (!is_ordinary(e)) throw;
        }
    }
    std::string failure;
    nb::object context, created;
    try {
        created = library_client(config);
        set(self, RL_NAME("client"), created);
        if (AsyncRedisUtils *s = native(self)) {
            s->loop = running_loop();
            s->client_options = options;
        }
        co_await rt::py_await(call_method(created, RL_NAME("ping")));
        rt::root_logger().info("Successfully set up async Redis client");
        co_return nb::none();
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        context = nb::borrow(e.value());
        failure = "Failed to initialize async Redis client: " + cause(e);
    }
    set(self, RL_NAME("client"), nb::none());
    rt::root_logger().error(failure);
    if (created.is_valid()) {
        // The failed attempt's connections are not kept.
        try {
            co_await rt::py_await(call_method(created, RL_NAME("aclose")));
        } catch (nb::python_error &e) {
            if (!is_ordinary(e)) throw;
        }
    }
    raise_connection_error(failure, context);
}

rt::Coro setup_subscriber_body(nb::object self, nb::object options) {
    adopt_running_loop(self);
    if (unset(get(self, RL_NAME("client")))) co_await rt::py_await(call_method(self, RL_NAME("setup_client")));
    std::string failure;
    nb::object context;
    try {
        nb::object pubsub_method = get(self, RL_NAME("client")).attr("pubsub");
        PyObject *pubsub = PyObject_Call(pubsub_method.ptr(), nb::tuple().ptr(), options.ptr());
        if (!pubsub) throw nb::python_error();
        set(self, RL_NAME("pubsub"), nb::steal(pubsub));
        if (AsyncRedisUtils *s = native(self)) {
            // A new subscriber starts without subscriptions, as on its own loop.
            s->subscriber_options = options;
            s->resubscribe_due = false;
        }
        rt::root_logger().info("Successfully set up async Redis subscriber");
        co_return nb::none();
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        context = nb::borrow(e.value());
        failure = "Failed to set up async Redis subscriber: " + cause(e);
    }
    fail(failure, context);
}

rt::Coro publish_body(nb::object self, nb::object channel, nb::object message) {
    auto [client, body, size] = prepare_publish(self, channel, message, client_missing);
    client = nb::object();  // taken again after the hop: no reference of the frame's own across an await
    double start = rt::unix_time();
    std::string failure;
    nb::object context;
    try {
        if (nb::object pending = onto_running_loop(self); pending.is_valid()) co_await rt::py_await(std::move(pending));
        client = get(self, RL_NAME("client"));
        PyObject *r = PyObject_CallMethodObjArgs(client.ptr(), RL_NAME("publish"), channel.ptr(), body.ptr(), nullptr);
        if (!r) throw nb::python_error();
        client = nb::object();  // held by self; a frame's own reference is hidden from the collector
        nb::object receivers = co_await rt::py_await(nb::steal(r));
        record(self, texts, RL_NAME("publish"), channel, start, rt::unix_time(), true, Py_None, size);
        rt::root_logger().lazy(rt::DEBUG, [&] {
            return "Successfully published async message to channel: " + rt::str(channel) +
                   ", subscribers: " + rt::str(receivers);
        });
        co_return receivers;
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        context = nb::borrow(e.value());
        failure = "Failed to publish async message: " + cause(e);
    }
    fail_measured(self, texts, RL_NAME("publish"), channel, start, failure, size, context);
}

rt::Coro subscribe_body(nb::object self, nb::object channel, nb::object callback) {
    require_subscriber(self, subscriber_missing);  // taken again after the hop, as in publish
    if (PyUnicode_GET_LENGTH(channel.ptr()) == 0) throw nb::value_error("Channel must be provided");

    double start = rt::unix_time();
    std::string failure;
    nb::object context;
    try {
        if (nb::object pending = onto_running_loop(self); pending.is_valid()) co_await rt::py_await(std::move(pending));
        co_await rt::py_await(call_method(get(self, RL_NAME("pubsub")), RL_NAME("subscribe"), channel));
        if (PySet_Add(get(self, RL_NAME("_subscribed_channels")).ptr(), channel.ptr()) < 0) throw nb::python_error();
        if (rt::truthy(callback)) {
            if (PyObject_SetItem(get(self, RL_NAME("_subscription_callbacks")).ptr(), channel.ptr(), callback.ptr()) < 0)
                throw nb::python_error();
        }
        record(self, texts, RL_NAME("subscribe"), channel, start, rt::unix_time(), true, Py_None, Py_None);
        rt::root_logger().lazy(rt::INFO, [&] { return "Successfully subscribed to async channel: " + rt::str(channel); });
        co_return nb::none();
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        context = nb::borrow(e.value());
        failure = "Failed to subscribe to async channel: " + cause(e);
    }
    fail_measured(self, texts, RL_NAME("subscribe"), channel, start, failure, Py_None, context);
}

rt::Coro unsubscribe_body(nb::object self, nb::object channel) {
    require_subscriber(self, subscriber_missing);
    try {
        if (nb::object pending = onto_running_loop(self); pending.is_valid()) co_await rt::py_await(std::move(pending));
        co_await rt::py_await(call_method(get(self, RL_NAME("pubsub")), RL_NAME("unsubscribe"), channel));
        call_method(get(self, RL_NAME("_subscribed_channels")), RL_NAME("discard"), channel);
        PyObject *r = PyObject_CallMethodObjArgs(get(self, RL_NAME("_subscription_callbacks")).ptr(), RL_NAME("pop"),
                                                 channel.ptr(), Py_None, nullptr);
        if (!r) throw nb::python_error();
        Py_DECREF(r);
        rt::root_logger().lazy(rt::INFO,
                               [&] { return "Successfully unsubscribed from async channel: " + rt::str(channel); });
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        rt::root_logger().error(with_channel("Failed to unsubscribe from async channel ", channel, ": ", cause(e)));
    }
    co_return nb::none();
}

rt::Coro get_message_body(nb::object self, double seconds) {
    require_subscriber(self, poll_subscriber_missing);
    static PyObject *timeout_channel = RL_NAME("(timeout)");
    double start = rt::unix_time();
    std::string failure;
    nb::object context;
    bool timed_out = false;
    try {
        if (nb::object pending = onto_running_loop(self); pending.is_valid()) co_await rt::py_await(std::move(pending));
        nb::object pubsub = get(self, RL_NAME("pubsub"));
        // The library's read waits up to the time-out itself: a bound around it would
        // cut a half-read reply, or a reconnect, short.
        nb::object read = pubsub.attr("get_message")(nb::arg("ignore_subscribe_messages") = false,
                                                     nb::arg("timeout") = seconds);
        pubsub = nb::object();  // held by self and by the read
        nb::object message = co_await rt::py_await(std::move(read));
        double end = rt::unix_time();
        if (unset(message)) {
            record(self, texts, RL_NAME("get_message"), timeout_channel, start, end, true, Py_None, Py_None);
            co_return nb::none();
        }
        nb::object type = message[RL_NAME("type")];
        if (is_subscription_notice(type)) co_return message;

        Delivery d = read_delivery(message);
        record(self, texts, RL_NAME("get_message"), d.channel, start, end, true, Py_None, d.size);
        if (nb::object callback = channel_callback(self, d.channel); callback.is_valid()) {
            const char *head = "Error in async message callback for channel ";
            if (nb::object pending = call_callback(callback, message, head, d.channel); pending.is_valid()) {
                try {
                    co_await rt::py_await(std::move(pending));
                } catch (nb::python_error &e) {
                    if (!is_ordinary(e)) throw;
                    log_callback_failure(head, d.channel, e);
                }
            }
        }
        co_return make_redis_message(message, type, d.channel, d.data, d.raw);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        if (is_timeout(e)) {
            timed_out = true;
        } else {
            context = nb::borrow(e.value());
            failure = "Failed to get async message: " + cause(e);
        }
    }
    if (timed_out) {
        record(self, texts, RL_NAME("get_message"), timeout_channel, start, rt::unix_time(), true, Py_None, Py_None);
        co_return nb::none();
    }
    fail_measured(self, texts, RL_NAME("get_message"), nb::handle(RL_NAME("(error)")), start, failure, Py_None,
                  context);
}

rt::Coro listen_body(nb::object self, nb::object callback) {
    require_subscriber(self, subscriber_missing);
    static nb::handle end_of_stream = PyExc_StopAsyncIteration;
    std::string failure;
    nb::object context;
    try {
        rt::root_logger().info("Starting to listen for async Redis messages...");
        if (nb::object pending = onto_running_loop(self); pending.is_valid()) co_await rt::py_await(std::move(pending));
        nb::object pubsub = get(self, RL_NAME("pubsub"));
        nb::object stream = call_method(pubsub, RL_NAME("listen"));
        nb::object it = call_method(stream, RL_NAME("__aiter__"));
        pubsub = nb::object();
        stream = nb::object();
        // A callback may swallow the listener's cancel as it completes; the next read
        // would then wait for a message that may never come.
        rt::CancelWatch watch;
        while (true) {
            watch.raise_if_pending();
            nb::object step = call_method(it, RL_NAME("__anext__"));
            nb::object message;
            try {
                message = co_await rt::py_await(std::move(step));
            } catch (nb::python_error &e) {
                if (e.matches(end_of_stream)) break;
                throw;
            }
            nb::object type = message[RL_NAME("type")];
            int is_data = PyObject_RichCompareBool(type.ptr(), RL_NAME("message"), Py_EQ);
            if (is_data < 0) throw nb::python_error();
            if (!is_data) continue;
            nb::str channel = channel_text(message[RL_NAME("channel")]);
            if (nb::object own = channel_callback(self, channel); own.is_valid()) {
                const char *head = "Error in async channel callback for ";
                if (nb::object pending = call_callback(own, message, head, channel); pending.is_valid()) {
                    try {
                        co_await rt::py_await(std::move(pending));
                    } catch (nb::python_error &e) {
                        if (!is_ordinary(e)) throw;
                        log_callback_failure(head, channel, e);
                    }
                }
            }
            if (rt::truthy(callback)) {
                const char *head = "Error in async global callback: ";
                if (nb::object pending = call_callback(callback, message, head, nb::handle()); pending.is_valid()) {
                    try {
                        co_await rt::py_await(std::move(pending));
                    } catch (nb::python_error &e) {
                        if (!is_ordinary(e)) throw;
                        log_callback_failure(head, nb::handle(), e);
                    }
                }
            }
        }
        co_return nb::none();
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        context = nb::borrow(e.value());
        failure = "Error listening for async messages: " + cause(e);
    }
    fail(failure, context);
}

// Logs `text` at error and keeps it for the closing summary.
void collect(std::vector<std::string> &errors, std::string text) {
    rt::root_logger().error(text);
    errors.push_back(std::move(text));
}

// The running loop, or an invalid handle (after the warning) when clean-up must be
// skipped: none runs on this thread, or it is closed.
nb::object usable_loop() {
    nb::object running = running_loop();
    if (!running.is_valid()) {
        rt::root_logger().warning("No running event loop, skipping async Redis cleanup");
        return nb::object();
    }
    if (rt::truthy(call_method(running, RL_NAME("is_closed")))) {
        rt::root_logger().warning("Event loop is closed, skipping async Redis cleanup");
        return nb::object();
    }
    return running;
}

rt::Coro close_body(nb::object self) {
    const rt::Logger &log = rt::root_logger();
    std::vector<std::string> errors;
    try {
        call_method(self, RL_NAME("stop_metrics_reporting"));
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        collect(errors, "Error stopping async Redis metrics reporting: " + cause(e));
    }
    nb::object running = usable_loop();
    AsyncRedisUtils *s = native(self);
    if (!running.is_valid()) {
        set(self, RL_NAME("client"), nb::none());
        set(self, RL_NAME("pubsub"), nb::none());
        if (s) s->resubscribe_due = false;
        co_return nb::none();
    }
    if (nb::object other; on_other_loop(self, s, other)) {
        // Nothing to set up only to close it: the old connections go with their loop,
        // and their subscriptions with them.
        log.debug("Async Redis connections belong to another event loop, releasing them there");
        nb::object pubsub = get(self, RL_NAME("pubsub")), client = get(self, RL_NAME("client"));
        set(self, RL_NAME("pubsub"), nb::none());
        set(self, RL_NAME("client"), nb::none());
        call_method(get(self, RL_NAME("_subscribed_channels")), RL_NAME("clear"));
        call_method(get(self, RL_NAME("_subscription_callbacks")), RL_NAME("clear"));
        s->resubscribe_due = false;
        release_on(std::exchange(s->loop, nb::object()), std::move(pubsub), std::move(client));
    }

    nb::object pubsub = get(self, RL_NAME("pubsub"));
    if (!unset(pubsub)) {
        std::string failure;
        try {
            log.debug("Closing async Redis pubsub...");
            nb::object channels = get(self, RL_NAME("_subscribed_channels"));
            if (rt::truthy(channels)) {
                try {
                    PyObject *all = PySequence_Tuple(channels.ptr());
                    if (!all) throw nb::python_error();
                    nb::object args = nb::steal(all);
                    PyObject *r = PyObject_Call(pubsub.attr("unsubscribe").ptr(), args.ptr(), nullptr);
                    if (!r) throw nb::python_error();
                    co_await rt::py_await(nb::steal(r));
                } catch (nb::python_error &e) {
                    if (!is_ordinary(e)) throw;
                    log.warning("Error unsubscribing from async channels: " + cause(e));
                }
            }
            co_await rt::py_await(call_method(pubsub, RL_NAME("aclose")));
            set(self, RL_NAME("pubsub"), nb::none());
            call_method(get(self, RL_NAME("_subscribed_channels")), RL_NAME("clear"));
            call_method(get(self, RL_NAME("_subscription_callbacks")), RL_NAME("clear"));
            log.debug("Async Redis pubsub closed successfully");
        } catch (nb::python_error &e) {
            if (!is_ordinary(e)) throw;
            failure = "Error closing async Redis pubsub: " + cause(e);
        }
        if (!failure.empty()) {
            collect(errors, std::move(failure));
            set(self, RL_NAME("pubsub"), nb::none());
        }
    }

    nb::object client = get(self, RL_NAME("client"));
    if (!unset(client)) {
        std::string failure;
        try {
            log.debug("Closing async Redis client...");
            co_await rt::py_await(call_method(client, RL_NAME("aclose")));
            set(self, RL_NAME("client"), nb::none());
            log.debug("Async Redis client closed successfully");
        } catch (nb::python_error &e) {
            if (!is_ordinary(e)) throw;
            failure = "Error closing async Redis client: " + cause(e);
        }
        if (!failure.empty()) {
            collect(errors, std::move(failure));
            set(self, RL_NAME("client"), nb::none());
        }
    }

    if (errors.empty()) {
        log.info("Closed async Redis connections successfully");
    } else {
        std::string joined;
        for (const std::string &text : errors) joined += (joined.empty() ? "" : "; ") + text;
        log.error("Errors occurred during async Redis close: " + joined);
    }
    co_return nb::none();
}

}  // namespace

void init(nb::handle self, nb::handle host, nb::handle port, nb::handle password, nb::handle username,
          nb::handle db, nb::handle ssl, nb::handle ssl_verify, nb::handle connection_timeout) {
    init_client(self, "AsyncRedisUtils", host, port, password, username, db, ssl, ssl_verify, connection_timeout);
}

nb::object setup_client(nb::handle self, nb::dict options) {
    return rt::to_python(setup_client_body(nb::borrow(self), options), "AsyncRedisUtils.setup_client");
}

nb::object setup_subscriber(nb::handle self, nb::dict options) {
    return rt::to_python(setup_subscriber_body(nb::borrow(self), options), "AsyncRedisUtils.setup_subscriber");
}

nb::object publish_message(nb::handle self, nb::handle channel, nb::handle message, nb::handle timeout) {
    rt::require_text(channel, "channel");
    wait_seconds_arg(timeout, "timeout");  // accepted; the connection's socket time-out bounds the publish
    return rt::to_python(publish_body(nb::borrow(self), nb::borrow(channel), nb::borrow(message)),
                         "AsyncRedisUtils.publish_message");
}

nb::object subscribe_to_channel(nb::handle self, nb::handle channel, nb::handle callback) {
    rt::require_text(channel, "channel");
    return rt::to_python(subscribe_body(nb::borrow(self), nb::borrow(channel), nb::borrow(callback)),
                         "AsyncRedisUtils.subscribe_to_channel");
}

nb::object unsubscribe_from_channel(nb::handle self, nb::handle channel) {
    rt::require_text(channel, "channel");
    return rt::to_python(unsubscribe_body(nb::borrow(self), nb::borrow(channel)),
                         "AsyncRedisUtils.unsubscribe_from_channel");
}

nb::object get_message(nb::handle self, nb::handle timeout) {
    double seconds = wait_seconds_arg(timeout, "timeout");
    return rt::to_python(get_message_body(nb::borrow(self), seconds), "AsyncRedisUtils.get_message");
}

nb::object listen_for_messages(nb::handle self, nb::handle callback) {
    return rt::to_python(listen_body(nb::borrow(self), nb::borrow(callback)), "AsyncRedisUtils.listen_for_messages");
}

nb::object close(nb::handle self) { return rt::to_python(close_body(nb::borrow(self)), "AsyncRedisUtils.close"); }

}  // namespace taloma::redis_link::async_client
