// Collecting results off the deployments' queues, deciding which match keys are ready,
// and the synchronized result record.
#include <vector>

#include "common.hpp"

namespace taloma::synchronizer {

namespace {

PyObject *queue_empty_type() {
    static PyObject *empty = rt::cached_import("queue").attr("Empty").inc_ref().ptr();
    return empty;
}

// The ingestor's entries are (input order, sequence, record); a pair carries the record
// second; anything else is taken for the record itself.
nb::object record_of(nb::handle entry) {
    if (!PyTuple_Check(entry.ptr())) return nb::borrow(entry);
    Py_ssize_t n = PyTuple_GET_SIZE(entry.ptr());
    if (n >= 3) return nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 2));
    if (n == 2) return nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 1));
    return nb::borrow(entry);
}

// The (id, queue) pairs of the map as it is now: a queue added or removed while the
// drain runs is seen by the next pass.
nb::list snapshot(nb::handle queues) {
    PyObject *items = PyDict_Check(queues.ptr()) ? PyDict_Items(queues.ptr())
                                                  : PySequence_List(nb::handle(queues).attr("items")().ptr());
    if (!items) throw nb::python_error();
    return nb::steal<nb::list>(items);
}

// Takes one entry without waiting; an invalid object when the queue reports empty.
nb::object take(nb::handle queue) {
    PyObject *empty = queue_empty_type();
    PyObject *args[] = {queue.ptr()};
    PyObject *r = PyObject_VectorcallMethod(rt::literal_str("get_nowait").ptr(), args,
                                            1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (r) return nb::steal(r);
    if (!PyErr_ExceptionMatches(empty)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

bool contains(nb::handle map, nb::handle key) {
    int r = PyDict_Check(map.ptr()) ? PyDict_Contains(map.ptr(), key.ptr()) : PySequence_Contains(map.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

Py_ssize_t length(nb::handle v) {
    Py_ssize_t n = PyObject_Length(v.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

std::string text(nb::handle v) { return rt::str(v); }

// One log line decided under the lock and written after it is released.
struct Line {
    int level;
    std::string message;
};

void write_lines(const std::vector<Line> &lines) {
    for (const Line &l : lines) rt::root_logger().log(l.level, l.message);
}

}  // namespace

// The expected ids among the keys of `results`.
static Py_ssize_t expected_present(nb::handle ids, nb::handle results) {
    Py_ssize_t present = 0;
    for (nb::handle id : ids)
        if (contains(results, id)) ++present;
    return present;
}

// Complete once every expected deployment has delivered; with none expected, never.
static bool all_delivered(nb::handle ids, nb::handle results) {
    Py_ssize_t expected = length(ids);
    return expected > 0 && expected_present(ids, results) == expected;
}

Py_ssize_t ResultsSynchronizer::collect(nb::handle run_event) {
    const rt::Logger &log = rt::root_logger();
    Py_ssize_t stored = 0;
    nb::list queues = snapshot(results_queues);
    for (nb::handle item : queues) {
        nb::handle deployment_id = PyTuple_GET_ITEM(item.ptr(), 0);
        nb::handle queue = PyTuple_GET_ITEM(item.ptr(), 1);
        try {
            for (;;) {
                nb::object entry = take(queue);
                if (!entry.is_valid()) break;
                nb::object record = record_of(entry);
                nb::object stream_key = field(record, "stream_key");
                nb::object group_key = field(record, "stream_group_key");
                nb::object input_order = field(record, "input_order");
                nb::object key = nb::make_tuple(group_key, stream_key, input_order);
                nb::object now = nb::float_(rt::unix_time());
                {
                    Held held(lock);
                    nb::dict results = pending_map(), times = timestamp_map();
                    PyObject *inner = PyDict_GetItemWithError(results.ptr(), key.ptr());
                    nb::object slot;
                    if (inner) {
                        slot = nb::borrow(inner);
                    } else {
                        if (PyErr_Occurred()) throw nb::python_error();
                        slot = nb::dict();
                        results[key] = slot;
                    }
                    if (PyObject_SetItem(slot.ptr(), deployment_id.ptr(), record.ptr()) < 0) throw nb::python_error();
                    if (!contains(times, key)) times[key] = now;
                    add_to_stat(stats_map(), "results_consumed");
                    ++stored;
                }
                log.lazy(rt::DEBUG, [&] {
                    return "Collected result from " + text(deployment_id) + " for stream " + text(stream_key) +
                           ", stream group " + text(group_key);
                });
            }
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e)) throw;
            if (!event_is_set(run_event))
                record_error("Error collecting results from " + text(deployment_id) + ": " + error_text(e));
        }
    }
    return stored;
}

nb::list ResultsSynchronizer::process() {
    nb::list out;
    std::vector<Line> lines;
    double now = rt::unix_time();
    const rt::Logger &log = rt::root_logger();
    {
        Held held(lock);
        nb::dict results = pending_map(), times = timestamp_map();
        nb::object ids = deployment_ids;
        Py_ssize_t expected = length(ids);
        std::vector<nb::object> done;
        // The walk sees the map as it was at its start; keys leave after it.
        nb::list keys = nb::steal<nb::list>(PyDict_Items(results.ptr()));
        for (nb::handle item : keys) {
            nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
            nb::handle inner = PyTuple_GET_ITEM(item.ptr(), 1);
            double first = nb::cast<double>(times[key]);
            double age = now - first;
            bool complete = all_delivered(ids, inner);
            bool timed_out = age >= sync_timeout;
            if (!complete && !timed_out) continue;
            out.append(create(key, inner, complete, timed_out));
            done.push_back(nb::borrow(key));
            nb::handle group = PyTuple_GET_ITEM(key.ptr(), 0), stream = PyTuple_GET_ITEM(key.ptr(), 1),
                       order = PyTuple_GET_ITEM(key.ptr(), 2);
            std::string where = "group " + text(group) + ", stream " + text(stream) + ", order " + text(order);
            if (complete) {
                add_to_stat(stats_map(), "complete_syncs");
                if (log.enabled(rt::DEBUG))
                    lines.push_back({rt::DEBUG, "Complete sync for " + where + " with " +
                                                    std::to_string(length(inner)) + " deployments"});
            } else {
                add_to_stat(stats_map(), "partial_syncs");
                if (log.enabled(rt::WARNING))
                    lines.push_back({rt::WARNING, "Partial sync for " + where + ": " + std::to_string(length(inner)) +
                                                      "/" + std::to_string(expected) + " deployments (timeout after " +
                                                      fmt(nb::float_(age), ".2f") + "s)"});
            }
        }
        for (nb::object &key : done) {
            if (PyDict_DelItem(results.ptr(), key.ptr()) < 0) throw nb::python_error();
            if (PyDict_DelItem(times.ptr(), key.ptr()) < 0) throw nb::python_error();
        }
        set_stat(stats_map(), "pending_keys", nb::int_(PyDict_GET_SIZE(results.ptr())));
    }
    write_lines(lines);
    return out;
}

namespace {

// The first stream group that is set among the results, else the last one read.
nb::object stream_group_of(nb::dict results) {
    nb::object group = nb::none();
    for (auto [id, record] : results) {
        group = field(record, "stream_group_key");
        if (rt::truthy(group)) break;
    }
    return group;
}

}  // namespace

nb::dict ResultsSynchronizer::create(nb::handle key, nb::handle results_arg, bool complete, bool timed_out) {
    if (!PyTuple_Check(key.ptr()))
        rt::raise_text(PyExc_TypeError, "key must be a tuple, not " + rt::type_name(key));
    if (PyTuple_GET_SIZE(key.ptr()) != 3)
        rt::raise_text(PyExc_ValueError, "key must hold 3 items, not " + std::to_string(PyTuple_GET_SIZE(key.ptr())));
    rt::require_map(results_arg, "deployment_results");
    nb::dict results = nb::borrow<nb::dict>(results_arg);
    nb::handle group_key = PyTuple_GET_ITEM(key.ptr(), 0), stream_key = PyTuple_GET_ITEM(key.ptr(), 1),
               input_order = PyTuple_GET_ITEM(key.ptr(), 2);
    (void) group_key;
    double end = rt::unix_time();
    nb::object started = nb::float_(end);
    {
        PyObject *t = PyDict_GetItemWithError(timestamp_map().ptr(), key.ptr());
        if (t) started = nb::borrow(t);
        else if (PyErr_Occurred()) throw nb::python_error();
    }
    double duration = end - nb::cast<double>(started);
    {
        Held held(lock);
        nb::dict s = stats_map();
        if (duration > nb::cast<double>(stat(s, "max_sync_time"))) s["max_sync_time"] = duration;
        double avg = nb::cast<double>(stat(s, "avg_sync_time"));
        double n = static_cast<double>(created);
        s["avg_sync_time"] = created > 0 ? (avg * n + duration) / (n + 1.0) : duration;
        ++created;
    }
    nb::object ids = deployment_ids;
    Py_ssize_t expected = length(ids);
    Py_ssize_t present = expected_present(ids, results);
    nb::list missing;
    if (!complete)
        for (nb::handle id : ids)
            if (!contains(results, id)) missing.append(id);

    nb::dict meta;
    meta["deployments_count"] = PyDict_GET_SIZE(results.ptr());
    meta["expected_deployments"] = expected;
    meta["complete"] = complete;
    meta["timeout"] = timed_out;
    meta["sync_duration_seconds"] = duration;
    meta["sync_start_timestamp"] = started;
    meta["sync_end_timestamp"] = end;
    meta["missing_deployments"] = missing;
    meta["sync_completeness_ratio"] = expected > 0 ? static_cast<double>(present) / static_cast<double>(expected) : 0.0;
    meta["synchronizer_version"] = "2.0";

    nb::dict record;
    record["stream_key"] = stream_key;
    record["input_order"] = input_order;
    record["stream_group_key"] = stream_group_of(results);
    record["deployment_results"] = nb::steal(PyDict_Copy(results.ptr()));
    record["synchronization_metadata"] = meta;
    if (timed_out) {
        meta["timeout_reason"] = "Sync timeout after " + seconds_text(sync_timeout) + " seconds";
        Held held(lock);
        add_to_stat(stats_map(), "timeouts");
    }
    return record;
}

void ResultsSynchronizer::send(nb::handle record) {
    rt::require_map(record, "synchronized_result");
    try {
        PyObject *args[] = {synchronized_results_queue.ptr(), record.ptr()};
        PyObject *r = PyObject_VectorcallMethod(rt::literal_str("put").ptr(), args,
                                                2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (!r) throw nb::python_error();
        Py_DECREF(r);
        {
            Held held(lock);
            add_to_stat(stats_map(), "results_synchronized");
        }
        // Read whether or not the line is written: a record without them is a fault to record.
        nb::object group = field(record, "stream_group_key");
        nb::object stream = stat(record, "stream_key");
        nb::object order = stat(record, "input_order");
        rt::root_logger().lazy(rt::DEBUG, [&] {
            return "Sent synchronized result for group " + text(group) + ", stream " + text(stream) + ", order " +
                   text(order);
        });
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        record_error("Error sending synchronized result: " + error_text(e));
    }
}

Py_ssize_t ResultsSynchronizer::force_sync_pending() {
    std::vector<nb::object> records;
    Py_ssize_t count;
    {
        Held held(lock);
        nb::dict results = pending_map(), times = timestamp_map();
        count = PyDict_GET_SIZE(results.ptr());
        if (count == 0) return 0;
        nb::object ids = deployment_ids;
        nb::list keys = nb::steal<nb::list>(PyDict_Items(results.ptr()));
        for (nb::handle item : keys) {
            nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0), inner = PyTuple_GET_ITEM(item.ptr(), 1);
            records.push_back(create(key, inner, all_delivered(ids, inner), true));
        }
        PyDict_Clear(results.ptr());
        PyDict_Clear(times.ptr());
        set_stat(stats_map(), "pending_keys", nb::int_(0));
    }
    for (nb::object &r : records) send(r);
    rt::root_logger().lazy(rt::INFO,
                           [&] { return "Force synchronized " + std::to_string(count) + " pending result keys"; });
    return count;
}

}  // namespace taloma::synchronizer
