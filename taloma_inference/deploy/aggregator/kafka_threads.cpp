/*
 * Wraps Python C API calls so that a failure surfaces as a C++ exception and results come back as
 * owned references, and counts the users of a Kafka client to settle who closes it.
 * import_platform_names has to run before kafka_client_type, which reads the class from the module
 * stored there. A run goes begin_run, enter, leave, with close_now_or_defer at its stop. Unless a
 * newer run has begun, whichever of the last user's leave and close_now_or_defer comes later
 * returns true, and its caller closes the client.
 */
#include "kafka_threads.hpp"

#include <chrono>
#include <thread>

namespace taloma::aggregator {

namespace {

// Takes over a new reference. A borrowed one must not be passed, as its count would drop once too
// often; null means a Python error is already set.
nb::object checked(PyObject *r) {
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// A unique object used as the default for `get`, compared by identity, so a stored None is still
// told apart from an absent key.
PyObject *missing() {
    static PyObject *marker = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    return marker;
}

PyObject *this_module = nullptr;  // kept for good, like every loaded module

}  // namespace

void import_platform_names(nb::module_ &m) {
    this_module = m.inc_ref().ptr();
    m.attr("TalomaKafkaDeployment") =
        nb::module_::import_("taloma_inference.deploy.stream.kafka_link").attr("TalomaKafkaDeployment");
    m.attr("Session") = nb::module_::import_("taloma_common.session").attr("Session");
}

nb::object kafka_client_type() { return nb::borrow(this_module).attr("TalomaKafkaDeployment"); }

nb::object call_method(nb::handle obj, PyObject *method) {
    return checked(PyObject_CallMethodNoArgs(obj.ptr(), method));
}

nb::object call_method(nb::handle obj, PyObject *method, nb::handle arg) {
    return checked(PyObject_CallMethodOneArg(obj.ptr(), method, arg.ptr()));
}

nb::object find(nb::handle map, PyObject *key) {
    if (PyDict_Check(map.ptr())) {
        // Gives a borrowed reference, and null both for an absent key and for a failed hash or
        // comparison; the error indicator tells the two apart.
        PyObject *v = PyDict_GetItemWithError(map.ptr(), key);
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    nb::object v = checked(PyObject_CallMethodObjArgs(map.ptr(), AGG_NAME("get"), key, missing(), nullptr));
    return v.ptr() == missing() ? nb::object() : v;
}

nb::list items_of(nb::handle map) {
    return nb::steal<nb::list>(checked(PySequence_List(call_method(map, AGG_NAME("items")).ptr())).release());
}

nb::object new_event() {
    static nb::handle threading = rt::cached_import("threading");
    return threading.attr("Event")();
}

bool is_set(nb::handle event) {
    static PyObject *event_type = nb::object(rt::cached_import("threading").attr("Event")).release().ptr();
    if (Py_TYPE(event.ptr()) == reinterpret_cast<PyTypeObject *>(event_type)) {
        // threading.Event keeps its state in `_flag`: read once per message, it spares a
        // Python call. Anything else (a subclass, a double) is asked.
        PyObject *flag = PyObject_GetAttr(event.ptr(), AGG_NAME("_flag"));
        if (flag && (flag == Py_True || flag == Py_False)) {
            bool on = flag == Py_True;
            Py_DECREF(flag);
            return on;
        }
        // A missing or non-bool `_flag` is no failure here: the error is cleared and the event's
        // own is_set decides.
        Py_XDECREF(flag);
        PyErr_Clear();
    }
    return rt::truthy(call_method(event, AGG_NAME("is_set")));
}

void set_event(nb::handle event) { call_method(event, AGG_NAME("set")); }

bool thread_alive(nb::handle thread) { return rt::truthy(call_method(thread, AGG_NAME("is_alive"))); }

void pause(double seconds) {
    rt::wait_without_gil([seconds] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
}

nb::object now() { return checked(PyFloat_FromDouble(rt::unix_time())); }

std::string text_of(const nb::python_error &e) { return rt::str(e.value()); }

nb::str to_str(const std::string &s) { return nb::str(s.data(), s.size()); }

nb::object item(nb::handle map, PyObject *key) { return checked(PyObject_GetItem(map.ptr(), key)); }

void put(nb::handle map, PyObject *key, nb::handle value) {
    if (PyObject_SetItem(map.ptr(), key, value.ptr()) < 0) throw nb::python_error();
}

// A read followed by a separate write, so callers that share `stats` between threads must hold
// their lock around it. The key must already exist, or item throws.
void add_one(nb::handle stats, PyObject *key) {
    static PyObject *one = PyLong_FromLong(1);
    put(stats, key, py_add(item(stats, key), one));
}

nb::object py_add(nb::handle a, nb::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
nb::object py_sub(nb::handle a, nb::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
nb::object py_div(nb::handle a, nb::handle b) { return checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

bool py_less(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

void verdict(nb::handle report, const char *status, const std::string &reason) {
    put(report, AGG_NAME("status"), nb::str(status));
    put(report, AGG_NAME("reason"), to_str(reason));
}

nb::object daemon_thread(const std::string &thread_name, std::function<void()> body) {
    static nb::handle threading = rt::cached_import("threading");
    nb::object target = rt::thread_target(std::move(body));
    return threading.attr("Thread")(nb::arg("target") = target, nb::arg("name") = to_str(thread_name),
                                    nb::arg("daemon") = true);
}

// User counts are kept, because a thread that outlived its stop may still be inside the client;
// just the pending closes are dropped.
uint64_t ClientUses::begin_run() {
    for (auto &entry : uses_) entry.second.close_pending = false;
    return ++run_;
}

void ClientUses::enter(const std::string &client) { ++uses_[client].users; }

bool ClientUses::leave(const std::string &client) {
    Use &use = uses_[client];
    // The count drops before anything is tested. With two users and a close pending, the first
    // leave gives 2 - 1 = 1 and returns false; the second reaches 0 and returns true.
    if (--use.users > 0 || !use.close_pending) return false;
    use.close_pending = false;
    return true;
}

bool ClientUses::close_now_or_defer(const std::string &client, uint64_t stopped_run) {
    // If run 1 is still being stopped when run 2 begins, 1 != 2 and the client stays open for run
    // 2.
    if (stopped_run != run_) return false;
    Use &use = uses_[client];
    if (use.users == 0) return true;
    use.close_pending = true;
    return false;
}

}  // namespace taloma::aggregator
