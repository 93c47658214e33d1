// The synchronisation thread, its start and stop, statistics, health and clean-up.
#include <memory>

#include "common.hpp"

namespace taloma::synchronizer {

using namespace nb::literals;

namespace {

bool is_alive(nb::handle thread) { return rt::truthy(thread.attr("is_alive")()); }

// None and falsy values such as 0.0 both count as not set, so a time of zero is treated like one
// that was never recorded.
bool set_value(nb::handle v) { return !v.is_none() && rt::truthy(v); }

// Takes ownership of a new reference from the C API. A null result means a Python error is
// pending, and it leaves here as a C++ exception.
nb::object checked(PyObject *r) {
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// The counters are Python objects in a map the host shares, so the arithmetic goes through
// Python's number protocol instead of casting to a C++ type first.
nb::object sum(nb::handle a, nb::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
nb::object difference(nb::handle a, nb::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
nb::object quotient(nb::handle a, nb::handle b) { return checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

// The comparison can run Python code and fail, which the C API reports as -1; that must be thrown,
// not read as true or false.
bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r == 1;
}
bool greater(nb::handle a, nb::handle b) { return compare(a, b, Py_GT); }
bool less(nb::handle a, nb::handle b) { return compare(a, b, Py_LT); }

std::string text(nb::handle v) { return rt::str(v); }

}  // namespace

// Answers true both for a fresh start and when a run is already active; false means the thread
// could not be launched. `self` is the Python object around this instance, which the worker needs
// for its weak reference.
bool ResultsSynchronizer::start(nb::handle self) {
    const rt::Logger &log = rt::root_logger();
    nb::object event;
    {
        // The check and the flag are one step: overlapping starts make one worker.
        Held held(lock);
        // When a run is active `event` stays invalid, and that is how the code after the lock
        // tells the two cases apart.
        if (!is_running) {
            is_running = true;
            stats_map()["start_time"] = rt::unix_time();
            stop_event = new_event();
            event = stop_event;
        }
    }
    if (!event.is_valid()) {
        log.warning("Results synchronization is already running");
        return true;
    }
    try {
        // Each worker obeys its own run's event, so one left behind by a slow stop ends
        // even after a new run has started.
        static nb::handle threading = rt::cached_import("threading");
        nb::object worker = threading.attr("Thread")("target"_a = worker_target(self, event),
                                                     "name"_a = "ResultsSynchronizer", "daemon"_a = true);
        // Stored before it is started, so if starting fails the stop() below finds the thread
        // here, sees it is not alive and skips the join, which threading refuses for a thread that
        // never started.
        thread = worker;
        worker.attr("start")();
        log.lazy(rt::INFO, [&] {
            return "Started results synchronization for " + std::to_string(length(results_queues)) +
                   " deployment queues with timeout " + seconds_text(sync_timeout) + "s";
        });
        return true;
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        record_error("Failed to start results synchronization: " + error_text(e));
        // Puts is_running back to false and sets the event, so a later start() can try again.
        stop();
        return false;
    }
}

// The flag is flipped under the lock, so of overlapping stops just one takes the event and does
// the shutdown. The join happens after the lock is released, because the worker takes the same
// lock during its steps and could not finish otherwise.
void ResultsSynchronizer::stop() {
    const rt::Logger &log = rt::root_logger();
    nb::object event;
    {
        Held held(lock);
        if (is_running) {
            is_running = false;
            event = stop_event;
        }
    }
    if (!event.is_valid()) {
        log.info("Results synchronization is not running");
        return;
    }
    // Must precede the join: the worker leaves its loop after it has seen this event.
    event.attr("set")();
    log.info("Stopping results synchronization...");
    // A local reference keeps the Thread object alive through the join even if the field is
    // replaced meanwhile.
    nb::object worker_thread = thread;
    if (!worker_thread.is_none()) {
        try {
            if (is_alive(worker_thread)) {
                // Waits at most five seconds. A worker still alive after that is left to end by
                // itself, since its event is already set.
                worker_thread.attr("join")(5.0);  // threading waits with the GIL released
                if (is_alive(worker_thread)) log.warning("Results synchronization thread did not stop gracefully");
            }
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e)) throw;
            log.lazy(rt::ERROR, [&] { return "Error joining synchronization thread: " + error_text(e); });
        }
    }
    thread = nb::none();
    log.info("Results synchronization stopped");
}

// The return value drives the loop: 0.01 s after a pass that moved something, 0.05 s when idle,
// 0.1 s after an error, and None to end. `started` belongs to the caller and outlives the step, so
// the start line is logged once per run.
nb::object ResultsSynchronizer::worker_step(nb::handle run_event, bool &started) {
    const rt::Logger &log = rt::root_logger();
    if (!started) {
        started = true;
        log.info("Results synchronization worker started");
    }
    if (!event_is_set(run_event)) {
        try {
            Py_ssize_t collected = collect(run_event);
            nb::list results = process();
            for (nb::handle r : results) send(r);
            // Either kind of progress counts: 3 results collected with no record ready still gives
            // the short pause.
            bool busy = collected > 0 || results.size() > 0;
            if (busy && log.enabled(rt::DEBUG)) log.debug(status_line(collected, results.size()));
            return nb::float_(busy ? 0.01 : 0.05);
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e)) throw;
            // A failure while the run is being stopped is not recorded as an error. The zero pause
            // leads straight to the next step, which makes the last pass.
            if (event_is_set(run_event)) return nb::float_(0.0);
            record_error("Error in synchronization worker: " + error_text(e));
            return nb::float_(0.1);
        }
    }
    // The last pass calls process() and send() without another collect(). A failure here is logged
    // and the step still answers None, so the thread ends either way.
    try {
        nb::list final_results = process();
        for (nb::handle r : final_results) send(r);
        log.lazy(rt::INFO, [&] {
            return "Processed " + std::to_string(final_results.size()) + " final results during shutdown";
        });
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        log.lazy(rt::ERROR, [&] { return "Error processing final results: " + error_text(e); });
    }
    log.info("Results synchronization worker stopped");
    return nb::none();
}

