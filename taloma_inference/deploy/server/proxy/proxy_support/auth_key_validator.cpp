// AuthKeyValidator: the deployment's unexpired auth keys, refreshed from the backend on
// a thread of its own and checked, expiry included, for every request.
#include <cmath>
#include <limits>

#include <nanobind/stl/string.h>

#include "support.hpp"

namespace taloma::proxy_support {

using namespace nb::literals;

// Answers for each request whether an auth key is known and unexpired, from a map that a
// background refresh replaces. start() runs refresh_step() in a loop thread; each step calls
// update_auth_keys(), which fetches the list through rpc, parses each expiry and builds a fresh
// dict before it installs it in key_expiry. check() and keys() read just that field, so a request
// never waits for the network. The map starts empty, so check() refuses every key until a refresh
// completes or set_keys() installs some. stop() sets stop_event, which ends the refreshing.
AuthKeyValidator::AuthKeyValidator(nb::object deployment_id_, nb::object session_) {
    rt::require_text(deployment_id_, "deployment_id");
    deployment_id = std::move(deployment_id_);
    session = std::move(session_);
    rpc = session.attr("rpc");
    auth_keys_info = nb::none();
    stop_event = rt::cached_import("threading").attr("Event")();
    key_expiry = nb::dict();
}

nb::object AuthKeyValidator::keys() const {
    return nb::steal(PySet_New(key_expiry.ptr()));
}

// Keys put in by hand carry no expiry of their own.
void AuthKeyValidator::set_keys(nb::handle keys) {
    // An exact set or frozenset is accepted; a list or a subclass of set raises TypeError and
    // leaves the map as it was.
    if (!PyAnySet_CheckExact(keys.ptr()))
        throw nb::type_error(("auth_keys must be set, not " + rt::type_name(keys)).c_str());
    nb::dict fresh;
    // Infinity is above any clock reading in check(), so these keys hold until a completed refresh
    // replaces the map.
    nb::object forever = nb::float_(std::numeric_limits<double>::infinity());
    for (nb::handle k : keys) fresh[k] = forever;
    key_expiry = fresh;
}

bool AuthKeyValidator::check(nb::handle auth_key) const {
    // Answering here also keeps unhashable values, such as a list, from raising TypeError in the
    // dict lookup.
    if (!PyUnicode_Check(auth_key.ptr())) return false;
    // Hold the installed map while looking: a refresh may replace the field meanwhile.
    nb::object current = key_expiry;
    PyObject *expiry = PyDict_GetItemWithError(current.ptr(), auth_key.ptr());
    // Null stands for both a missing key and a failed lookup; the pending Python error tells them
    // apart.
    if (!expiry) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    double at = PyFloat_AsDouble(expiry);
    // -1.0 is PyFloat_AsDouble's failure mark but also a possible value, so the error indicator
    // decides.
    if (at == -1.0 && PyErr_Occurred()) throw nb::python_error();
    // The comparison is strict: with an expiry of 1000.0 a key passes at 999.9 and is refused at
    // 1000.0.
    return at > rt::unix_time();
}

void AuthKeyValidator::start(nb::handle self) {
    // Holds the validator weakly; the pauses run outside C++ (exit-safe).
    rt::PyThread::start_loop("", false, self, stop_event, kExitJoinSeconds,
                             [](nb::handle owner) { return nb::cast<AuthKeyValidator &>(owner).refresh_step(); });
}

void AuthKeyValidator::stop() { stop_event.attr("set")(); }

// Rewrites the text into a form datetime.fromisoformat() reads, then returns epoch seconds. A time
// ending in "05.5Z" first becomes "05.5+00:00" and then "05.500000+00:00".
double AuthKeyValidator::parse_expiry_time(nb::handle text) {
    rt::require_text(text, "expiry_time_str");
    nb::object s = nb::borrow(text);
    if (nb::cast<bool>(s.attr("endswith")("Z"))) s = s.attr("replace")("Z", "+00:00");
    if (PySequence_Contains(s.ptr(), nb::str(".").ptr()) == 1) {
        nb::tuple parts = nb::borrow<nb::tuple>(s.attr("partition")("."));
        nb::object before = parts[0], rest = parts[2];
        // Only the part after the dot is searched, so the hyphens of the date are not taken for an
        // offset sign. A fraction with no offset matches neither sign and stays as written.
        for (const char *sign : {"+", "-"}) {
            if (PySequence_Contains(rest.ptr(), nb::str(sign).ptr()) != 1) continue;
            nb::tuple split = nb::borrow<nb::tuple>(rest.attr("partition")(sign));
            // Padding before the cut gives six digits for any length: "5" becomes "500000", and
            // "1234567" becomes "123456", cut and not rounded.
            nb::object padded = split[0] + nb::str("000000");
            nb::object fraction = nb::steal(PySequence_GetSlice(padded.ptr(), 0, 6));
            if (!fraction.is_valid()) throw nb::python_error();
            s = before + nb::str(".") + fraction + nb::str(sign) + split[2];
            break;
        }
    }
    static nb::handle datetime = rt::cached_import("datetime").attr("datetime");
    // Without an offset the text is local time, as datetime reads it.
    return nb::cast<double>(datetime.attr("fromisoformat")(s).attr("timestamp")());
}

void AuthKeyValidator::update_auth_keys() {
    const rt::Logger &log = rt::root_logger();
    try {
        nb::str path(("/v1/inference/" + nb::cast<std::string>(deployment_id)).c_str());
        nb::object reply = rpc.attr("get")(path, "raise_exception"_a = false);
        // An unsuccessful reply returns normally: the present keys stay, and refresh_step() takes
        // its 60 second pause, not the 5 second one.
        if (!rt::truthy(reply.attr("get")("success"))) {
            log.error("Failed to fetch auth keys");
            return;
        }
        nb::object listed = reply["data"]["authKeys"];
        nb::object info;
        if (!rt::truthy(listed)) {
            info = nb::list();
        } else if (PyList_Check(listed.ptr())) {
            info = listed;
        } else {
            rt::raise_text(PyExc_TypeError, "authKeys must be list, not " + rt::type_name(listed));
        }
        auth_keys_info = info;
        // An empty list ends here, before key_expiry is replaced, so keys loaded earlier stay
        // until their own expiry.
        if (nb::len(info) == 0) {
            log.debug("No auth keys found for deployment");
            return;
        }

        double now = rt::unix_time();
        nb::dict fresh;
        for (nb::handle entry : nb::borrow<nb::list>(info)) {
            try {
                double expiry = parse_expiry_time(entry["expiryTime"]);
                if (!(expiry > now)) {
                    log.debug("Skipping expired auth key");
                    continue;
                }
                nb::object key = entry["key"];
                // A key listed twice keeps its latest expiry.
                PyObject *seen = PyDict_GetItemWithError(fresh.ptr(), key.ptr());
                // An unhashable key raises TypeError, which the entry's catch does not cover, so
                // the refresh fails as a whole and the old map stays.
                if (!seen && PyErr_Occurred()) throw nb::python_error();
                if (!seen || PyFloat_AsDouble(seen) < expiry) fresh[key] = nb::float_(expiry);
            } catch (nb::python_error &e) {
                // A missing field or an unreadable date drops only that entry.
                if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_ValueError)) throw;
                log.lazy(rt::ERROR, [&] { return "Invalid auth key data: " + rt::str(e.value()); });
            }
        }
        // Installed only after the loop, so an error on the way leaves the old map in use. If
        // every entry was skipped, the map is now empty.
        key_expiry = fresh;
        log.lazy(rt::DEBUG, [&] { return "Successfully loaded " + std::to_string(nb::len(fresh)) + " valid auth keys"; });
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        log.lazy(rt::ERROR, [&] { return "Error fetching auth keys: " + rt::str(e.value()); });
        // Thrown on after logging so that refresh_step() sees the failure and retries sooner.
        throw;
    }
}

