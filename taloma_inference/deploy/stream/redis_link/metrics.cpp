/*
 * Keeps a bounded ring of records of Redis operations and sends per-channel totals to a backend
 * from a background thread. record_metric appends under _metrics_lock. The reporter thread runs
 * reporter_step, which takes the records out with get_metrics, totals them by channel and posts
 * the result, calling these stages by their Python names. _metrics_reporting_config and
 * _metrics_stop_event steer the thread, and init_metrics_state must have set them before the rest
 * is used. Both kinds of client share this code and differ in the MetricsTexts passed in.
 */
#include "metrics.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace taloma::redis_link {

// The values are given by position, so their order has to follow the fields of MetricsTexts. The
// closing false keeps get_message polls out of subscribeCount.
const MetricsTexts sync_metrics_texts = {
    "sync",
    "Redis ",
    "redis-metrics-reporter-",
    "Started background Redis metrics reporting thread",
    "Redis metrics reporter thread started",
    "Redis metrics reporter thread stopped",
    "Error in Redis metrics reporter thread: ",
    "No new Redis metrics to report",
    " Redis metrics to backend API",
    "Failed to send Redis metrics to backend API",
    "No channel-level metrics to report",
    "Error collecting and sending Redis metrics: ",
    "Stopping Redis metrics reporting thread...",
    "Redis metrics reporting thread did not stop gracefully",
    "Redis metrics reporting thread stopped",
    "No RPC client configured for Redis metrics reporting",
    "Successfully sent Redis metrics to backend API",
    "Backend API rejected Redis metrics: ",
    "Error sending Redis metrics to API: ",
    false,
};

// Polls of the event-loop client count as subscriptions in its reports.
const MetricsTexts async_metrics_texts = {
    "async",
    "Async Redis ",
    "async-redis-metrics-reporter-",
    "Started background async Redis metrics reporting thread",
    "Async Redis metrics reporter thread started",
    "Async Redis metrics reporter thread stopped",
    "Error in async Redis metrics reporter thread: ",
    "No new async Redis metrics to report",
    " async Redis metrics to backend API",
    "Failed to send async Redis metrics to backend API",
    "No async channel-level metrics to report",
    "Error collecting and sending async Redis metrics: ",
    "Stopping async Redis metrics reporting thread...",
    "Async Redis metrics reporting thread did not stop gracefully",
    "Async Redis metrics reporting thread stopped",
    "No RPC client configured for async Redis metrics reporting",
    "Successfully sent async Redis metrics to backend API",
    "Backend API rejected async Redis metrics: ",
    "Error sending async Redis metrics to API: ",
    true,
};

