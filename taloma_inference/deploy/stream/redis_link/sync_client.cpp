/*
 * Implements a blocking Redis publish/subscribe client as free functions over a Python object,
 * whose attributes hold the connection, the pub/sub object, the subscribed channels and the
 * channel callbacks. init must run first, since it creates those attributes; setup_client then
 * connects, and setup_subscriber builds the pub/sub object that subscribing, polling and listening
 * need. Publishing encodes the message and sends it through the client. Messages arrive either one
 * at a time through get_message, which decodes and measures them, or through the loop in
 * listen_for_messages, which only hands them to callbacks.
 */
#include "sync_client.hpp"

#include <functional>

#include "codec.hpp"
#include "metrics.hpp"
#include "transport.hpp"

namespace taloma::redis_link::sync_client {

namespace {

const MetricsTexts &texts = sync_metrics_texts;

const char *const client_missing = "Redis client not initialized. Call setup_client() first";
const char *const subscriber_missing = "Redis subscriber not initialized. Call setup_subscriber() first";

nb::object require_subscriber(nb::handle self) { return redis_link::require_subscriber(self, subscriber_missing); }

void record(nb::handle self, PyObject *operation, nb::handle channel, double start, double end, bool success,
            nb::handle error_msg, nb::handle message_size) {
    redis_link::record(self, texts, operation, channel, start, end, success, error_msg, message_size);
}

[[noreturn]] void fail_measured(nb::handle self, PyObject *operation, nb::handle channel, double start,
                                const std::string &failure, nb::handle message_size, nb::handle context) {
    redis_link::fail_measured(self, texts, operation, channel, start, failure, message_size, context);
}

// Calls a host callback with the library's message; its ordinary failures are logged.
void run_callback(nb::handle callback, nb::handle message, const std::function<std::string(const std::string &)> &line) {
    PyObject *r = PyObject_CallOneArg(callback.ptr(), message.ptr());
    if (r) {
        Py_DECREF(r);
        return;
    }
    // The exception object takes over the pending Python error and clears it. Without that, the
    // next Python call in the receive loop would run with an error still set.
    nb::python_error e;
    if (!is_ordinary(e)) throw e;
    rt::root_logger().error(line(cause(e)));
}

// pubsub.get_message(timeout=seconds).
nb::object poll_library(nb::handle pubsub, double seconds) {
    static PyObject *names = nb::make_tuple("timeout").release().ptr();
    nb::object timeout = nb::float_(seconds);
    PyObject *args[] = {pubsub.ptr(), timeout.ptr()};
    // The count of 1 covers pubsub alone, the method's receiver; the time-out follows it in args
    // and is matched to its keyword through the names tuple.
    PyObject *r = PyObject_VectorcallMethod(RL_NAME("get_message"), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

}  // namespace

void init(nb::handle self, nb::handle host, nb::handle port, nb::handle password, nb::handle username,
          nb::handle db, nb::handle ssl, nb::handle ssl_verify, nb::handle connection_timeout) {
    init_client(self, "RedisUtils", host, port, password, username, db, ssl, ssl_verify, connection_timeout);
}

void setup_client(nb::handle self, nb::dict options) {
    nb::dict config = client_config(self, options, false);

    std::string failure;
    nb::object context;
    try {
        nb::object redis_class = rt::cached_import("redis").attr("Redis");
        PyObject *client = PyObject_Call(redis_class.ptr(), nb::tuple().ptr(), config.ptr());
        if (!client) throw nb::python_error();
        nb::object created = nb::steal(client);
        set(self, RL_NAME("client"), created);
        // Creating the library client does not by itself contact the server. The ping does, so a
        // wrong host or a refused login shows up here rather than at the first publish.
        call_method(created, RL_NAME("ping"));
        rt::root_logger().info("Successfully set up Redis client");
        return;
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        // Keeps its own reference to the Python error, because `e` is gone once the handler ends
        // and fail() needs the cause after that.
        context = nb::borrow(e.value());
        failure = "Failed to initialize Redis client: " + cause(e);
    }
    fail(failure, context);
}

void setup_subscriber(nb::handle self, nb::dict options) {
    // A subscriber needs a client, so one is made from the stored settings when absent. `options`
    // is not passed on: it holds arguments for pubsub(), not for the connection.
    if (unset(get(self, RL_NAME("client")))) setup_client(self, nb::dict());
    std::string failure;
    nb::object context;
    try {
        nb::object pubsub_method = get(self, RL_NAME("client")).attr("pubsub");
        PyObject *pubsub = PyObject_Call(pubsub_method.ptr(), nb::tuple().ptr(), options.ptr());
        if (!pubsub) throw nb::python_error();
        set(self, RL_NAME("pubsub"), nb::steal(pubsub));
        rt::root_logger().info("Successfully set up Redis subscriber");
        return;
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        context = nb::borrow(e.value());
        failure = "Failed to set up Redis subscriber: " + cause(e);
    }
    fail(failure, context);
}

// Sends one message and returns what the library reports, the number of subscribers that received
// it; 0 is still a success. Argument and missing-client errors are raised before the clock starts,
// so they leave no metric.
nb::object publish_message(nb::handle self, nb::handle channel, nb::handle message, nb::handle timeout) {
    rt::require_text(channel, "channel");
    wait_seconds_arg(timeout, "timeout");  // accepted; the connection's socket time-out bounds the publish
    auto [client, body, size] = prepare_publish(self, channel, message, client_missing);
    // Started after the encoding, so the recorded duration covers the library call alone.
    double start = rt::unix_time();
    std::string failure;
    nb::object context;
    try {
        PyObject *r = PyObject_CallMethodObjArgs(client.ptr(), RL_NAME("publish"), channel.ptr(), body.ptr(), nullptr);
        if (!r) throw nb::python_error();
        nb::object receivers = nb::steal(r);
        double end = rt::unix_time();
        record(self, RL_NAME("publish"), channel, start, end, true, Py_None, size);
        rt::root_logger().lazy(rt::DEBUG, [&] {
            return "Successfully published message to channel: " + rt::str(channel) +
                   ", subscribers: " + rt::str(receivers);
        });
        return receivers;
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        context = nb::borrow(e.value());
        failure = "Failed to publish message: " + cause(e);
    }
    fail_measured(self, RL_NAME("publish"), channel, start, failure, size, context);
}

// Subscribes at the library first and updates the local state only once that succeeded, so a
// refused channel is not remembered. Subscribing to a channel twice keeps one set entry, and a new
// callback replaces the earlier one; a call without a callback leaves the earlier one in place.
void subscribe_to_channel(nb::handle self, nb::handle channel, nb::handle callback) {
    rt::require_text(channel, "channel");
    nb::object pubsub = require_subscriber(self);
    if (PyUnicode_GET_LENGTH(channel.ptr()) == 0) throw nb::value_error("Channel must be provided");

    double start = rt::unix_time();
    std::string failure;
    nb::object context;
    try {
        call_method(pubsub, RL_NAME("subscribe"), channel);
        if (PySet_Add(get(self, RL_NAME("_subscribed_channels")).ptr(), channel.ptr()) < 0) throw nb::python_error();
        if (rt::truthy(callback)) {
            if (PyObject_SetItem(get(self, RL_NAME("_subscription_callbacks")).ptr(), channel.ptr(), callback.ptr()) < 0)
                throw nb::python_error();
        }
        record(self, RL_NAME("subscribe"), channel, start, rt::unix_time(), true, Py_None, Py_None);
        rt::root_logger().lazy(rt::INFO, [&] { return "Successfully subscribed to channel: " + rt::str(channel); });
        return;
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        context = nb::borrow(e.value());
        failure = "Failed to subscribe to channel: " + cause(e);
    }
    fail_measured(self, RL_NAME("subscribe"), channel, start, failure, Py_None, context);
}

// Unlike in subscribe_to_channel, an ordinary library failure is logged and not raised, and no
// metric is recorded. A wrong channel kind or a missing subscriber still raises, since both checks
// stand before the try block.
void unsubscribe_from_channel(nb::handle self, nb::handle channel) {
    rt::require_text(channel, "channel");
    nb::object pubsub = require_subscriber(self);
    try {
        call_method(pubsub, RL_NAME("unsubscribe"), channel);
        // When the library call raises, these removals are skipped, so close() still tries to
        // unsubscribe the channel. discard, and pop with a None default, accept a channel that was
        // never subscribed.
        call_method(get(self, RL_NAME("_subscribed_channels")), RL_NAME("discard"), channel);
        PyObject *r = PyObject_CallMethodObjArgs(get(self, RL_NAME("_subscription_callbacks")).ptr(), RL_NAME("pop"),
                                                 channel.ptr(), Py_None, nullptr);
        if (!r) throw nb::python_error();
        Py_DECREF(r);
        rt::root_logger().lazy(rt::INFO, [&] { return "Successfully unsubscribed from channel: " + rt::str(channel); });
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        rt::root_logger().error(with_channel("Failed to unsubscribe from channel ", channel, ": ", cause(e)));
    }
}

// Waits up to `timeout` seconds for one message. The result is None when nothing came, the
// library's own message for a subscription notice, and otherwise a message object built from the
// decoded body.
nb::object get_message(nb::handle self, nb::handle timeout) {
    double seconds = wait_seconds_arg(timeout, "timeout");
    nb::object pubsub = require_subscriber(self);

    double start = rt::unix_time();
    std::string failure;
    nb::object context;
    try {
        nb::object message = poll_library(pubsub, seconds);
        double end = rt::unix_time();
        if (message.is_none() || !rt::truthy(message)) {
            // An empty poll is a normal outcome, so it is recorded as a success under the fixed
            // channel name "(timeout)".
            record(self, RL_NAME("get_message"), nb::handle(RL_NAME("(timeout)")), start, end, true, Py_None, Py_None);
            return nb::none();
        }
        nb::object type = message[RL_NAME("type")];
        // Notices leave before read_delivery: they are neither recorded nor passed to a callback,
        // and their data is a subscription count, which has no length to measure.
        if (is_subscription_notice(type)) return message;

        Delivery d = read_delivery(message);
        record(self, RL_NAME("get_message"), d.channel, start, end, true, Py_None, d.size);
        // The callback gets the library's message, not the decoded one, and runs after the metric
        // is taken, so its running time does not count. If it fails in the ordinary way, the
        // message is still returned to the caller.
        if (nb::object callback = channel_callback(self, d.channel); callback.is_valid()) {
            run_callback(callback, message, [&](const std::string &why) {
                return with_channel("Error in message callback for channel ", d.channel, ": ", why);
            });
        }
        return make_redis_message(message, type, d.channel, d.data, d.raw);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        context = nb::borrow(e.value());
        failure = "Failed to get message: " + cause(e);
    }
    fail_measured(self, RL_NAME("get_message"), nb::handle(RL_NAME("(error)")), start, failure, Py_None, context);
}

// Blocks the caller until the library's iterator ends or raises, giving each data message to its
// channel's callback first and then to the global one. It records no metrics and decodes no
// bodies.
void listen_for_messages(nb::handle self, nb::handle callback) {
    nb::object pubsub = require_subscriber(self);
    std::string failure;
    nb::object context;
    try {
        rt::root_logger().info("Starting to listen for Redis messages...");
        nb::object stream = call_method(pubsub, RL_NAME("listen"));
        PyObject *iter = PyObject_GetIter(stream.ptr());
        if (!iter) throw nb::python_error();
        nb::object it = nb::steal(iter);
        bool global = rt::truthy(callback);
        while (true) {
            PyObject *next = PyIter_Next(it.ptr());
            if (!next) {
                // PyIter_Next gives null both at the end and on failure; only the pending error
                // tells them apart.
                if (PyErr_Occurred()) throw nb::python_error();
                break;
            }
            nb::object message = nb::steal(next);
            nb::object type = message[RL_NAME("type")];
            // The comparison gives 1, 0, or -1 for an error. Types other than "message" are
            // skipped, which covers subscription notices and also pattern messages, whose type is
            // "pmessage".
            int is_data = PyObject_RichCompareBool(type.ptr(), RL_NAME("message"), Py_EQ);
            if (is_data < 0) throw nb::python_error();
            if (!is_data) continue;
            nb::str channel = channel_text(message[RL_NAME("channel")]);
            if (nb::object own = channel_callback(self, channel); own.is_valid()) {
                run_callback(own, message, [&](const std::string &why) {
                    return with_channel("Error in channel callback for ", channel, ": ", why);
                });
            }
            if (global) {
                run_callback(callback, message, [](const std::string &why) { return "Error in global callback: " + why; });
            }
        }
        return;
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        context = nb::borrow(e.value());
        failure = "Error listening for messages: " + cause(e);
    }
    fail(failure, context);
}

// Shuts down in order of dependency: metrics reporting, subscriptions, the pub/sub object, and
// last the client. Ordinary failures of the unsubscribe and close calls become warnings and the
// shutdown goes on, so a dead connection does not keep the attributes from being reset. A second
// call finds both attributes None and skips them.
void close(nb::handle self) {
    const rt::Logger &log = rt::root_logger();
    try {
        call_method(self, RL_NAME("stop_metrics_reporting"));
        nb::object pubsub = get(self, RL_NAME("pubsub"));
        if (!unset(pubsub)) {
            nb::object channels = get(self, RL_NAME("_subscribed_channels"));
            if (rt::truthy(channels)) {
                try {
                    // The copy of the set serves as the positional arguments: channels {"a", "b"}
                    // lead to one unsubscribe call with two arguments.
                    PyObject *all = PySequence_Tuple(channels.ptr());
                    if (!all) throw nb::python_error();
                    nb::object args = nb::steal(all);
                    PyObject *r = PyObject_Call(pubsub.attr("unsubscribe").ptr(), args.ptr(), nullptr);
                    if (!r) throw nb::python_error();
                    Py_DECREF(r);
                } catch (nb::python_error &e) {
                    if (!is_ordinary(e)) throw;
                    log.warning("Error unsubscribing from channels: " + cause(e));
                }
            }
            try {
                call_method(pubsub, RL_NAME("close"));
            } catch (nb::python_error &e) {
                if (!is_ordinary(e)) throw;
                log.warning("Error closing Redis pubsub: " + cause(e));
            }
            set(self, RL_NAME("pubsub"), nb::none());
            call_method(get(self, RL_NAME("_subscribed_channels")), RL_NAME("clear"));
            call_method(get(self, RL_NAME("_subscription_callbacks")), RL_NAME("clear"));
        }
        nb::object client = get(self, RL_NAME("client"));
        if (!unset(client)) {
            try {
                call_method(client, RL_NAME("close"));
            } catch (nb::python_error &e) {
                if (!is_ordinary(e)) throw;
                log.warning("Error closing Redis client: " + cause(e));
            }
            set(self, RL_NAME("client"), nb::none());
        }
        log.info("Closed Redis connections");
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        log.error("Error closing Redis connections: " + cause(e));
        throw;
    }
}

}  // namespace taloma::redis_link::sync_client
