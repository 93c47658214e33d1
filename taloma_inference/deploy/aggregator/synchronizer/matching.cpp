// Collecting results off the deployments' queues, deciding which match keys are ready,
// and the synchronized result record. The per-result paths talk to the Python objects
// through the C API directly: they run once per result and per record.
#include <vector>

#include "common.hpp"

namespace taloma::synchronizer {

namespace {

// Looked up once and kept with a reference of its own that is never released, so the borrowed
// pointer handed out stays valid for the life of the process.
PyObject *queue_empty_type() {
    static PyObject *empty = rt::cached_import("queue").attr("Empty").inc_ref().ptr();
    return empty;
}

// The ingestor's entries are (input order, sequence, record); a pair carries the record
// second; anything else is taken for the record itself.
nb::handle record_of(nb::handle entry) {
    // The handle returned is borrowed from the entry, so the caller has to keep the entry alive
    // while it reads the record.
    if (!PyTuple_Check(entry.ptr())) return entry;
    Py_ssize_t n = PyTuple_GET_SIZE(entry.ptr());
    if (n >= 3) return PyTuple_GET_ITEM(entry.ptr(), 2);
    if (n == 2) return PyTuple_GET_ITEM(entry.ptr(), 1);
    return entry;
}

// The (id, queue) pairs of the map as it is now: a queue added or removed while the
// drain runs is seen by the next pass.
nb::list snapshot(nb::handle queues) {
    // Both branches give a fresh list that owns its pairs, so the borrowed ids and queues taken
    // from it in collect stay valid even if the map changes meanwhile.
    PyObject *items = PyDict_Check(queues.ptr()) ? PyDict_Items(queues.ptr())
                                                  : PySequence_List(nb::handle(queues).attr("items")().ptr());
    if (!items) throw nb::python_error();
    return nb::steal<nb::list>(items);
}

// Takes one entry without waiting; an invalid object when the queue reports empty.
nb::object take(nb::handle queue) {
    // Resolved before the call, so that a first-time import does not run while an exception from
    // the queue is pending.
    PyObject *empty = queue_empty_type();
    PyObject *args[] = {queue.ptr()};
    // The count of 1 is the receiver itself, so the method gets no arguments; the offset flag
    // allows args[0] to be overwritten during the call.
    PyObject *r = PyObject_VectorcallMethod(SY_NAME("get_nowait"), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (r) return nb::steal(r);
    // Only Empty means "nothing there"; any other exception goes to the caller. The pending Empty
    // has to be cleared, or a later C API call would find it and take it for its own failure.
    if (!PyErr_ExceptionMatches(empty)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

// Match keys are tuples whose hash is not cached: each is hashed once and the hash
// reused for both pending maps (through CPython's known-hash calls where it has them).
#if PY_VERSION_HEX < 0x030D0000
#define SY_KNOWN_HASH 1
#endif

Py_hash_t hash_of(nb::handle key) {
    Py_hash_t h = PyObject_Hash(key.ptr());
    // Python never gives -1 as a valid hash (a computed -1 becomes -2), so -1 means that hashing
    // raised, for example on an unhashable part of the key.
    if (h == -1) throw nb::python_error();
    return h;
}

// map[key] for a dict, or an invalid object when absent.
nb::object lookup(nb::handle map, nb::handle key, Py_hash_t hash) {
#ifdef SY_KNOWN_HASH
    // The result is a borrowed reference. This path also skips a defaultdict's factory, so looking
    // up an absent key in the pending map does not create an entry.
    PyObject *v = _PyDict_GetItem_KnownHash(map.ptr(), key.ptr(), hash);
#else
    (void) hash;
    PyObject *v = PyDict_GetItemWithError(map.ptr(), key.ptr());
#endif
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::object();
}

// The hash must come from hash_of on this same key. Stored under another hash, the entry would sit
// where ordinary lookups do not find it.
void store(nb::handle map, nb::handle key, nb::handle value, Py_hash_t hash) {
#ifdef SY_KNOWN_HASH
    int r = _PyDict_SetItem_KnownHash(map.ptr(), key.ptr(), value.ptr(), hash);
#else
    (void) hash;
    int r = PyDict_SetItem(map.ptr(), key.ptr(), value.ptr());
#endif
    if (r < 0) throw nb::python_error();
}

// Removing an absent key raises KeyError, so callers must know that the key is in the map.
void remove(nb::handle map, nb::handle key, Py_hash_t hash) {
#ifdef SY_KNOWN_HASH
    int r = _PyDict_DelItem_KnownHash(map.ptr(), key.ptr(), hash);
#else
    (void) hash;
    int r = PyDict_DelItem(map.ptr(), key.ptr());
#endif
    if (r < 0) throw nb::python_error();
}

// Goes through the object's own item assignment, so it also works on a mapping that is not a plain
// dict.
void put(nb::handle map, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(map.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// map[key], or an invalid object when absent.
nb::object lookup(nb::dict map, nb::handle key) {
    // The form for callers without a hash at hand: process when the two maps are out of step, and
    // create when it is given no arrival time.
    PyObject *v = PyDict_GetItemWithError(map.ptr(), key.ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::object();
}

double as_double(nb::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    // -1.0 is also a legitimate value, so it counts as a failure only when an exception is set.
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

nb::object new_float(double v) { return nb::steal(PyFloat_FromDouble(v)); }

std::string text(nb::handle v) { return rt::str(v); }

// One log line decided under the lock and written after it is released.
struct Line {
    int level;
    std::string message;
};

std::string key_text(nb::handle key) {
    // The tuple is read without checks. In process this runs only after create has accepted the
    // key as a tuple of three. A key ("g", "s", 7) reads "group g, stream s, order 7".
    return "group " + text(PyTuple_GET_ITEM(key.ptr(), 0)) + ", stream " + text(PyTuple_GET_ITEM(key.ptr(), 1)) +
           ", order " + text(PyTuple_GET_ITEM(key.ptr(), 2));
}

}  // namespace

// Empties each queue in turn into the pending map and returns how many entries were stored. The
// lock is taken per entry and not for the whole drain, so other users of the maps get in between.
Py_ssize_t ResultsSynchronizer::collect(nb::handle run_event) {
    const rt::Logger &log = rt::root_logger();
    bool debug = log.enabled(rt::DEBUG);
    Py_ssize_t stored = 0;
    nb::list queues = snapshot(results_queues);
    for (nb::handle item : queues) {
        nb::handle deployment_id = PyTuple_GET_ITEM(item.ptr(), 0);
        nb::handle queue = PyTuple_GET_ITEM(item.ptr(), 1);
        // One try per queue: an ordinary failure ends the drain of this queue for the pass, its
        // remaining entries stay queued, and the loop goes on with the next deployment.
        try {
            for (;;) {
                nb::object entry = take(queue);
                if (!entry.is_valid()) break;
                nb::handle record = record_of(entry);
                nb::object stream_key = field(record, SY_NAME("stream_key"));
                nb::object group_key = field(record, SY_NAME("stream_group_key"));
                nb::object input_order = field(record, SY_NAME("input_order"));
                // The order group, stream, input order is fixed: create and key_text read the
                // parts by position. A field missing from the record goes in as None, since field
                // returns None for it.
                nb::object key = nb::steal(PyTuple_Pack(3, group_key.ptr(), stream_key.ptr(), input_order.ptr()));
                if (!key.is_valid()) throw nb::python_error();
                // Read before the lock is requested, so time spent waiting for the lock does not
                // make the result look younger.
                double now = rt::unix_time();
                {
                    // Hashing can run Python code of the key's parts, so it is done before the
                    // lock is taken.
                    Py_hash_t hash = hash_of(key);
                    Held held(lock);
                    // Fetched again for every entry and under the lock, because Python code can
                    // assign other maps to these attributes.
                    nb::dict results = pending_map(), times = timestamp_map();
                    nb::object slot = lookup(results, key, hash);
                    if (!slot.is_valid()) {
                        slot = nb::steal(PyDict_New());
                        store(results, key, slot, hash);
                    }
                    // A second result from the same deployment for the same key replaces the
                    // first, though results_consumed still counts both.
                    put(slot, deployment_id, record);
                    // Only the first arrival sets the time. With results at 10.0 and 12.0 the
                    // entry stays 10.0, and the timeout in process is measured from there.
                    if (!lookup(times, key, hash).is_valid()) store(times, key, new_float(now), hash);
                    add_to_stat(stats_map(), SY_NAME("results_consumed"));
                    ++stored;
                }
                if (debug)
                    log.debug("Collected result from " + text(deployment_id) + " for stream " + text(stream_key) +
                              ", stream group " + text(group_key));
            }
        } catch (nb::python_error &e) {
            // Exceptions such as KeyboardInterrupt are not swallowed here; they leave the drain at
            // once.
            if (!rt::is_ordinary(e)) throw;
            // Once the event is set, failures are dropped instead of being counted as errors.
            if (!event_is_set(run_event))
                record_error("Error collecting results from " + text(deployment_id) + ": " + error_text(e));
        }
    }
    return stored;
}

// Builds a record for each key that is complete or has waited too long, removes those keys and
// returns the records; sending them is left to the caller. create takes the same lock again while
// it is held here, so the lock must be one that its holder can take twice.
nb::list ResultsSynchronizer::process() {
    nb::list out;
    std::vector<Line> lines;
    const rt::Logger &log = rt::root_logger();
    bool debug = log.enabled(rt::DEBUG), warning = log.enabled(rt::WARNING);
    // One reading serves the whole pass, so all keys are judged against the same moment. create
    // reads its own end time, so a record's duration can be slightly above the age tested here.
    double now = rt::unix_time();
    {
        Held held(lock);
        nb::dict results = pending_map(), times = timestamp_map();
        Ids ids(deployment_ids);
        std::vector<nb::object> done;
        // Keys leave after the walk, so it never sees its map change. Both maps gain and
        // lose their keys together, so the times are walked alongside; a key found out of
        // step (a host edited a map) is looked up instead.
        Py_ssize_t pos = 0, time_pos = 0;
        PyObject *k, *v, *time_key, *time_value;
        while (PyDict_Next(results.ptr(), &pos, &k, &v)) {
            // PyDict_Next hands out borrowed references; owning them keeps key and results alive
            // while create runs Python code.
            nb::object key = nb::borrow(k), inner = nb::borrow(v);
            nb::object first;
            // Compares identity, not equality: collect stores the same key object in both maps. An
            // equal but different object simply takes the slower lookup.
            if (PyDict_Next(times.ptr(), &time_pos, &time_key, &time_value) && time_key == k)
                first = nb::borrow(time_value);
            else
                first = lookup(times, key);
            if (!first.is_valid()) {
                PyErr_SetObject(PyExc_KeyError, key.ptr());
                throw nb::python_error();
            }
            double age = now - as_double(first);
            bool complete = ids.all_in(inner);
            // The limit itself counts as timed out. With a timeout of 60.0 and a first arrival at
            // 100.0, a pass at 160.0 emits the key and one at 159.5 leaves it pending.
            bool timed_out = age >= sync_timeout;
            // Both flags can be true: a key completed only after its limit counts under
            // complete_syncs here, while create still marks the record as timed out and raises
            // timeouts.
            if (!complete && !timed_out) continue;
            out.append(create(key, inner, complete, timed_out, first));
            done.push_back(key);
            if (complete) {
                add_to_stat(stats_map(), SY_NAME("complete_syncs"));
                if (debug)
                    lines.push_back({rt::DEBUG, "Complete sync for " + key_text(key) + " with " +
                                                    std::to_string(length(inner)) + " deployments"});
            } else {
                // For two results out of three expected the line reads "2/3 deployments". The
                // first number counts all entries held for the key, including ids that are not
                // expected.
                add_to_stat(stats_map(), SY_NAME("partial_syncs"));
                if (warning)
                    lines.push_back({rt::WARNING, "Partial sync for " + key_text(key) + ": " +
                                                      std::to_string(length(inner)) + "/" + std::to_string(ids.size()) +
                                                      " deployments (timeout after " + fmt(new_float(age), ".2f") + "s)"});
            }
        }
        // The hash is computed once more per key and serves both removals. Each key is known to be
        // in both maps, as the walk found its arrival time.
        for (nb::object &key : done) {
            Py_hash_t hash = hash_of(key);
            remove(results, key, hash);
            remove(times, key, hash);
        }
        // Set to the number of keys left, not adjusted by a difference, so it corrects itself at
        // every pass.
        set_stat(stats_map(), SY_NAME("pending_keys"), nb::steal(PyLong_FromSsize_t(PyDict_GET_SIZE(results.ptr()))));
    }
    // Written outside the lock, so slow log handlers do not hold up other threads that need it.
    for (const Line &l : lines) log.log(l.level, l.message);
    return out;
}

namespace {

// The first stream group that is set among the results, else the last one read.
nb::object stream_group_of(nb::handle results) {
    // An empty map gives None. The test is for truth, so groups None, "" and "g1" in that order
    // give "g1".
    nb::object group = nb::none();
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(results.ptr(), &pos, &k, &v)) {
        nb::object record = nb::borrow(v);
        group = field(record, SY_NAME("stream_group_key"));
        if (rt::truthy(group)) break;
    }
    return group;
}

// Maps with every key of a record in its place and order: a copy is filled by replacing
// values, so it never grows while it is built. Made once, kept for good.
PyObject *shape(std::initializer_list<const char *> keys) {
    // The one reference is meant to be held in a static by the caller, so the dict is never freed.
    // None only reserves the place of each key.
    PyObject *d = PyDict_New();
    if (!d) throw nb::python_error();
    for (const char *k : keys)
        if (PyDict_SetItemString(d, k, Py_None) < 0) throw nb::python_error();
    return d;
}

#define SY_META_KEYS                                                                                           \
    "deployments_count", "expected_deployments", "complete", "timeout", "sync_duration_seconds",               \
        "sync_start_timestamp", "sync_end_timestamp", "missing_deployments", "sync_completeness_ratio",         \
        "synchronizer_version"

// Picks the shape with timeout_reason only for timed-out records, so other records lack that key
// altogether. The result is invalid if the copy failed, and create checks for that.
nb::object filled(bool timed_out_shape) {
    static PyObject *plain = shape({SY_META_KEYS});
    static PyObject *with_reason = shape({SY_META_KEYS, "timeout_reason"});
    return nb::steal(PyDict_Copy(timed_out_shape ? with_reason : plain));
}

nb::object record_shape() {
    static PyObject *record = shape({"stream_key", "input_order", "stream_group_key", "deployment_results",
                                     "synchronization_metadata"});
    return nb::steal(PyDict_Copy(record));
}

}  // namespace

const std::string &ResultsSynchronizer::timeout_reason() {
    if (reason_text.empty() || reason_for != sync_timeout) {
        reason_text = "Sync timeout after " + seconds_text(sync_timeout) + " seconds";
        reason_for = sync_timeout;
    }
    return reason_text;
}

// Builds the record and updates the timing statistics, but leaves the pending maps alone; process
// and force_sync_pending remove the keys. It can also be called from Python with arbitrary
// arguments, hence the checks on the key before its parts are read by position.
nb::dict ResultsSynchronizer::create(nb::handle key, nb::handle results, bool complete, bool timed_out,
                                     nb::handle first_arrival) {
    if (!PyTuple_Check(key.ptr()))
        rt::raise_text(PyExc_TypeError, "key must be a tuple, not " + rt::type_name(key));
    if (PyTuple_GET_SIZE(key.ptr()) != 3)
        rt::raise_text(PyExc_ValueError, "key must hold 3 items, not " + std::to_string(PyTuple_GET_SIZE(key.ptr())));
    rt::require_map(results, "deployment_results");
    double end = rt::unix_time();
    nb::object started = first_arrival.is_valid() ? nb::borrow(first_arrival) : lookup(timestamp_map(), key);
    // Without a known arrival the record starts and ends at the same moment, giving a duration of
    // 0.0.
    if (!started.is_valid()) started = new_float(end);
    double duration = end - as_double(started);
    nb::object seconds = new_float(duration);
    {
        Held held(lock);
        nb::dict s = stats_map();
        if (duration > as_double(stat(s, SY_NAME("max_sync_time")))) set_stat(s, SY_NAME("max_sync_time"), seconds);
        double avg = as_double(stat(s, SY_NAME("avg_sync_time")));
        double n = static_cast<double>(created);
        // Running mean over the records created so far: with 2 records averaging 1.5 and a new
        // duration of 3.0 it becomes (1.5 * 2 + 3.0) / 3 = 2.0. The first record sets the mean
        // directly.
        set_stat(s, SY_NAME("avg_sync_time"), created > 0 ? new_float((avg * n + duration) / (n + 1.0)) : seconds);
        ++created;
    }
    Ids ids(deployment_ids);
    Py_ssize_t expected = ids.size(), present = 0;
    nb::object missing = nb::steal(PyList_New(0));
    if (!missing.is_valid()) throw nb::python_error();
    // Only expected ids count as present. With a, b, c expected and results from a, b, x, present
    // is 2 and missing is [c], while deployments_count is 3. If the caller says complete, missing
    // stays empty.
    for (Py_ssize_t i = 0; i < expected; ++i) {
        if (contains(results, ids[i])) ++present;
        else if (!complete && PyList_Append(missing.ptr(), ids[i].ptr()) < 0) throw nb::python_error();
    }
    // No expected deployments gives 0.0 instead of a division by zero.
    double ratio = expected > 0 ? static_cast<double>(present) / static_cast<double>(expected) : 0.0;

    nb::object meta = filled(timed_out);
    if (!meta.is_valid()) throw nb::python_error();
    put(meta, SY_NAME("deployments_count"), nb::steal(PyLong_FromSsize_t(PyDict_GET_SIZE(results.ptr()))));
    put(meta, SY_NAME("expected_deployments"), nb::steal(PyLong_FromSsize_t(expected)));
    put(meta, SY_NAME("complete"), complete ? Py_True : Py_False);
    put(meta, SY_NAME("timeout"), timed_out ? Py_True : Py_False);
    put(meta, SY_NAME("sync_duration_seconds"), seconds);
    put(meta, SY_NAME("sync_start_timestamp"), started);
    put(meta, SY_NAME("sync_end_timestamp"), new_float(end));
    put(meta, SY_NAME("missing_deployments"), missing);
    put(meta, SY_NAME("sync_completeness_ratio"), new_float(ratio));
    put(meta, SY_NAME("synchronizer_version"), SY_NAME("2.0"));

    nb::object record = record_shape();
    if (!record.is_valid()) throw nb::python_error();
    put(record, SY_NAME("stream_key"), PyTuple_GET_ITEM(key.ptr(), 1));
    put(record, SY_NAME("input_order"), PyTuple_GET_ITEM(key.ptr(), 2));
    put(record, SY_NAME("stream_group_key"), stream_group_of(results));
    // A shallow copy: later changes to the pending map of this key do not reach the record, but
    // the deployments' own records are shared.
    put(record, SY_NAME("deployment_results"), nb::steal(PyDict_Copy(results.ptr())));
    put(record, SY_NAME("synchronization_metadata"), meta);
    if (timed_out) {
        const std::string &reason = timeout_reason();
        // The metadata is already inside the record, which refers to the same dict, so the reason
        // added here shows up there too.
        put(meta, SY_NAME("timeout_reason"), nb::str(reason.data(), reason.size()));
        Held held(lock);
        add_to_stat(stats_map(), SY_NAME("timeouts"));
    }
    return nb::steal<nb::dict>(record.release());
}

// Puts the record on the output queue. An argument of the wrong type raises to the caller, while
// ordinary failures after that check are recorded as errors and not thrown.
void ResultsSynchronizer::send(nb::handle record) {
    rt::require_map(record, "synchronized_result");
    try {
        PyObject *args[] = {synchronized_results_queue.ptr(), record.ptr()};
        PyObject *r = PyObject_VectorcallMethod(SY_NAME("put"), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (!r) throw nb::python_error();
        Py_DECREF(r);
        {
            // Counted only once the put has succeeded, and the lock is not taken around the put
            // itself, which may block on a bounded queue.
            Held held(lock);
            add_to_stat(stats_map(), SY_NAME("results_synchronized"));
        }
        // Read whether or not the line is written: a record without them is a fault to record.
        nb::object group = field(record, SY_NAME("stream_group_key"));
        nb::object stream = stat(record, SY_NAME("stream_key"));
        nb::object order = stat(record, SY_NAME("input_order"));
        rt::root_logger().lazy(rt::DEBUG, [&] {
            return "Sent synchronized result for group " + text(group) + ", stream " + text(stream) + ", order " +
                   text(order);
        });
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        record_error("Error sending synchronized result: " + error_text(e));
    }
}

// Emits every pending key now, whatever its age, and marks each record as timed out even when it
// is complete. It raises timeouts through create but neither complete_syncs nor partial_syncs. The
// number returned is of keys taken, not of successful sends.
Py_ssize_t ResultsSynchronizer::force_sync_pending() {
    std::vector<nb::object> records;
    Py_ssize_t count;
    {
        Held held(lock);
        nb::dict results = pending_map(), times = timestamp_map();
        count = PyDict_GET_SIZE(results.ptr());
        if (count == 0) return 0;
        Ids ids(deployment_ids);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(results.ptr(), &pos, &k, &v)) {
            nb::object key = nb::borrow(k), inner = nb::borrow(v);
            // No arrival time is passed, so create looks it up; a key without one gets a duration
            // of 0.0, where process would raise KeyError.
            records.push_back(create(key, inner, ids.all_in(inner), true));
        }
        // Cleared only after all records are built, so a failure in create leaves both maps as
        // they were.
        PyDict_Clear(results.ptr());
        PyDict_Clear(times.ptr());
        set_stat(stats_map(), SY_NAME("pending_keys"), nb::steal(PyLong_FromLong(0)));
    }
    // Sent after the lock is released, so a put that waits does not block collecting.
    for (nb::object &r : records) send(r);
    rt::root_logger().lazy(rt::INFO,
                           [&] { return "Force synchronized " + std::to_string(count) + " pending result keys"; });
    return count;
}

}  // namespace taloma::synchronizer