// With 8 complete and 2 partial syncs and an average of 0.1234, the line ends in
// "complete_ratio=8/10 avg_sync_time=0.123s".
std::string ResultsSynchronizer::status_line(Py_ssize_t collected, size_t synchronized) {
    Held held(lock);  // one consistent state of the counters
    nb::dict s = stats_map();
    nb::object complete = stat(s, SY_NAME("complete_syncs"));
    return "Synchronizer: collected=" + std::to_string(collected) + ", synchronized=" + std::to_string(synchronized) +
           ", pending_keys=" + text(stat(s, SY_NAME("pending_keys"))) + ", complete_ratio=" + text(complete) + "/" +
           text(sum(complete, stat(s, SY_NAME("partial_syncs")))) + " avg_sync_time=" + fmt(stat(s, SY_NAME("avg_sync_time")), ".3f") +
           "s";
}

// The worker is `deque(map(time.sleep, iter(step, None)), 0)`: each step makes a pass and
// answers its pause, the last one None. The pauses run in time.sleep called from C, not
// under a C++ frame: at interpreter exit a daemon thread is ended where it next takes the
// GIL, and ending it inside a C++ frame would abort the process.
nb::object worker_target(nb::handle self, nb::handle run_event) {
    static nb::handle builtins = rt::cached_import("builtins"), time_mod = rt::cached_import("time"),
                      functools = rt::cached_import("functools"), collections = rt::cached_import("collections");
    // Through a weak reference: a synchronizer the host drops without stopping it is
    // freed, and its worker ends at its next step.
    nb::object owner = nb::weakref(self), event = nb::borrow(run_event);
    // On the heap because the lambda's captures are const and the flag has to keep its value from
    // one step to the next.
    auto started = std::make_shared<bool>(false);
    nb::object step = nb::cpp_function([owner, event, started]() -> nb::object {
        // A strong reference for the length of one step, so the synchronizer cannot be freed in
        // the middle of a pass. None means it is already gone, and answering None ends the loop.
        nb::object self = owner();
        if (self.is_none()) return nb::none();
        return nb::cast<ResultsSynchronizer &>(self).worker_step(event, *started);
    });
    // Lazy: building this runs no step. Each item pulled from the map calls step once and then
    // sleeps for its answer, and iter() stops at None without passing it to sleep.
    nb::object pauses = builtins.attr("map")(time_mod.attr("sleep"), builtins.attr("iter")(step, nb::none()));
    // A deque of maximum length 0 drains the iterator and keeps nothing. The partial delays that
    // until the thread calls its target, so the loop runs on the worker thread and not here.
    return functools.attr("partial")(collections.attr("deque"), pauses, 0);
}

namespace {

// complete / total as a float, 0.0 unless total > 0.
nb::object rate(nb::handle part, nb::handle total) {
    // The test keeps a synchronizer with no records yet from dividing by zero; 8 of 10 gives 0.8.
    return greater(total, nb::int_(0)) ? quotient(part, total) : nb::object(nb::float_(0.0));
}

Py_ssize_t queue_size(nb::handle queue) { return nb::cast<Py_ssize_t>(queue.attr("qsize")()); }

}  // namespace

// The lock covers just the copy. The derived figures are added to that copy, so they never appear
// in the shared map. With 8 complete, 2 partial and 1 timeout, completion_rate is 0.8 and
// timeout_rate 0.1.
nb::dict ResultsSynchronizer::get_stats() {
    nb::dict copy;
    {
        Held held(lock);
        copy = nb::steal<nb::dict>(PyDict_Copy(stats_map().ptr()));
    }
    nb::object started = stat(copy, SY_NAME("start_time"));
    if (set_value(started)) copy["runtime_seconds"] = difference(nb::float_(rt::unix_time()), started);
    nb::object complete = stat(copy, SY_NAME("complete_syncs"));
    nb::object total = sum(complete, stat(copy, SY_NAME("partial_syncs")));
    copy["completion_rate"] = rate(complete, total);
    copy["timeout_rate"] = rate(stat(copy, SY_NAME("timeouts")), total);
    copy["output_queue_size"] = queue_size(synchronized_results_queue);
    return copy;
}

