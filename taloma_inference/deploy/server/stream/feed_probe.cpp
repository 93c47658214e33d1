// StreamDebugLogger: the stream manager's switchable pipeline logger. It gates status
// lines on the wall clock, keeps the last snapshots and warns of stalls and losses.
#include <cstdio>
#include <string>

#include <nanobind/nanobind.h>

#include "taloma/rt.hpp"

namespace nb = nanobind;
namespace rt = taloma::rt;

namespace {

constexpr const char *kLoggerName = "taloma_inference.deploy.server.stream.feed_probe.DebugLogger";
// Upper bound on `metric_snapshots`, applied by `report` after each append: the 51st snapshot
// pushes out the oldest one.
constexpr Py_ssize_t kMaxSnapshots = 50;

// Takes over a new reference from a C API call and turns a null result into the Python exception
// already pending. Passing a borrowed reference here would release it once too often.
nb::object own(PyObject *p) {
    if (!p) throw nb::python_error();
    return nb::steal(p);
}

nb::handle K(const char *literal) { return rt::literal_str(literal); }

// time.time(), looked up at each read so a pinned clock is the one used.
nb::object wall_clock() { return rt::cached_import("time").attr("time")(); }

// map.get(key, fallback) for any map.
nb::object get(nb::handle map, const char *key, nb::handle fallback) {
    // Only an exact dict takes the direct lookup. A subclass or other mapping goes through its own
    // `get`, so an override there still counts.
    if (PyDict_CheckExact(map.ptr())) {
        // The result is borrowed, and null means either a missing key or a failed lookup, so the
        // error flag has to be checked before falling back. A key stored with None yields None,
        // not the fallback.
        PyObject *v = PyDict_GetItemWithError(map.ptr(), K(key).ptr());
        if (!v && PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(v ? v : fallback.ptr());
    }
    return map.attr("get")(K(key), fallback);
}

nb::object empty_map() { return nb::dict(); }

// Python addition rather than native arithmetic, so large counters cannot overflow.
nb::object add(nb::handle a, nb::handle b) { return own(PyNumber_Add(a.ptr(), b.ptr())); }

// A comparison can raise, which comes back as -1 and must not be read as true or false.
bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// `total` stays a Python number because it is summed from metric values; `running` is a plain
// count of records.
struct Flow {
    nb::object total = nb::int_(0);
    long long running = 0;
};

// Sums `counter` over a kind's worker records and counts those reporting themselves running.
Flow sum_kind(nb::handle workers, const char *counter) {
    Flow f;
    nb::object zero = nb::int_(0);
    // Held in a variable because it is walked twice, once for the counter and once for the running
    // flag. A dict's values view allows that; a one-shot iterator would leave `running` at 0.
    nb::object records = workers.attr("values")();
    for (nb::handle record : records) f.total = add(f.total, get(record, counter, zero));
    for (nb::handle record : records)
        if (rt::truthy(get(record, "is_running", Py_False))) ++f.running;
    return f;
}

// Same total as `sum_kind` without the running count. A record lacking the counter adds 0, so
// records with 3, nothing and 4 give 7, and an empty map gives 0.
nb::object sum_counter(nb::handle workers, const char *counter) {
    nb::object total = nb::int_(0), zero = nb::int_(0);
    for (nb::handle record : workers.attr("values")()) total = add(total, get(record, counter, zero));
    return total;
}

std::string one_decimal(double seconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", seconds);
    return buf;
}

// State behind the Python class. A tick enters through `log_pipeline_status`, passes `should_log`,
// and then `report` prints, stores a snapshot and hands it to `detect_issues`. The fields are
// Python objects that callers can also reassign, so the methods work on them through Python
// operations.
struct DebugLogger {
    nb::object enabled, log_interval, logger, last_log_time, start_time, log_count, metric_snapshots;

    // The level check comes after the caller has built `msg`, so costly text needs its own check
    // first, as in `report`.
    void log(int level, const std::string &msg) const {
        if (rt::logger_enabled(logger, level)) rt::logger_log(logger, level, msg);
    }

    // Only the flag changes: the last log time, count and snapshots survive a disable and enable,
    // so the next tick may log at once if the interval has already passed.
    void enable() {
        enabled = nb::bool_(true);
        log(rt::INFO, "Stream debug logging ENABLED");
    }
    void disable() {
        enabled = nb::bool_(false);
        log(rt::INFO, "Stream debug logging DISABLED");
    }

    // Not a pure query: a true result also claims the slot. With an interval of 30 and a last log
    // at 100, a call at 129 returns false, one at 130 returns true, and the next slot opens at
    // 160.
    bool should_log() {
        if (!rt::truthy(enabled)) return false;
        nb::object now = wall_clock();
        // This is wall time, so a clock set back makes the difference negative and holds logging
        // until it catches up.
        nb::object since = own(PyNumber_Subtract(now.ptr(), last_log_time.ptr()));
        if (!compare(since, log_interval, Py_GE)) return false;
        // Stamped before any report runs, so a failing report also waits a full interval before
        // the next try.
        last_log_time = now;
        return true;
    }

    nb::object summary() const {
        nb::dict s;
        s[K("enabled")] = enabled;
        s[K("log_interval")] = log_interval;
        s[K("log_count")] = log_count;
        s[K("runtime_seconds")] = own(PyNumber_Subtract(wall_clock().ptr(), start_time.ptr()));
        s[K("snapshots_stored")] = nb::int_(nb::len(metric_snapshots));
        s[K("last_log_time")] = last_log_time;
        return std::move(s);
    }

    void report(nb::handle manager);
    void detect_issues(nb::handle snapshot, nb::handle full_metrics) const;

    // Shows the garbage collector every Python reference held here. A new object field must be
    // added both to this list and to the one in `clear`, or cycles through it cannot be collected.
    int traverse(visitproc visit, void *arg) const {
        for (const nb::object *o : {&enabled, &log_interval, &logger, &last_log_time, &start_time, &log_count,
                                    &metric_snapshots})
            Py_VISIT(o->ptr());
        return 0;
    }
    // Drops the references to break cycles, leaving None rather than null so that a later read
    // still finds a valid object.
    void clear() {
        for (nb::object *o : {&enabled, &log_interval, &logger, &last_log_time, &start_time, &log_count,
                              &metric_snapshots})
            *o = nb::none();
    }
};

void DebugLogger::report(nb::handle manager) {
    // Counted before the metrics are fetched, so a report that fails midway still uses up its
    // number.
    log_count = add(log_count, nb::int_(1));
    nb::object runtime = own(PyNumber_Subtract(wall_clock().ptr(), start_time.ptr()));
    nb::object metrics = manager.attr("get_metrics")();
    // Stands in for any missing section: its sums become 0, and missing worker records later show
    // up as kinds with nothing running.
    nb::object empty = empty_map();
    nb::object counts = get(metrics, "worker_counts", empty);
    nb::object sizes = get(metrics, "queue_sizes", empty);
    nb::object workers = get(metrics, "worker_metrics", empty);
    nb::object consumers = get(workers, "consumers", empty);
    nb::object inference = get(workers, "inference", empty);
    nb::object producers = get(workers, "producers", empty);

    Flow consumed = sum_kind(consumers, "messages_consumed");
    Flow processed = sum_kind(inference, "messages_processed");
    nb::object output = sum_counter(inference, "messages_output");
    Flow produced = sum_kind(producers, "messages_produced");

    nb::object zero = nb::int_(0);
    nb::object in_size = get(sizes, "input_queue", zero), out_size = get(sizes, "output_queue", zero);
    // Skips building the line when INFO is off; the snapshot and the issue check below still
    // happen.
    if (rt::logger_enabled(logger, rt::INFO)) {
        // In a part such as "C:2/3", 2 is the number of records flagged running and 3 comes from
        // `worker_counts`. The flow part reads consumed, processed, output, produced.
        std::string line = "\U0001F504 PIPELINE STATUS #" + rt::str(log_count) + " (T+" +
                           one_decimal(nb::cast<double>(nb::float_(runtime))) + "s) | Workers: C:" +
                           std::to_string(consumed.running) + "/" + rt::str(get(counts, "consumers", zero)) +
                           " I:" + std::to_string(processed.running) + "/" +
                           rt::str(get(counts, "frame_runners", zero)) + " P:" + std::to_string(produced.running) +
                           "/" + rt::str(get(counts, "producers", zero)) + " | Queues: IN:" + rt::str(in_size) +
                           " OUT:" + rt::str(out_size) + " | Flow: " + rt::str(consumed.total) + "\u2192" +
                           rt::str(processed.total) + "\u2192" + rt::str(output) + "\u2192" + rt::str(produced.total);
        rt::logger_log(logger, rt::INFO, line);
    }

    // `detect_issues` looks up these keys and the snapshot's by name and raises if one is missing,
    // so rename them in both places.
    nb::dict running;
    running[K("consumers")] = nb::int_(consumed.running);
    running[K("inference")] = nb::int_(processed.running);
    running[K("producers")] = nb::int_(produced.running);
    nb::dict snapshot;
    snapshot[K("timestamp")] = rt::utc_now();
    snapshot[K("runtime")] = runtime;
    snapshot[K("total_consumed")] = consumed.total;
    snapshot[K("total_processed")] = processed.total;
    snapshot[K("total_output")] = output;
    snapshot[K("total_produced")] = produced.total;
    snapshot[K("input_queue_size")] = in_size;
    snapshot[K("output_queue_size")] = out_size;
    snapshot[K("running_workers")] = running;

    // Needs a real list; another type assigned to `metric_snapshots` from Python raises here.
    if (PyList_Append(metric_snapshots.ptr(), snapshot.ptr()) < 0) throw nb::python_error();
    Py_ssize_t n = PyObject_Length(metric_snapshots.ptr());
    if (n < 0) throw nb::python_error();
    if (n > kMaxSnapshots) {
        // Copies the newest 50 and writes them back over the whole list, so with n = 51 items 1 to
        // 50 remain. Replacing the contents in place keeps the same list object for anyone holding
        // it.
        nb::object keep = own(PySequence_GetSlice(metric_snapshots.ptr(), n - kMaxSnapshots, n));
        if (PySequence_SetSlice(metric_snapshots.ptr(), 0, n, keep.ptr()) < 0) throw nb::python_error();
    }
    // Runs last, so the snapshot is already stored if the check raises.
    detect_issues(snapshot, metrics);
}

// Unlike `get`, a missing key raises instead of falling back.
nb::object item(nb::handle map, const char *key) { return own(PyObject_GetItem(map.ptr(), K(key).ptr())); }

// Gathers all findings into one warning, and logs nothing when there are none.
void DebugLogger::detect_issues(nb::handle snapshot, nb::handle full_metrics) const {
    std::string issues;
    auto issue = [&](const std::string &text) {
        if (!issues.empty()) issues += " | ";
        issues += text;
    };
    // Both limits are strict: a gap of 10 or a queue of 100 passes, while 11 or 101 is reported.
    nb::object zero = nb::int_(0), margin = nb::int_(10), queue_limit = nb::int_(100);
    nb::object running = item(snapshot, "running_workers");
    if (compare(item(running, "consumers"), zero, Py_EQ)) issue("\u274C NO CONSUMERS");
    if (compare(item(running, "inference"), zero, Py_EQ)) issue("\u274C NO INFERENCE");
    if (compare(item(running, "producers"), zero, Py_EQ)) issue("\u274C NO PRODUCERS");

    // Warns when one stage's total leads the next by more than the margin. With 131 consumed and
    // 120 processed, 131 > 130 gives "INPUT BACKLOG (11)"; a lag the other way is ignored.
    auto backlog = [&](const char *ahead, const char *behind, const char *label) {
        nb::object a = item(snapshot, ahead), b = item(snapshot, behind);
        if (compare(a, add(b, margin), Py_GT))
            issue(std::string("\u26A0\uFE0F ") + label + " (" + rt::str(own(PyNumber_Subtract(a.ptr(), b.ptr()))) + ")");
    };
    backlog("total_consumed", "total_processed", "INPUT BACKLOG");
    backlog("total_output", "total_produced", "OUTPUT BACKLOG");
    auto large = [&](const char *key, const char *label) {
        nb::object size = item(snapshot, key);
        if (compare(size, queue_limit, Py_GT)) issue(std::string("\u26A0\uFE0F ") + label + " (" + rt::str(size) + ")");
    };
    large("input_queue_size", "INPUT QUEUE LARGE");
    large("output_queue_size", "OUTPUT QUEUE LARGE");

    nb::object empty = empty_map();
    // Losses are not part of the snapshot, hence the second argument. They are compared with zero,
    // not with the previous report, so a nonzero count warns again in each report that still shows
    // it.
    nb::object workers = get(full_metrics, "worker_metrics", empty);
    nb::object dropped = add(sum_counter(get(workers, "consumers", empty), "messages_dropped"),
                             sum_counter(get(workers, "inference", empty), "messages_dropped_output"));
    nb::object failed = sum_counter(get(workers, "producers", empty), "messages_failed");
    if (compare(dropped, zero, Py_GT)) issue("\u26A0\uFE0F DROPPED (" + rt::str(dropped) + ")");
    if (compare(failed, zero, Py_GT)) issue("\u26A0\uFE0F FAILED (" + rt::str(failed) + ")");

    if (!issues.empty()) log(rt::WARNING, "\U0001F6A8 ISSUES DETECTED: " + issues);
}

// Unchecked access to the C++ object; the collector hooks below test `inst_ready` first.
DebugLogger &self_of(nb::handle self) { return *nb::inst_ptr<DebugLogger>(self); }

int tp_traverse(PyObject *self, visitproc visit, void *arg) {
    // Instances of a heap type hold a reference to their type, which the collector must see as
    // well.
    Py_VISIT(Py_TYPE(self));
    // The collector can reach an object whose `__init__` has not finished, when the C++ fields are
    // not yet constructed.
    if (!nb::inst_ready(self)) return 0;
    return self_of(self).traverse(visit, arg);
}

int tp_clear(PyObject *self) {
    if (nb::inst_ready(self)) self_of(self).clear();
    return 0;
}

PyType_Slot slots[] = {{Py_tp_traverse, (void *) tp_traverse}, {Py_tp_clear, (void *) tp_clear}, {0, nullptr}};

// Zero or below lets every tick through (ticks come once a second); NaN or an infinity
// would keep a logger that reads as enabled silent for good.
nb::object interval_of(nb::handle v) { return nb::float_(rt::finite_number(v, "log_interval")); }

}  // namespace

TALOMA_MODULE(feed_probe, m,
              "Stream pipeline debug logger: periodic status lines and warnings of stalls and backlogs.") {
    nb::class_<DebugLogger>(m, "StreamDebugLogger", nb::type_slots(slots), nb::is_weak_referenceable(),
                            "The stream manager's switchable pipeline logger.")
        .def("__init__",
             [](DebugLogger *self, nb::object enabled, nb::object log_interval) {
                 // Converted before the object is constructed, so a rejected interval raises with
                 // no fields set up.
                 nb::object interval = interval_of(log_interval);
                 new (self) DebugLogger();
                 self->enabled = std::move(enabled);
                 self->log_interval = std::move(interval);
                 self->logger = rt::cached_import("logging").attr("getLogger")(kLoggerName);
                 // Zero lies far in the past on the wall clock, so with an ordinary interval the
                 // first enabled tick logs immediately.
                 self->last_log_time = nb::int_(0);
                 self->start_time = wall_clock();
                 self->log_count = nb::int_(0);
                 self->metric_snapshots = nb::list();
             },
             nb::arg("enabled").none() = false, nb::arg("log_interval").none() = 30.0)
        .def_rw("enabled", &DebugLogger::enabled, nb::arg("value").none())
        .def_prop_rw("log_interval", [](const DebugLogger &d) { return d.log_interval; },
                     [](DebugLogger &d, nb::handle v) { d.log_interval = interval_of(v); }, nb::arg("value").none())
        .def_rw("logger", &DebugLogger::logger, nb::arg("value").none())
        .def_rw("last_log_time", &DebugLogger::last_log_time, nb::arg("value").none())
        .def_rw("start_time", &DebugLogger::start_time, nb::arg("value").none())
        .def_rw("log_count", &DebugLogger::log_count, nb::arg("value").none())
        .def_rw("metric_snapshots", &DebugLogger::metric_snapshots, nb::arg("value").none())
        .def("enable", &DebugLogger::enable)
        .def("disable", &DebugLogger::disable)
        .def("should_log", &DebugLogger::should_log)
        .def("log_pipeline_status",
             [](DebugLogger &d, nb::object feed_director) {
                 // Outside the `try`, so an error from the clock or the comparison reaches the
                 // caller, unlike one raised in `report`.
                 if (!d.should_log()) return;
                 try {
                     d.report(feed_director);
                 } catch (...) {
                     nb::object e = rt::current_exception_object();
                     // Exceptions that `is_ordinary` turns down are passed on unchanged; the rest
                     // end as one ERROR line, so a failed report does not interrupt the caller.
                     if (!rt::is_ordinary(e)) throw;
                     d.log(rt::ERROR, "Error in debug logging: " + rt::str(e));
                 }
             },
             nb::arg("feed_director").none())
        .def("_detect_and_log_issues",
             [](const DebugLogger &d, nb::object snapshot, nb::object full_metrics) {
                 // Checks the argument kinds only; `snapshot` must still carry the keys that
                 // `report` writes.
                 rt::require_map(snapshot, "snapshot");
                 rt::require_map(full_metrics, "full_metrics");
                 d.detect_issues(snapshot, full_metrics);
             },
             nb::arg("snapshot").none(), nb::arg("full_metrics").none())
        .def("get_debug_summary", &DebugLogger::summary);
}
