// taloma_inference.deploy.aggregator.synchronizer: ResultsSynchronizer.
#include "common.hpp"

namespace taloma::synchronizer {

using namespace nb::literals;

namespace {

// Every counter has to be present from the start: stat raises KeyError for a missing name, and
// add_to_stat reads the old value before it writes.
nb::dict new_stats() {
    nb::dict s;
    for (const char *name : {"results_consumed", "results_synchronized", "partial_syncs", "complete_syncs", "timeouts"})
        s[name] = 0;
    s["start_time"] = nb::none();
    s["errors"] = 0;
    s["last_error"] = nb::none();
    s["last_error_time"] = nb::none();
    s["pending_keys"] = 0;
    s["avg_sync_time"] = 0.0;
    s["max_sync_time"] = 0.0;
    return s;
}

// Python code can assign any object to the attributes read through this, and callers go on to use
// dict macros that check nothing. Subclasses such as defaultdict pass.
nb::dict as_dict(nb::handle v, const char *name) {
    if (!PyDict_Check(v.ptr()))
        rt::raise_text(PyExc_TypeError, std::string(name) + " must be a dict, not " + rt::type_name(v));
    return nb::borrow<nb::dict>(v);
}

}  // namespace

// Gives None for an absent name, so a missing field and one stored as None look alike. A plain
// dict is read directly; anything else goes through its own get method, which respects an
// override.
nb::object field(nb::handle record, PyObject *name) {
    if (PyDict_CheckExact(record.ptr())) {
        PyObject *v = PyDict_GetItemWithError(record.ptr(), name);
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    PyObject *args[] = {record.ptr(), name};
    PyObject *v = PyObject_VectorcallMethod(SY_NAME("get"), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

// The strict counterpart of field: an absent name raises KeyError. Objects other than plain dicts
// are read through their own item access.
nb::object stat(nb::handle stats, PyObject *name) {
    PyObject *v;
    if (PyDict_CheckExact(stats.ptr())) {
        v = PyDict_GetItemWithError(stats.ptr(), name);
        if (v) return nb::borrow(v);
        // A null result without an exception means the key is absent, so the KeyError has to be
        // set here; a real lookup error is kept as it is.
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name);
        throw nb::python_error();
    }
    v = PyObject_GetItem(stats.ptr(), name);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

void set_stat(nb::handle stats, PyObject *name, nb::handle value) {
    if (PyObject_SetItem(stats.ptr(), name, value.ptr()) < 0) throw nb::python_error();
}

// Reads, adds and writes back in separate steps, so callers hold the lock; otherwise two threads
// could read the same value and lose one increment.
void add_to_stat(nb::handle stats, PyObject *name, long delta) {
    nb::object now = stat(stats, name);
    PyObject *sum;
    int overflow = 0;
    long v = PyLong_CheckExact(now.ptr()) ? PyLong_AsLongAndOverflow(now.ptr(), &overflow) : 0;
    // The bound leaves room for the small positive steps used here, so 41 plus 1 is added
    // natively. Larger integers, floats and other number types go through Python's own addition,
    // which does not overflow.
    if (PyLong_CheckExact(now.ptr()) && !overflow && v < (1L << 60)) {
        sum = PyLong_FromLong(v + delta);
    } else {
        nb::object step = nb::steal(PyLong_FromLong(delta));
        sum = PyNumber_Add(now.ptr(), step.ptr());
    }
    if (!sum) throw nb::python_error();
    set_stat(stats, name, nb::steal(sum));
}

Py_ssize_t length(nb::handle v) {
    Py_ssize_t n = PyObject_Length(v.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// Dicts are asked directly, other objects through their own containment test. The -1 of a failed
// test, such as an unhashable id, becomes an exception and not a "no".
bool contains(nb::handle map, nb::handle key) {
    int r = PyDict_Check(map.ptr()) ? PyDict_Contains(map.ptr(), key.ptr()) : PySequence_Contains(map.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// A list or tuple is held as it is, without a copy; any other iterable is read into a new list.
// Something that cannot be iterated raises TypeError with the given message.
Ids::Ids(nb::handle ids) {
    PyObject *seq = PySequence_Fast(ids.ptr(), "deployment_ids must be a sequence");
    if (!seq) throw nb::python_error();
    seq_ = nb::steal(seq);
}

// An empty list of expected ids is never complete, so such keys leave only by timeout or by force.
// Ids beyond the expected ones do no harm but do not help: with a and b expected, results from a
// and x pass the size test and then fail on b.
bool Ids::all_in(nb::handle results) const {
    // Fewer entries than expected ids cannot hold them all.
    if (size() == 0 || (PyDict_Check(results.ptr()) && PyDict_GET_SIZE(results.ptr()) < size())) return false;
    for (Py_ssize_t i = 0; i < size(); ++i)
        if (!contains(results, (*this)[i])) return false;
    return true;
}

// Same result as Python's format(): 61.237 with ".2f" gives "61.24".
std::string fmt(nb::handle value, const char *spec) {
    PyObject *s = PyObject_Format(value.ptr(), rt::literal_str(spec).ptr());
    if (!s) throw nb::python_error();
    return rt::str(nb::steal(s));
}

// Uses Python's repr of a float, so whole seconds keep their decimal: 60.0 and not 60.
std::string seconds_text(double v) { return rt::repr(nb::float_(v)); }

bool event_is_set(nb::handle event) {
    PyObject *args[] = {event.ptr()};
    PyObject *r = PyObject_VectorcallMethod(SY_NAME("is_set"), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw nb::python_error();
    int on = PyObject_IsTrue(r);
    // Released before the result is examined, so the reference is dropped on the failing path too.
    Py_DECREF(r);
    if (on < 0) throw nb::python_error();
    return on == 1;
}

nb::object new_event() {
    static nb::handle threading = rt::cached_import("threading");
    return threading.attr("Event")();
}

// Only the text of the exception, without its type or traceback; it can be empty for an exception
// raised without a message.
std::string error_text(const nb::python_error &e) { return rt::str(e.value()); }

// These three accessors check the attribute anew at each call, since Python can replace it between
// calls. The name passed is the Python attribute's, for the error message.
nb::dict ResultsSynchronizer::pending_map() const { return as_dict(pending, "_pending_results"); }
nb::dict ResultsSynchronizer::timestamp_map() const { return as_dict(timestamps, "_result_timestamps"); }
nb::dict ResultsSynchronizer::stats_map() const { return as_dict(stats, "stats"); }

namespace {

// Zero or below emits every key at its first pass; NaN or an infinity would keep an
// incomplete key pending for good.
double sync_timeout_of(nb::handle v) { return rt::finite_number(v, "sync_timeout"); }

}  // namespace

// The queue map is kept by reference, so collect sees queues added to it later. deployment_ids is
// a list of the keys at construction: a queue added afterwards is drained, but its id is not
// waited for unless it is added to that list too.
ResultsSynchronizer::ResultsSynchronizer(nb::handle queues, nb::handle timeout) {
    rt::require_map(queues, "results_queues");
    // Converted before any member is assigned, so an invalid timeout fails before the queue, the
    // event and the lock are made.
    double timeout_s = sync_timeout_of(timeout);
    static nb::handle queue_mod = rt::cached_import("queue");
    static nb::handle collections = rt::cached_import("collections");
    results_queues = nb::borrow(queues);
    synchronized_results_queue = queue_mod.attr("Queue")();
    sync_timeout = timeout_s;
    deployment_ids = nb::steal(PyDict_Keys(queues.ptr()));
    if (!deployment_ids.is_valid()) throw nb::python_error();
    stop_event = new_event();
    lock = new_lock();
    thread = nb::none();
    // The factory serves Python code that indexes the map; collect bypasses it and creates the
    // inner dict itself.
    pending = collections.attr("defaultdict")(nb::handle((PyObject *) &PyDict_Type));
    timestamps = nb::dict();
    stats = new_stats();
}

// Counts the error and keeps its text and time under the lock, so the three values belong
// together, then logs after the lock is released.
void ResultsSynchronizer::record_error(std::string_view text) {
    nb::str message(text.data(), text.size());
    {
        Held held(lock);
        nb::dict s = stats_map();
        add_to_stat(s, SY_NAME("errors"));
        s["last_error"] = message;
        s["last_error_time"] = rt::unix_time();
    }
    rt::root_logger().lazy(rt::ERROR, [&] { return "Synchronizer error: " + std::string(text); });
}

namespace {

ResultsSynchronizer &self_of(nb::handle self) { return nb::cast<ResultsSynchronizer &>(self); }

}  // namespace

// The state is exposed for writing, maps and lock included, which is why the methods fetch and
// check the maps at each use. Setting sync_timeout goes through the same number check as the
// constructor.
void bind(nb::module_ &m) {
    using RS = ResultsSynchronizer;
    nb::class_<RS>(m, "ResultsSynchronizer", nb::type_slots(rt::gc_slots<RS>), nb::is_weak_referenceable(),
                   "Matches the results of one input across all deployments of a pipeline.")
        .def("__init__", [](RS *p, nb::handle queues, nb::handle timeout) { new (p) RS(queues, timeout); },
             "results_queues"_a.none(), "sync_timeout"_a.none() = 60.0)
        .def_rw("results_queues", &RS::results_queues)
        .def_rw("synchronized_results_queue", &RS::synchronized_results_queue)
        .def_prop_rw("sync_timeout", [](const RS &s) { return s.sync_timeout; },
                     [](RS &s, nb::handle v) { s.sync_timeout = sync_timeout_of(v); }, "value"_a.none())
        .def_rw("deployment_ids", &RS::deployment_ids)
        .def_rw("_is_running", &RS::is_running)
        .def_rw("_stop_synchronization", &RS::stop_event)
        .def_rw("_lock", &RS::lock)
        .def_rw("_synchronization_thread", &RS::thread)
        .def_rw("_pending_results", &RS::pending)
        .def_rw("_result_timestamps", &RS::timestamps)
        .def_rw("stats", &RS::stats)
        .def("_record_error",
             [](RS &s, nb::handle text) {
                 // Checked first, so a wrong type is reported under the argument's name and not as
                 // a failed cast.
                 rt::require_text(text, "error_message");
                 s.record_error(nb::cast<std::string>(text));
             },
             "error_message"_a.none())
        .def("_collect_results_from_queues", [](RS &s) { return s.collect(s.stop_event); })
        .def("_process_synchronized_results", &RS::process)
        .def("_create_synchronized_result",
             [](RS &s, nb::handle key, nb::handle results, nb::handle complete, nb::handle timeout) {
                 // The flags accept any object and are judged by truth. No arrival time is passed,
                 // so create takes it from the timestamp map.
                 return s.create(key, results, rt::truthy(complete), rt::truthy(timeout));
             },
             "key"_a.none(), "deployment_results"_a.none(), "is_complete"_a.none(), "is_timeout"_a.none())
        .def("_send_synchronized_result", &RS::send, "synchronized_result"_a.none())
        .def("force_sync_pending", &RS::force_sync_pending)
        .def("start_synchronization", [](nb::handle self) { return self_of(self).start(self); })
        .def("stop_synchronization", &RS::stop)
        .def("_synchronization_worker", [](nb::handle self) { worker_target(self, self_of(self).stop_event)(); })
        .def("get_stats", &RS::get_stats)
        .def("get_health_status", &RS::get_health_status)
        .def("cleanup", &RS::cleanup);
}

}  // namespace taloma::synchronizer

TALOMA_MODULE(synchronizer, m,
              "Results synchronizer: matches the results of one input across a pipeline's deployments.") {
    taloma::synchronizer::bind_lock(m);
    taloma::synchronizer::bind(m);
}
