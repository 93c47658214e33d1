/*
 * Gives one deployed service a publishing and a subscribing channel over two clients made on
 * demand, one blocking and one for asyncio. Publish and get calls first run an ensure step, which
 * creates the client, connects it and, for reading, subscribes it, skipping what is already done.
 * Clients, channels and setup_success are Python attributes on self, while the set-up lock and the
 * failure flags sit in the C++ state. refresh and close drop the clients but keep _metrics_config,
 * so the next ensure step builds new ones with the same reporting.
 */
#include "deployment.hpp"

#include <vector>

#include "async_client.hpp"
#include "sync_client.hpp"
#include "transport.hpp"

namespace taloma::redis_link::deployment {

namespace {

// The reference points into the instance, so it is good only while self is alive.
TalomaRedisDeployment &state(nb::handle self) { return *nb::inst_ptr<TalomaRedisDeployment>(self); }

// setup_success follows the latest set-up attempt of each side.
void note_attempt(nb::handle self, bool event_loop, bool failed) {
    // The flags are kept per side so that one side's success can't hide the other's failure: after
    // a failed sync attempt and a good async one, setup_success stays False until a sync attempt
    // succeeds.
    TalomaRedisDeployment &s = state(self);
    (event_loop ? s.async_failed : s.sync_failed) = failed;
    set(self, RL_NAME("setup_success"), (s.sync_failed || s.async_failed) ? Py_False : Py_True);
}

// PySequence_Contains gives -1 when the test itself raised, which must not pass for an answer. A
// dict is searched by its keys.
bool contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The subscribing channel is among the client's subscriptions.
bool subscribed(nb::handle self, nb::handle client) {
    // Both values are read afresh, so when the channel is no longer in the client's
    // _subscribed_channels the next ensure step subscribes again.
    return contains(get(client, RL_NAME("_subscribed_channels")), get(self, RL_NAME("subscribing_channel")));
}

// Calls config.get(key, fallback) through Python, so a stored value comes back as the object it
// is, and the fallback becomes a Python int.
nb::object config_entry(nb::handle config, const char *key, long fallback) {
    PyObject *r = PyObject_CallMethod(config.ptr(), "get", "sl", key, fallback);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// A new client of the wrapper's connection settings, its reporting configured from
// _metrics_config when that says enabled.
nb::object create_client(nb::handle self, bool event_loop) {
    // The settings are read from the attributes at this moment, so a host or port changed on the
    // wrapper takes effect with the next client made.
    nb::handle cls = event_loop ? nb::type<AsyncRedisUtils>() : nb::type<RedisUtils>();
    nb::object client = cls(nb::arg("host") = get(self, RL_NAME("host")), nb::arg("port") = get(self, RL_NAME("port")),
                            nb::arg("password") = get(self, RL_NAME("password")),
                            nb::arg("username") = get(self, RL_NAME("username")),
                            nb::arg("db") = get(self, RL_NAME("db")), nb::arg("ssl") = get(self, RL_NAME("ssl")),
                            nb::arg("ssl_verify") = get(self, RL_NAME("ssl_verify")));
    set(self, event_loop ? RL_NAME("async_redis") : RL_NAME("sync_redis"), client);
    nb::object config = get(self, RL_NAME("_metrics_config"));
    // A config of None, the state before configure_metrics_reporting has run, stops here. So does
    // one without an enabled entry, because the fallback is 0.
    if (!rt::truthy(config) || !rt::truthy(config_entry(config, "enabled", 0))) return client;
    // The client is already stored on self, so a failure here costs only the reports: it is logged
    // and the client is still returned.
    try {
        client.attr("configure_metrics_reporting")(
            nb::arg("rpc_client") = get(self, RL_NAME("session")).attr("rpc"),
            nb::arg("deployment_id") = get(self, RL_NAME("service_id")),
            nb::arg("interval") = config_entry(config, "interval", 60),
            nb::arg("batch_size") = config_entry(config, "batch_size", 1000));
    } catch (nb::python_error &e) {
        // Failures that is_ordinary turns down travel on to the caller; the other handlers in this
        // file follow the same rule.
        if (!is_ordinary(e)) throw;
        rt::root_logger().warning((event_loop ? "Failed to configure async Redis metrics reporting: "
                                              : "Failed to configure sync Redis metrics reporting: ") +
                                  cause(e));
    }
    return client;
}

void log_failure(const char *head, const std::string &why) { rt::root_logger().error(head + why); }

// Nothing left to set up on the event-loop side: the client is connected and, for
// reading, subscribed.
bool async_ready(nb::handle self, bool subscriber) {
    // Looks without creating or awaiting anything, so callers can skip the lock and an extra
    // coroutine once set-up is complete. A missing client and one that isn't connected both count
    // as not ready.
    nb::object client = get(self, RL_NAME("async_redis"));
    if (client.is_none() || unset(get(client, RL_NAME("client")))) return false;
    if (!subscriber) return true;
    return !unset(get(client, RL_NAME("pubsub"))) && subscribed(self, client);
}

// The set-up lock for the running loop.
nb::object setup_lock(nb::handle self) {
    static nb::handle asyncio = rt::cached_import("asyncio");
    TalomaRedisDeployment &s = state(self);
    // get_running_loop raises when no loop is running in this thread, so this works only from code
    // the loop itself is running.
    nb::object loop = asyncio.attr("get_running_loop")();
    // An asyncio lock serves one loop, so a different running loop gets a new lock. Because
    // lock_loop owns a reference, the old loop's address can't be reused, and the identity test
    // can't take a new loop for the old one.
    if (!s.setup_lock.is_valid() || !s.lock_loop.is(loop)) {
        s.setup_lock = asyncio.attr("Lock")();
        s.lock_loop = loop;
    }
    return s.setup_lock;
}

// Takes the event-loop side through create, connect and subscribe. Overlapping calls queue on the
// lock, and each step tests again whether it is still needed: if A and B both call first, A
// connects while B waits, and B then finds the client connected and skips setup_client.
rt::Coro ensure_async_body(nb::object self, bool subscriber) {
    if (async_ready(self, subscriber)) co_return nb::bool_(true);
    nb::object lock = setup_lock(self);
    co_await rt::py_await(call_method(lock, RL_NAME("acquire")));
    // Adopts the lock acquired on the line above, so leaving the coroutine by a return or an
    // exception releases it.
    rt::HeldLock hold(lock, rt::HeldLock::adopt);

    // Read only after the wait, because another call may have created the client in the meantime,
    // or refresh may have dropped it.
    nb::object client = get(self, RL_NAME("async_redis"));
    if (client.is_none()) client = create_client(self, true);
    std::string failure;
    if (unset(get(client, RL_NAME("client")))) {
        try {
            co_await rt::py_await(call_method(client, RL_NAME("setup_client")));
        } catch (nb::python_error &e) {
            if (!is_ordinary(e)) throw;
            failure = cause(e);
        }
        note_attempt(self, true, !failure.empty());
        if (!failure.empty()) {
            log_failure("Failed to set up async Redis client: ", failure);
            co_return nb::bool_(false);
        }
    }
    // Publishing needs the connection alone, so the subscriber is left for the first read.
    if (!subscriber) co_return nb::bool_(true);
    try {
        // Tells real work from a pass that found everything in place; after such a pass
        // setup_success keeps the value it had.
        bool attempted = false;
        if (unset(get(client, RL_NAME("pubsub")))) {
            co_await rt::py_await(call_method(client, RL_NAME("setup_subscriber")));
            attempted = true;
        }
        // A subscription that failed before is made on the subscriber we have.
        if (!subscribed(self, client)) {
            co_await rt::py_await(
                call_method(client, RL_NAME("subscribe_to_channel"), get(self, RL_NAME("subscribing_channel"))));
            attempted = true;
        }
        if (attempted) note_attempt(self, true, false);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        failure = cause(e);
    }
    if (!failure.empty()) {
        note_attempt(self, true, true);
        log_failure("Failed to set up async Redis subscriber: ", failure);
        co_return nb::bool_(false);
    }
    co_return nb::bool_(true);
}

bool ensured(nb::handle result) { return rt::truthy(result); }

// PyUnicode_Concat accepts only str operands and raises TypeError for others. It returns a new
// string, which steal takes over.
nb::object concat(nb::handle text, const char *suffix) {
    PyObject *r = PyUnicode_Concat(text.ptr(), nb::str(suffix).ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Set-up runs as its own awaitable, and only when the client isn't connected yet. A failure of the
// publish itself reaches the awaiting caller, in contrast to async_get_body, which logs ordinary
// failures.
rt::Coro async_publish_body(nb::object self, nb::object message, double seconds) {
    if (!async_ready(self, false)) {
        nb::object ok = co_await rt::py_await(rt::to_python(ensure_async_body(self, false), "TalomaRedisDeployment._ensure_async_client"));
        if (!ensured(ok)) raise_runtime("Failed to set up async Redis client");
    }
    // async_redis is looked up after the set-up, since it is the set-up that stores the client on
    // self.
    nb::object publish = get(self, RL_NAME("async_redis"))
                             .attr("publish_message")(get(self, RL_NAME("publishing_channel")), message,
                                                      nb::arg("timeout") = seconds);
    nb::object receivers = co_await rt::py_await(std::move(publish));
    co_return receivers;
}

// Ordinary failures in set-up, reading or parsing end as a log line and None. The blocking
// get_message differs: there a failure of the read or the parse reaches the caller.
rt::Coro async_get_body(nb::object self, double seconds) {
    std::string failure;
    bool runtime = false;
    try {
        if (!async_ready(self, true)) {
            nb::object ok = co_await rt::py_await(
                rt::to_python(ensure_async_body(self, true), "TalomaRedisDeployment._ensure_async_subscriber"));
            if (!ensured(ok)) {
                rt::root_logger().warning("Async Redis subscriber setup unsuccessful, returning None for get request");
                co_return nb::none();
            }
        }
        nb::object result = co_await rt::py_await(
            call_method(get(self, RL_NAME("async_redis")), RL_NAME("get_message"), nb::float_(seconds)));
        // Goes through the attribute, so a subclass or an instance that replaces _parse_message
        // has its version used.
        co_return call_method(self, RL_NAME("_parse_message"), result);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        // matches accepts subclasses of RuntimeError too. The flag only picks the log text; the
        // result is None either way.
        runtime = e.matches(PyExc_RuntimeError);
        failure = cause(e);
    }
    log_failure(runtime ? "Runtime error in async_get_message: " : "Unexpected error in async_get_message: ", failure);
    co_return nb::none();
}

// One guarded step of close: `text` (the failure's) is logged and collected.
void collect(std::vector<std::string> &errors, std::string text) {
    // Logged first, because the move below gives the text away.
    rt::root_logger().error(text);
    errors.push_back(std::move(text));
}

// Closes each side under its own guard, so an ordinary failure on the blocking side doesn't keep
// the event-loop side from being closed. With no clients at all it just logs success, so a
// repeated call does no harm to later use.
rt::Coro close_body(nb::object self) {
    const rt::Logger &log = rt::root_logger();
    std::vector<std::string> errors;
    // The reference lives only as long as this if statement, so it is gone before the coroutine
    // suspends further down.
    if (nb::object sync = get(self, RL_NAME("sync_redis")); !sync.is_none()) {
        try {
            log.debug("Closing sync Redis connections...");
            call_method(sync, RL_NAME("close"));
            set(self, RL_NAME("sync_redis"), nb::none());
            log.debug("Sync Redis connections closed successfully");
        } catch (nb::python_error &e) {
            // A client whose close failed is dropped as well, so the next ensure step starts from
            // a new one instead of reusing it.
            if (!is_ordinary(e)) throw;
            collect(errors, "Error closing sync Redis connections: " + cause(e));
            set(self, RL_NAME("sync_redis"), nb::none());
        }
    }
    // The client is read again rather than kept: a frame's own reference is hidden from the collector.
    if (!get(self, RL_NAME("async_redis")).is_none()) {
        std::string failure;
        try {
            log.debug("Closing async Redis connections...");
            co_await rt::py_await(call_method(get(self, RL_NAME("async_redis")), RL_NAME("close")));
            set(self, RL_NAME("async_redis"), nb::none());
            log.debug("Async Redis connections closed successfully");
        } catch (nb::python_error &e) {
            if (!is_ordinary(e)) throw;
            failure = "Error closing async Redis connections: " + cause(e);
        }
        // Here too the attribute is reset after a failure, once the text has been logged and
        // collected.
        if (!failure.empty()) {
            collect(errors, std::move(failure));
            set(self, RL_NAME("async_redis"), nb::none());
        }
    }
    // Failures are summed up in the log and not raised, so the awaiting caller gets None in both
    // cases. Two texts A and B come out as "A; B".
    if (errors.empty()) {
        log.info("Closed Redis connections successfully");
    } else {
        std::string joined;
        for (const std::string &text : errors) joined += (joined.empty() ? "" : "; ") + text;
        log.error("Errors occurred during Redis close: " + joined);
    }
    co_return nb::none();
}

// The records of one side's client, for the views; a failure leaves the list empty.
void read_side(nb::handle self, nb::dict &snapshot, PyObject *field, const char *key, const char *warning) {
    // A side that was never used, or was closed, has no client, and the empty list placed by
    // get_all_metrics stands.
    nb::object client = get(self, field);
    if (client.is_none()) return;
    try {
        snapshot[key] = call_method(client, RL_NAME("get_metrics"));
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        rt::root_logger().warning(warning + cause(e));
    }
}

// Counts one side's records and averages the latency of the successful ones only. Two successes of
// 10 and 20 ms and a failure of 90 ms give a total of 3, 2 successes, 1 error and an average of
// 15.0.
nb::dict side_summary(nb::handle records) {
    long long total = 0, successes = 0, errors = 0;
    nb::object latency_sum = nb::int_(0);
    Py_ssize_t latencies = 0;
    nb::object it = nb::steal(PyObject_GetIter(records.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject *next = PyIter_Next(it.ptr())) {
        nb::object record = nb::steal(next);
        ++total;
        // get yields None for a record without a success entry, so such a record counts as an
        // error.
        PyObject *success = PyObject_CallMethodOneArg(record.ptr(), RL_NAME("get"), RL_NAME("success"));
        if (!success) throw nb::python_error();
        if (!rt::truthy(nb::steal(success))) {
            ++errors;
            continue;
        }
        ++successes;
        // A success without a duration is counted as a success but left out of the average, which
        // is why latencies is counted apart from successes.
        if (!contains(record, RL_NAME("duration_ms"))) continue;
        PyObject *sum = PyNumber_Add(latency_sum.ptr(), nb::object(record[RL_NAME("duration_ms")]).ptr());
        if (!sum) throw nb::python_error();
        latency_sum = nb::steal(sum);
        ++latencies;
    }
    // PyIter_Next returns null both at the end and on failure; only a pending error tells them
    // apart.
    if (PyErr_Occurred()) throw nb::python_error();
    nb::dict side;
    side["total_operations"] = nb::int_(total);
    side["success_count"] = nb::int_(successes);
    side["error_count"] = nb::int_(errors);
    // Avoids a division by zero when no success carried a duration.
    if (latencies == 0) {
        side["avg_latency"] = 0.0;
    } else {
        PyObject *avg = PyNumber_TrueDivide(latency_sum.ptr(), nb::int_(latencies).ptr());
        if (!avg) throw nb::python_error();
        side["avg_latency"] = nb::steal(avg);
    }
    return side;
}

}  // namespace

// Stores the settings as attributes and works out the channel pair from the role. It opens no
// connection: both clients start as None and are made by the ensure steps.
void init(nb::handle self, nb::handle session, nb::handle service_id, nb::handle type, nb::handle host,
          nb::handle port, nb::handle password, nb::handle username, nb::handle db, nb::handle ssl,
          nb::handle ssl_verify, nb::handle enable_metrics, nb::handle metrics_interval) {
    // These checks run before the first attribute is set. Whether type names a known role is
    // tested further down, when attributes are already in place.
    rt::require_text(service_id, "service_id");
    rt::require_text(type, "type");
    check_connection_settings(host, port, password, username, db);
    require_interval(metrics_interval, "metrics_interval");

    set(self, RL_NAME("session"), session);
    set(self, RL_NAME("rpc"), session.attr("rpc"));
    set(self, RL_NAME("service_id"), service_id);
    set(self, RL_NAME("type"), type);
    store_connection_settings(self, host, port, password, username, db, ssl, ssl_verify);
    set(self, RL_NAME("setup_success"), Py_True);
    nb::object requests = concat(service_id, "_requests");
    nb::object results = concat(service_id, "_results");
    set(self, RL_NAME("request_channel"), requests);
    set(self, RL_NAME("result_channel"), results);
    // Set to None up front so that the attributes exist even if the role test below raises.
    for (PyObject *field : {RL_NAME("publishing_channel"), RL_NAME("subscribing_channel"), RL_NAME("sync_redis"),
                            RL_NAME("async_redis"), RL_NAME("_metrics_config")})
        set(self, field, nb::none());
    std::string role = rt::str(type);
    if (role != "client" && role != "server") throw nb::value_error("Invalid type: must be 'client' or 'server'");
    // The two roles mirror each other, so what one publishes the other reads. For service_id "abc"
    // the client publishes on abc_requests and reads abc_results, and the server does the reverse.
    bool client_role = role == "client";
    set(self, RL_NAME("publishing_channel"), client_role ? requests : results);
    set(self, RL_NAME("subscribing_channel"), client_role ? results : requests);
    rt::root_logger().lazy(rt::INFO, [&] {
        return "Initialized TalomaRedisDeployment: deployment_id=" + rt::str(service_id) + ", type=" + role +
               ", host=" + rt::str(host) + ":" + rt::str(port);
    });
    // No client exists yet, so this only leaves the settings in _metrics_config, from where
    // create_client applies them.
    if (rt::truthy(enable_metrics))
        self.attr("configure_metrics_reporting")(nb::arg("interval") = metrics_interval);
}

// Makes no attempt itself: it is True straight after init and afterwards follows note_attempt.
bool check_setup_success(nb::handle self) { return rt::truthy(get(self, RL_NAME("setup_success"))); }

nb::dict get_all_metrics(nb::handle self) {
    nb::dict info;
    for (const char *key : {"type", "setup_success", "publishing_channel", "subscribing_channel"})
        info[key] = self.attr(key);
    nb::dict snapshot;
    // The empty lists go in first, so both keys are present even when a side has no client or
    // fails to give its records.
    snapshot["sync_metrics"] = nb::list();
    snapshot["async_metrics"] = nb::list();
    snapshot["deployment_info"] = info;
    read_side(self, snapshot, RL_NAME("sync_redis"), "sync_metrics", "Error getting sync Redis metrics: ");
    read_side(self, snapshot, RL_NAME("async_redis"), "async_metrics", "Error getting async Redis metrics: ");
    return snapshot;
}

// Works on a single snapshot, so the summaries and the deployment details come from the same
// reading.
nb::dict get_metrics_summary(nb::handle self) {
    nb::dict snapshot = get_all_metrics(self);
    nb::dict summary;
    summary["sync_summary"] = side_summary(snapshot["sync_metrics"]);
    summary["async_summary"] = side_summary(snapshot["async_metrics"]);
    summary["deployment_info"] = snapshot["deployment_info"];
    return summary;
}

// Drops both clients so that the next ensure step connects anew. Being a plain function it can't
// await the event-loop client's close, so on that side it stops only the reporter.
void refresh(nb::handle self) {
    const rt::Logger &log = rt::root_logger();
    log.info("Refreshing Redis connections");
    // The attribute is reset after an ordinary close failure too, or the next use would get the
    // old client back.
    if (nb::object sync = get(self, RL_NAME("sync_redis")); !sync.is_none()) {
        try {
            call_method(sync, RL_NAME("close"));
        } catch (nb::python_error &e) {
            if (!is_ordinary(e)) throw;
            log.warning("Error closing sync Redis during refresh: " + cause(e));
        }
        set(self, RL_NAME("sync_redis"), nb::none());
    }
    if (nb::object client = get(self, RL_NAME("async_redis")); !client.is_none()) {
        try {
            log.warning("Async Redis connections will be recreated on next use");
            // Its connections belong to the loop; its reporter would outlive it.
            call_method(client, RL_NAME("stop_metrics_reporting"));
        } catch (nb::python_error &e) {
            if (!is_ordinary(e)) throw;
            log.warning("Error during async Redis refresh: " + cause(e));
        }
        set(self, RL_NAME("async_redis"), nb::none());
    }
    log.info("Redis connections will be refreshed on next use");
}

// Creates the blocking client if needed and connects it. After a failed connect the client stays
// in sync_redis, so the next call retries setup_client on the same object.
bool ensure_sync_client(nb::handle self) {
    nb::object client = get(self, RL_NAME("sync_redis"));
    if (client.is_none()) client = create_client(self, false);
    if (!unset(get(client, RL_NAME("client")))) return true;
    try {
        call_method(client, RL_NAME("setup_client"));
        note_attempt(self, false, false);
        return true;
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        note_attempt(self, false, true);
        log_failure("Failed to set up sync Redis client: ", cause(e));
        return false;
    }
}

// Connects first, then creates the subscriber and subscribes, doing only the steps still missing.
// If the subscriber was made but the subscription failed, the next call goes straight to the
// subscription.
bool ensure_sync_subscriber(nb::handle self) {
    if (!ensure_sync_client(self)) return false;
    nb::object client = get(self, RL_NAME("sync_redis"));
    try {
        bool attempted = false;
        if (unset(get(client, RL_NAME("pubsub")))) {
            call_method(client, RL_NAME("setup_subscriber"));
            attempted = true;
        }
        // A subscription that failed before is made on the subscriber we have.
        if (!subscribed(self, client)) {
            call_method(client, RL_NAME("subscribe_to_channel"), get(self, RL_NAME("subscribing_channel")));
            attempted = true;
        }
        // Noted only when a step ran, so a call that found everything ready leaves setup_success
        // alone.
        if (attempted) note_attempt(self, false, false);
        return true;
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        note_attempt(self, false, true);
        log_failure("Failed to set up sync Redis subscriber: ", cause(e));
        return false;
    }
}

// The coroutine is given its own reference to self, because it may run long after this call has
// returned.
nb::object ensure_async_client(nb::handle self) {
    return rt::to_python(ensure_async_body(nb::borrow(self), false), "TalomaRedisDeployment._ensure_async_client");
}

nb::object ensure_async_subscriber(nb::handle self) {
    return rt::to_python(ensure_async_body(nb::borrow(self), true), "TalomaRedisDeployment._ensure_async_subscriber");
}

// Hands the same object back after the check, without a copy. Both get paths reach it by its
// Python name.
nb::object parse_message(nb::handle, nb::handle result) {
    rt::optional_map(result, "result");
    return nb::borrow(result);
}

// The arguments are checked before set-up, so a bad message or timeout raises without creating a
// client.
nb::object publish_message(nb::handle self, nb::handle message, nb::handle timeout) {
    rt::require_map(message, "message");
    double seconds = wait_seconds_arg(timeout, "timeout");
    if (!ensure_sync_client(self)) raise_runtime("Failed to set up Redis client");
    nb::object client = get(self, RL_NAME("sync_redis"));
    return client.attr("publish_message")(get(self, RL_NAME("publishing_channel")), message,
                                          nb::arg("timeout") = seconds);
}

// A failed set-up gives a warning and None, where publish_message raises for the same condition.
nb::object get_message(nb::handle self, nb::handle timeout) {
    double seconds = wait_seconds_arg(timeout, "timeout");
    if (!ensure_sync_subscriber(self)) {
        rt::root_logger().warning("Redis subscriber setup unsuccessful, returning None for get request");
        return nb::none();
    }
    nb::object client = get(self, RL_NAME("sync_redis"));
    nb::object result = call_method(client, RL_NAME("get_message"), nb::float_(seconds));
    return call_method(self, RL_NAME("_parse_message"), result);
}

// The checks run in this plain function, so a bad argument raises at the call and not at the
// await. The body gets owned references, since the caller's handles may be gone by the time it
// runs.
nb::object async_publish_message(nb::handle self, nb::handle message, nb::handle timeout) {
    rt::require_map(message, "message");
    double seconds = wait_seconds_arg(timeout, "timeout");
    return rt::to_python(async_publish_body(nb::borrow(self), nb::borrow(message), seconds),
                         "TalomaRedisDeployment.async_publish_message");
}

// As with publishing, the timeout is checked at the call; the set-up and the read wait until the
// result is awaited.
nb::object async_get_message(nb::handle self, nb::handle timeout) {
    double seconds = wait_seconds_arg(timeout, "timeout");
    return rt::to_python(async_get_body(nb::borrow(self), seconds), "TalomaRedisDeployment.async_get_message");
}

// Applies the settings to the clients that exist and keeps them for those made later. Bad
// arguments raise, while an ordinary failure in applying them is only logged.
void configure_metrics_reporting(nb::handle self, nb::handle interval, nb::handle batch_size) {
    require_interval(interval, "interval");
    rt::require_int(batch_size, "batch_size");
    const rt::Logger &log = rt::root_logger();
    nb::object service_id = get(self, RL_NAME("service_id"));
    try {
        bool any = false;
        for (bool event_loop : {false, true}) {
            nb::object client = get(self, event_loop ? RL_NAME("async_redis") : RL_NAME("sync_redis"));
            if (client.is_none()) continue;
            any = true;
            client.attr("configure_metrics_reporting")(
                nb::arg("rpc_client") = get(self, RL_NAME("session")).attr("rpc"), nb::arg("deployment_id") = service_id,
                nb::arg("interval") = interval, nb::arg("batch_size") = batch_size);
            log.info((event_loop ? "Configured async Redis metrics reporting for deployment "
                                 : "Configured sync Redis metrics reporting for deployment ") +
                     rt::str(service_id));
        }
        if (!any)
            log.info("Metrics reporting will be configured when Redis connections are established for deployment " +
                     rt::str(service_id));
        // Reached only when the loop above went through; a failure there skips this and leaves the
        // earlier _metrics_config in force.
        nb::dict config;
        config["interval"] = interval;
        config["batch_size"] = batch_size;
        config["enabled"] = true;
        set(self, RL_NAME("_metrics_config"), config);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        log.error("Error configuring Redis metrics reporting for deployment " + rt::str(service_id) + ": " + cause(e));
    }
}

// Nothing is closed until the returned awaitable is awaited.
nb::object close(nb::handle self) {
    return rt::to_python(close_body(nb::borrow(self)), "TalomaRedisDeployment.close");
}

}  // namespace taloma::redis_link::deployment