namespace {

// The most records a client holds between reads; beyond that the oldest go first.
constexpr std::size_t ring_capacity = 10000;
// Bounds the wait for a stopping reporter, both in stop_metrics_reporting and when reporting is
// configured again.
constexpr double stop_join_seconds = 5.0;
// How long a reporter that has no configuration, or a disabled one, pauses before it looks again.
constexpr double disabled_poll_seconds = 10.0;
// The pause after a step that failed, used in place of the report interval.
constexpr double failure_backoff_seconds = 30.0;

nb::handle threading() {
    static nb::handle mod = rt::cached_import("threading");
    return mod;
}

// _metrics_thread is None until the first start, so None counts as not alive.
bool thread_alive(nb::handle thread) {
    return !thread.is_none() && rt::truthy(call_method(thread, RL_NAME("is_alive")));
}

// Event.wait(seconds): releases the GIL while it waits; true when the event was set.
bool wait_event(nb::handle event, double seconds) {
    return rt::truthy(call_method(event, RL_NAME("wait"), nb::float_(seconds)));
}

// Where a reporter is between its steps.
struct ReporterState {
    bool started = false;     // the start line is logged
    bool report_due = false;  // the pause before this step was the report interval
};

// One step of a reporter: the report that is due, then the pause before the next step;
// nothing once the stop event is set.
std::optional<double> reporter_step(nb::handle self, const MetricsTexts &t, ReporterState &state);

// Identical objects count as equal without a call to their comparison method; a comparison that
// raises is passed on as an exception.
bool equals(nb::handle a, PyObject *b) {
    int r = PyObject_RichCompareBool(a.ptr(), b, Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Takes ownership of the new reference a PyNumber call returns, and turns its null result into the
// pending exception.
nb::object number_op(PyObject *r) {
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Compares through Python, so ints and floats can be mixed and large ints keep their full value.
bool less(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool is_nonempty_text(nb::handle v) { return PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) > 0; }

}  // namespace

void MetricRing::append(MetricRecord record) {
    // Makes room before adding, so the size never passes the capacity: with 10000 records held,
    // the oldest leaves and the new one takes the last place.
    if (records_.size() >= ring_capacity) records_.pop_front();
    records_.push_back(std::move(record));
}

// The two times in a record are plain doubles, so only its object members are visited. Py_VISIT
// returns from this method as soon as visit gives a nonzero result.
int MetricRing::traverse(visitproc visit, void *arg) const {
    for (const MetricRecord &r : records_) {
        for (const nb::object *o : {&r.operation, &r.channel, &r.success, &r.error_msg, &r.message_key,
                                    &r.message_size, &r.redis_host})
            Py_VISIT(o->ptr());
    }
    return 0;
}

// Visits the same members that clear releases. A Python object added to ClientBase needs a line in
// both, or the collector can't break a cycle that runs through it.
int ClientBase::traverse(visitproc visit, void *arg) const {
    Py_VISIT(host_seen.ptr());
    Py_VISIT(port_seen.ptr());
    Py_VISIT(redis_host.ptr());
    Py_VISIT(loop.ptr());
    Py_VISIT(client_options.ptr());
    Py_VISIT(subscriber_options.ptr());
    return ring.traverse(visit, arg);
}

void ClientBase::clear() {
    // Taken out first: releasing a record may run code that reads the ring.
    std::deque<MetricRecord> gone = ring.take();
    host_seen.reset();
    port_seen.reset();
    redis_host.reset();
    loop.reset();
    client_options.reset();
    subscriber_options.reset();
}

namespace {

// Reads either client type as ClientBase, so that base must lie at the start of both. The type
// test comes first because inst_ptr does not check what it is given.
ClientBase &client_state(nb::handle self) {
    if (!PyObject_TypeCheck(self.ptr(), (PyTypeObject *) nb::type<RedisUtils>().ptr()) &&
        !PyObject_TypeCheck(self.ptr(), (PyTypeObject *) nb::type<AsyncRedisUtils>().ptr()))
        throw nb::type_error("a Redis client is required");
    return *nb::inst_ptr<ClientBase>(self);
}

int client_traverse(PyObject *self, visitproc visit, void *arg) {
    // An instance of a heap type owns a reference to its type, which the collector has to know
    // about.
    Py_VISIT(Py_TYPE(self));
    if (PyObject **dict = _PyObject_GetDictPtr(self)) Py_VISIT(*dict);
    // Before the C++ object is constructed there is only raw storage, so the members must not be
    // touched.
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<ClientBase>(self)->traverse(visit, arg);
}

// Drops the attribute dictionary as well as the C++ members, since a cycle may run through either.
int client_clear(PyObject *self) {
    if (PyObject **dict = _PyObject_GetDictPtr(self)) Py_CLEAR(*dict);
    if (nb::inst_ready(self)) nb::inst_ptr<ClientBase>(self)->clear();
    return 0;
}

// Builds the host:port text once and reuses it, for example "localhost:6379". The result is
// borrowed from the cache, so a caller that keeps it must take its own reference.
nb::handle redis_host(ClientBase &c, nb::handle self) {
    nb::object host = get(self, RL_NAME("host"));
    nb::object port = get(self, RL_NAME("port"));
    // Compares by identity, which is cheap. The cache owns host_seen and port_seen, so their
    // addresses can't pass to new objects and match by accident.
    if (!c.redis_host.is_valid() || !host.is(c.host_seen) || !port.is(c.port_seen)) {
        PyObject *text = PyUnicode_FromFormat("%S:%S", host.ptr(), port.ptr());
        if (!text) throw nb::python_error();
        c.redis_host = nb::steal(text);
        c.host_seen = host;
        c.port_seen = port;
    }
    return c.redis_host;
}

nb::dict record_map(const MetricRecord &r, const MetricsTexts &t) {
    nb::dict record;
    // The timestamp is the end of the operation; its start lies duration_ms earlier.
    record["timestamp"] = nb::float_(r.end_time);
    record["operation"] = r.operation;
    record["channel"] = r.channel;
    record["duration_ms"] = nb::float_(r.duration_ms);
    record["success"] = r.success;
    record["error_msg"] = r.error_msg;
    record["message_key"] = r.message_key;
    record["message_size"] = r.message_size;
    record["redis_host"] = r.redis_host;
    record["type"] = rt::literal_str(t.record_type);
    return record;
}

}  // namespace

// Adds garbage collector support to a client type. The zero entry ends the list and must stay
// last.
PyType_Slot client_slots[] = {{Py_tp_traverse, (void *) client_traverse},
                              {Py_tp_clear, (void *) client_clear},
                              {0, nullptr}};

// Sets the attributes the other functions here read. A configuration of None makes a reporter
// idle, and a thread of None means none was started.
void init_metrics_state(nb::handle self) {
    set(self, RL_NAME("_metrics_lock"), threading().attr("Lock")());
    set(self, RL_NAME("_metrics_reporting_config"), nb::none());
    set(self, RL_NAME("_metrics_thread"), nb::none());
    set(self, RL_NAME("_metrics_stop_event"), threading().attr("Event")());
}

void record_metric(nb::handle self, const MetricsTexts &t, nb::handle operation, nb::handle channel,
                   double start_time, double end_time, nb::handle success, nb::handle error_msg,
                   nb::handle message_key, nb::handle message_size) {
    ClientBase &c = client_state(self);
    // The times are in seconds: a start of 10.0 and an end of 10.25 give 250 ms.
    double duration_ms = (end_time - start_time) * 1000.0;
    MetricRecord record{end_time,
                        duration_ms,
                        nb::borrow(operation),
                        nb::borrow(channel),
                        nb::borrow(success),
                        nb::borrow(error_msg),
                        nb::borrow(message_key),
                        nb::borrow(message_size),
                        nb::borrow(redis_host(c, self))};
    {
        // The record is complete before the lock is taken, so other threads wait only for the
        // append.
        rt::HeldLock hold(get(self, RL_NAME("_metrics_lock")));
        c.ring.append(std::move(record));
    }
    const rt::Logger &log = rt::root_logger();
    // The record is already stored by now; this skips just the work of building a line that would
    // not be logged.
    if (!log.enabled(rt::INFO)) return;
    // With the sync texts a line reads "Redis PUBLISH SUCCESS: channel=jobs, duration=250.00ms,
    // key=None, size=42".
    std::string line = t.log_prefix;
    nb::object upper = call_method(operation, RL_NAME("upper"));
    line += rt::str(upper);
    line += rt::truthy(success) ? " SUCCESS: channel=" : " FAILED: channel=";
    line += rt::str(channel);
    line += ", duration=" + fixed2(duration_ms) + "ms, key=";
    // An empty key is shown as None, and below a size of 0 is shown as Unknown, just like missing
    // values.
    line += (message_key.is_none() || !rt::truthy(message_key)) ? std::string("None") : rt::str(message_key);
    line += ", size=";
    line += (message_size.is_none() || !rt::truthy(message_size)) ? std::string("Unknown") : rt::str(message_size);
    if (is_nonempty_text(error_msg)) line += ", error=" + rt::str(error_msg);
    log.info(line);
}

// Returns the records as new dicts, oldest first, and empties the ring if asked to.
nb::list get_metrics(nb::handle self, const MetricsTexts &t, bool clear_after_read) {
    ClientBase &c = client_state(self);
    std::deque<MetricRecord> taken;
    nb::list out;
    {
        rt::HeldLock hold(get(self, RL_NAME("_metrics_lock")));
        for (const MetricRecord &r : c.ring.records()) out.append(record_map(r, t));
        // Copying and taking happen under one hold of the lock, so a record added meanwhile is
        // neither lost nor returned twice.
        if (clear_after_read) taken = c.ring.take();
    }
    return out;  // `taken` is released here, outside the lock
}

// Builds a new deque from copies, so changes made to it don't reach the ring.
nb::object metrics_log_view(nb::handle self, const MetricsTexts &t) {
    static nb::handle deque = rt::cached_import("collections").attr("deque").inc_ref();
    return deque(get_metrics(self, t, false), nb::arg("maxlen") = ring_capacity);
}

// Stores the settings and makes sure a reporter runs. A live reporter that wasn't told to stop is
// kept, so repeated calls don't add threads.
void configure_metrics_reporting(nb::handle self, const MetricsTexts &t, nb::handle rpc_client,
                                 nb::handle deployment_id, nb::handle interval, nb::handle batch_size) {
    rt::optional_text(deployment_id, "deployment_id");
    require_interval(interval, "interval");
    rt::require_int(batch_size, "batch_size");

    // A new map replaces the old one as a whole, so a reporter reading it sees either all old or
    // all new settings.
    nb::dict config;
    config["rpc_client"] = rpc_client;
    config["deployment_id"] = deployment_id;
    config["interval"] = interval;
    config["batch_size"] = batch_size;
    config["enabled"] = true;
    set(self, RL_NAME("_metrics_reporting_config"), config);

    nb::object thread = get(self, RL_NAME("_metrics_thread"));
    nb::object event = get(self, RL_NAME("_metrics_stop_event"));
    if (thread_alive(thread)) {
        // A running reporter picks the new map up by itself.
        if (!rt::truthy(call_method(event, RL_NAME("is_set")))) return;
        // It is on its way out after a stop: wait for it within the stop bound rather
        // than leave reporting off, then start afresh.
        thread.attr("join")(stop_join_seconds);
        if (thread_alive(thread)) {
            rt::root_logger().warning(t.join_timed_out);
            return;
        }
    }
    // Must come before the start: with the event still set from an earlier stop, the new reporter
    // would end at its first step.
    call_method(event, RL_NAME("clear"));
    // The object's address goes into the name, which sets the threads of different live clients
    // apart.
    std::string name = t.thread_prefix + rt::str(nb::int_(reinterpret_cast<std::uintptr_t>(self.ptr())));
    // Holds the client weakly: one the host drops without a stop is freed, and its
    // reporter ends at its next step (or at exit).
    auto state = std::make_shared<ReporterState>();
    // The pointer is used long after this call returns, so t must live as long as the thread, as
    // the two constants above do.
    const MetricsTexts *texts = &t;
    rt::PyThread created = rt::PyThread::start_loop(
        name, true, self, event, stop_join_seconds,
        [state, texts](nb::handle owner) { return reporter_step(owner, *texts, *state); });
    set(self, RL_NAME("_metrics_thread"), created.py());
    rt::root_logger().info(t.thread_started);
}

namespace {

// Returns the seconds to pause, or nothing to end the loop. The first step sends no report: with
// an interval of 60 it returns 60, and the step after that pause sends and returns 60 again.
std::optional<double> reporter_step(nb::handle self, const MetricsTexts &t, ReporterState &state) {
    const rt::Logger &log = rt::root_logger();
    if (!state.started) {
        state.started = true;
        log.info(t.thread_begins);
    }
    // Tested before the report, so a stop that arrives during a pause ends the reporter without a
    // last report, and the records stay in the ring.
    if (rt::truthy(call_method(get(self, RL_NAME("_metrics_stop_event")), RL_NAME("is_set")))) {
        log.info(t.thread_ends);
        return std::nullopt;
    }
    try {
        if (state.report_due) {
            // Cleared before the call, so that a failure or a disabled configuration doesn't leave
            // a report marked as due.
            state.report_due = false;
            call_method(self, RL_NAME("_collect_and_send_metrics"));
        }
        // Read anew at each step, which is how a running reporter learns of changed settings.
        nb::object config = get(self, RL_NAME("_metrics_reporting_config"));
        if (!rt::truthy(config) || !rt::truthy(get_or(config, RL_NAME("enabled"), Py_False)))
            return disabled_poll_seconds;
        static nb::handle default_interval = nb::int_(60).release();
        state.report_due = true;
        return nb::cast<double>(get_or(config, RL_NAME("interval"), default_interval));
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        // The flag may already be set when reading the interval fails. With it cleared, the next
        // step only starts a new interval, so at 60 seconds the next report comes 30 + 60 = 90
        // seconds after the failure.
        state.report_due = false;
        log.error(t.cycle_failure + cause(e));
        return failure_backoff_seconds;
    }
}

}  // namespace

// Runs the same steps on the calling thread, with its own state, and returns once the stop event
// is set.
void metrics_reporter_worker(nb::handle self, const MetricsTexts &t) {
    ReporterState state;
    while (std::optional<double> pause = reporter_step(self, t, state))
        wait_event(get(self, RL_NAME("_metrics_stop_event")), *pause);
}

// Carries out one report. Ordinary failures are logged here, so they don't reach reporter_step and
// the normal interval goes on.
void collect_and_send_metrics(nb::handle self, const MetricsTexts &t) {
    const rt::Logger &log = rt::root_logger();
    try {
        // Passing True takes the records out of the ring, so the next report covers only what was
        // added since.
        nb::object records = call_method(self, RL_NAME("get_metrics"), Py_True);
        if (!rt::truthy(records)) {
            log.debug(t.ring_empty);
            return;
        }
        nb::object payload = call_method(self, RL_NAME("_aggregate_metrics_for_api"), records);
        // The list is empty when the records all had channel names that the aggregation skips, so
        // there is nothing to post.
        if (!rt::truthy(get_or(payload, RL_NAME("channel"), Py_None))) {
            log.debug(t.no_channel);
            return;
        }
        nb::object sent = call_method(self, RL_NAME("_send_metrics_to_api"), payload);
        if (rt::truthy(sent)) {
            // Counts the raw records taken, skipped ones included, and not the channels: 5 records
            // on 2 channels are logged as 5.
            log.info("Successfully sent " + std::to_string(nb::len(records)) + t.sent_suffix);
        } else {
            log.warning(t.post_refused);
        }
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        log.error(t.report_failure + cause(e));
    }
}

// Folds the records into one entry per channel, with latencies in whole nanoseconds. Successes of
// 1.5 and 2.5 ms on a channel give a total of 4000000, an average of 2000000, a minimum of 1500000
// and a maximum of 2500000.
nb::dict aggregate_metrics_for_api(nb::handle self, const MetricsTexts &t, nb::handle raw_metrics) {
    rt::require_list(raw_metrics, "raw_metrics");
    nb::str now(rt::utc_now_iso().c_str());

    struct Entry {
        nb::object channel;
        long long publish = 0;
        long long subscribe = 0;
        nb::object total;
        Py_ssize_t latencies = 0;
        nb::object min;  // unset until the first latency
        nb::object max;
    };
    std::vector<Entry> entries;
    nb::dict index;  // channel -> position in `entries`, in order of first occurrence
    // Kept for the process: statics must not release references after finalisation.
    static nb::handle zero = nb::int_(0).release();
    static nb::handle ns_per_ms = nb::int_(1000000).release();
    static nb::handle unknown = nb::str("unknown").release();
    // Records with these channel names are left out of the totals, and a record without a channel
    // falls under the last of them.
    static PyObject *skipped[] = {RL_NAME("(timeout)"), RL_NAME("(error)"), RL_NAME("unknown")};

    nb::list records = nb::borrow<nb::list>(raw_metrics);
    // The size is read on each pass and the item held by a reference, because the comparisons
    // below may run Python code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.ptr()); ++i) {
        nb::object record = nb::borrow(PyList_GET_ITEM(records.ptr(), i));
        nb::object channel = get_or(record, RL_NAME("channel"), unknown);
        nb::object operation = get_or(record, RL_NAME("operation"), unknown);
        nb::object success = get_or(record, RL_NAME("success"), Py_False);
        nb::object duration = get_or(record, RL_NAME("duration_ms"), zero);

        bool skip = false;
        for (PyObject *s : skipped) skip = skip || equals(channel, s);
        if (skip) continue;

        // The result is borrowed and null may mean either absent or failed, for instance on an
        // unhashable channel, hence the check for a pending error.
        PyObject *pos = PyDict_GetItemWithError(index.ptr(), channel.ptr());
        if (!pos && PyErr_Occurred()) throw nb::python_error();
        size_t at;
        if (pos) {
            at = static_cast<size_t>(PyLong_AsSsize_t(pos));
        } else {
            at = entries.size();
            index[channel] = nb::int_(at);
            // min starts unset because no latency could fall below a starting zero, while max can
            // start at zero.
            entries.push_back(Entry{channel, 0, 0, nb::borrow(zero), 0, nb::object(), nb::borrow(zero)});
        }
        // Valid for the rest of this pass only, since a later push_back may move the entries.
        Entry &e = entries[at];

        bool ok = rt::truthy(success);
        // A failed record adds to no count, but its channel already has an entry and so shows up
        // in the report with what it has, possibly zeros.
        if (ok && equals(operation, RL_NAME("publish"))) {
            ++e.publish;
        } else if (ok && (equals(operation, RL_NAME("subscribe")) ||
                          (t.poll_counts_as_subscribe && equals(operation, RL_NAME("get_message"))))) {
            ++e.subscribe;
        }
        // Failures and durations of zero or less stay out of the latency figures.
        if (ok && less(zero, duration)) {
            // Milliseconds times 1000000 gives nanoseconds, and the conversion to int cuts off any
            // fraction.
            nb::object ns = number_op(PyNumber_Long(number_op(PyNumber_Multiply(duration.ptr(), ns_per_ms.ptr())).ptr()));
            e.total = number_op(PyNumber_Add(e.total.ptr(), ns.ptr()));
            ++e.latencies;
            if (!e.min.is_valid() || less(ns, e.min)) e.min = ns;
            if (less(e.max, ns)) e.max = ns;
        }
    }

    nb::list channels;
    for (Entry &e : entries) {
        nb::dict stats;
        stats["channel"] = e.channel;
        stats["publishCount"] = nb::int_(e.publish);
        stats["subscribeCount"] = nb::int_(e.subscribe);
        stats["totalLatency"] = e.total;
        if (e.latencies > 0) {
            // Floor division keeps the average a whole number: a total of 5 over 2 latencies gives
            // 2.
            stats["avgLatency"] = number_op(PyNumber_FloorDivide(e.total.ptr(), nb::int_(e.latencies).ptr()));
            stats["minlatency"] = e.min;
        } else {
            stats["avgLatency"] = nb::borrow(zero);
            stats["minlatency"] = nb::borrow(zero);
        }
        stats["maxlatency"] = e.max;
        channels.append(stats);
    }

    // Both timestamps are the one taken at the start of the aggregation, and the port is sent as
    // text.
    nb::dict payload;
    payload["channel"] = channels;
    payload["status"] = "success";
    payload["host"] = get(self, RL_NAME("host"));
    payload["port"] = nb::str(get(self, RL_NAME("port")));
    payload["createdAt"] = now;
    payload["updatedAt"] = now;
    return payload;
}

// Posts the payload and returns True only if the reply reports success. Ordinary failures are
// logged and become False, so the caller has one result to test.
bool send_metrics_to_api(nb::handle self, const MetricsTexts &t, nb::handle aggregated_metrics) {
    rt::require_map(aggregated_metrics, "aggregated_metrics");
    const rt::Logger &log = rt::root_logger();
    try {
        nb::object config = get(self, RL_NAME("_metrics_reporting_config"));
        // If nothing was configured this is a lookup on None, which raises and is handled below
        // like a failed send.
        nb::object rpc = call_method(config, RL_NAME("get"), nb::str("rpc_client"));
        if (!rt::truthy(rpc)) {
            log.error(t.no_rpc);
            return false;
        }
        nb::object reply = rpc.attr("post")(nb::arg("path") = "/v1/monitoring/add_redis_metrics",
                                            nb::arg("payload") = aggregated_metrics, nb::arg("timeout") = 30);
        std::string refusal;
        // An empty reply is treated like a missing one, and both are logged as "No response".
        if (rt::truthy(reply)) {
            if (rt::truthy(call_method(reply, RL_NAME("get"), nb::str("success")))) {
                log.debug(t.accepted);
                return true;
            }
            refusal = rt::str(reply.attr("get")("message", "Unknown error"));
        } else {
            refusal = "No response";
        }
        log.error(t.rejected + refusal);
        return false;
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        log.error(t.send_error + cause(e));
        return false;
    }
}

// Switches reporting off in the configuration, then asks the thread to end and waits for a bounded
// time. The thread stays in _metrics_thread, so a later configure call can see whether it is still
// ending.
void stop_metrics_reporting(nb::handle self, const MetricsTexts &t) {
    nb::object config = get(self, RL_NAME("_metrics_reporting_config"));
    if (rt::truthy(config)) {
        // Changes the stored map in place, so whoever holds the same map sees it too.
        if (PyObject_SetItem(config.ptr(), RL_NAME("enabled"), Py_False) < 0) throw nb::python_error();
    }
    nb::object thread = get(self, RL_NAME("_metrics_thread"));
    // Without a live thread the event is left as it is and nothing is logged.
    if (!thread_alive(thread)) return;
    const rt::Logger &log = rt::root_logger();
    log.info(t.stop_begins);
    // Setting the event also wakes a reporter in the middle of its pause, so the join needn't last
    // a whole interval.
    call_method(get(self, RL_NAME("_metrics_stop_event")), RL_NAME("set"));
    thread.attr("join")(stop_join_seconds);
    // join returns in the same way whether the thread ended or the time ran out, so the thread has
    // to be asked again.
    if (thread_alive(thread)) log.warning(t.join_timed_out);
    else log.info(t.join_done);
}

}  // namespace taloma::redis_link