std::optional<double> AuthKeyValidator::refresh_step() {
    // Tested before the fetch, so a stop during the pause prevents one more request.
    if (nb::cast<bool>(stop_event.attr("is_set")())) return std::nullopt;
    try {
        update_auth_keys();
        return 60.0;
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        rt::root_logger().lazy(rt::ERROR, [&] { return "Error in auth key update loop: " + rt::str(e.value()); });
        return 5.0;
    }
}

// Event.wait() returns early once stop_event is set, and the next refresh_step() then yields
// nothing, so a stop need not sit out the 60 seconds.
void AuthKeyValidator::update_auth_keys_loop() {
    while (std::optional<double> pause = refresh_step()) stop_event.attr("wait")(*pause);  // releases the GIL
}

namespace {

int validator_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    // Until the constructor has finished there are no C++ fields to read, yet the collector may
    // already call this.
    if (!nb::inst_ready(self)) return 0;
    auto *v = nb::inst_ptr<AuthKeyValidator>(self);
    for (nb::object *o : {&v->deployment_id, &v->session, &v->rpc, &v->auth_keys_info, &v->stop_event, &v->key_expiry})
        Py_VISIT(o->ptr());
    return 0;
}

int validator_clear(PyObject *self) {
    auto *v = nb::inst_ptr<AuthKeyValidator>(self);
    // stop_event and key_expiry are left alone, so is_set() and check() still find an Event and a
    // dict.
    for (nb::object *o : {&v->session, &v->rpc, &v->auth_keys_info}) *o = nb::none();
    return 0;
}

PyType_Slot validator_slots[] = {{Py_tp_traverse, (void *) validator_traverse},
                                 {Py_tp_clear, (void *) validator_clear},
                                 {0, nullptr}};

}  // namespace

void bind_auth_key_validator(nb::module_ &m) {
    nb::class_<AuthKeyValidator>(m, "AuthKeyValidator", nb::is_weak_referenceable(), nb::type_slots(validator_slots))
        .def(nb::init<nb::object, nb::object>(), "deployment_id"_a.none(), "session"_a.none())
        .def_rw("deployment_id", &AuthKeyValidator::deployment_id)
        .def_rw("session", &AuthKeyValidator::session)
        .def_rw("rpc", &AuthKeyValidator::rpc)
        .def_rw("auth_keys_info", &AuthKeyValidator::auth_keys_info)
        .def_prop_rw("auth_keys", &AuthKeyValidator::keys,
                     [](AuthKeyValidator &v, nb::handle keys) { v.set_keys(keys); })
        .def_rw("_stop", &AuthKeyValidator::stop_event)
        .def("start", [](nb::handle self) { nb::cast<AuthKeyValidator &>(self).start(self); })
        .def("stop", &AuthKeyValidator::stop)
        .def("__call__", [](AuthKeyValidator &v, nb::handle key) { return v.check(key); },
             "auth_key"_a.none())
        .def("update_auth_keys", &AuthKeyValidator::update_auth_keys)
        .def("update_auth_keys_loop", &AuthKeyValidator::update_auth_keys_loop)
        .def("_parse_expiry_time",
             [](AuthKeyValidator &, nb::handle text) { return AuthKeyValidator::parse_expiry_time(text); },
             "expiry_time_str"_a.none());
}

}  // namespace taloma::proxy_support