// The checks run in order and each one that fires replaces status and issue, so the report shows
// the last to fire while the log gets a line for each.
nb::dict ResultsSynchronizer::get_health_status() {
    const rt::Logger &log = rt::root_logger();
    nb::dict s;
    nb::dict sizes;
    {
        Held held(lock);
        s = nb::steal<nb::dict>(PyDict_Copy(stats_map().ptr()));
        // A list of the items, not a live view: qsize() may run Python code, and the loop must not
        // depend on the mapping staying unchanged. Mappings other than dict go through their own
        // items().
        nb::list queues = nb::steal<nb::list>(PyDict_Check(results_queues.ptr())
                                                  ? PyDict_Items(results_queues.ptr())
                                                  : PySequence_List(results_queues.attr("items")().ptr()));
        if (!queues.is_valid()) throw nb::python_error();
        for (nb::handle item : queues)
            sizes[nb::handle(PyTuple_GET_ITEM(item.ptr(), 0))] = queue_size(PyTuple_GET_ITEM(item.ptr(), 1));
    }
    nb::dict report;
    report["status"] = "healthy";
    report["is_running"] = is_running;
    report["deployments"] = length(results_queues);
    report["queue_sizes"] = sizes;
    report["pending_sync_keys"] = stat(s, SY_NAME("pending_keys"));
    report["errors"] = stat(s, SY_NAME("errors"));
    report["completion_rate"] = 0.0;
    report["avg_sync_time"] = stat(s, SY_NAME("avg_sync_time"));

    nb::object complete = stat(s, SY_NAME("complete_syncs"));
    nb::object total = sum(complete, stat(s, SY_NAME("partial_syncs")));
    nb::object completion = rate(complete, total);
    if (greater(total, nb::int_(0))) report["completion_rate"] = completion;

    auto fire = [&](const char *status, const std::string &issue, int level, const std::string &line) {
        report["status"] = status;
        report["issue"] = issue;
        log.log(level, line);
    };
    nb::object last_error_time = stat(s, SY_NAME("last_error_time"));
    // The set_value test comes first so that None never reaches the cast. An error 45 seconds old
    // still degrades the status; one 60 seconds old does not.
    if (set_value(last_error_time) && rt::unix_time() - nb::cast<double>(last_error_time) < 60.0) {
        nb::object last_error = stat(s, SY_NAME("last_error"));
        // Has its own key, so it stays in the report even when a later check replaces the issue
        // text.
        report["recent_error"] = last_error;
        fire("degraded", "Recent error: " + text(last_error), rt::WARNING,
             "Synchronizer degraded due to recent error: " + text(last_error));
    }
    nb::object pending_keys = stat(s, SY_NAME("pending_keys"));
    // The limit is strict: 1000 pending keys pass, 1001 fire.
    if (greater(pending_keys, nb::int_(1000)))
        fire("degraded", "Too many pending sync keys (" + text(pending_keys) + ")", rt::WARNING,
             "Synchronizer degraded: too many pending sync keys (" + text(pending_keys) + ", threshold: 1000)");
    // Small samples are not judged: 7 of 10 passes because the total must exceed 10, while 8 of 11
    // fires and shows as 72.73%.
    if (greater(total, nb::int_(10)) && less(completion, nb::float_(0.8))) {
        std::string shown = fmt(completion, ".2%");
        fire("degraded", "Low completion rate: " + shown + " (" + text(complete) + "/" + text(total) + ")",
             rt::WARNING,
             "Synchronizer degraded: low completion rate " + shown + " (" + text(complete) + "/" + text(total) +
                 " complete)");
    }
    nb::object avg = stat(s, SY_NAME("avg_sync_time"));
    // With a timeout of 60 s the threshold is 48 s, so an average of 50 s fires.
    if (greater(avg, nb::float_(sync_timeout * 0.8)))
        fire("degraded", "High average sync time: " + fmt(avg, ".2f") + "s (timeout: " + seconds_text(sync_timeout) + "s)",
             rt::WARNING,
             "Synchronizer degraded: high average sync time " + fmt(avg, ".2f") + "s (timeout threshold: " +
                 fmt(nb::float_(sync_timeout * 0.8), ".1f") + "s)");
    // Kept last so that "unhealthy" overrides any "degraded" set above.
    if (!is_running)
        fire("unhealthy", "Synchronizer is not running", rt::ERROR, "Synchronizer is not running");
    return report;
}

// stop() comes first, giving the worker its chance to finish before the output queue and the maps
// are emptied. The statistics are left as they are.
void ResultsSynchronizer::cleanup() {
    stop();
    nb::object out = synchronized_results_queue;
    try {
        while (!rt::truthy(out.attr("empty")())) out.attr("get_nowait")();
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;  // someone else took the last item: nothing left to drop
    }
    {
        Held held(lock);
        // Both maps are keyed by match key, so they are emptied under one hold of the lock. They
        // are cleared in place, so a host holding the same dicts sees them empty.
        PyDict_Clear(pending_map().ptr());
        PyDict_Clear(timestamp_map().ptr());
    }
    rt::root_logger().info("Results synchronizer cleanup completed");
}

}  // namespace taloma::synchronizer
