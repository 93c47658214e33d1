// AutofeedStats: made, counted into and copied here; the owner holds its lock around
// every call.
#include "support.hpp"

namespace taloma::autofeed_support {

namespace {

using namespace nb::literals;

nb::handle key(const char *k) { return rt::literal_str(k); }

// PyDict_SetItem takes its own references to key and value, so callers may pass temporaries such
// as a fresh nb::dict().
void set(nb::handle map, const char *k, nb::handle v) {
    if (PyDict_SetItem(map.ptr(), key(k).ptr(), v.ptr()) < 0) throw nb::python_error();
}

// stats[k], with the KeyError a lookup raises.
nb::object item(nb::handle map, const char *k) {
    // A null result means either a missing key or a failed lookup. PyErr_Occurred tells them
    // apart, so an error already raised is not replaced by a KeyError.
    PyObject *v = PyDict_GetItemWithError(map.ptr(), key(k).ptr());
    if (!v) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key(k).ptr());
        throw nb::python_error();
    }
    return nb::borrow(v);
}

nb::object now() { return nb::float_(rt::unix_time()); }

// The list may come under either of two names. The alias is used when ids is None, and giving both
// raises TypeError, as a repeated argument would.
nb::dict create_stats(nb::handle ids, nb::handle alias) {
    if (!alias.is_none()) {
        if (!ids.is_none())
            rt::raise_text(PyExc_TypeError, "create_autofeed_stats() got multiple values for argument 'feed_gateway_ids'");
        ids = alias;
    }
    // Has to precede PyList_GET_SIZE below, which does no type check of its own.
    rt::require_list(ids, "feed_gateway_ids");
    // The record holds the caller's own list, not a copy. Later changes to that list show under
    // feed_gateway_ids, while total_gateways keeps the length counted here.
    nb::dict stats;
    set(stats, "enabled", Py_True);
    set(stats, "feed_gateway_ids", ids);
    set(stats, "active_streams", nb::dict());
    set(stats, "failed_streams", nb::dict());
    set(stats, "total_gateways", nb::int_(PyList_GET_SIZE(ids.ptr())));
    set(stats, "camera_configs_loaded", nb::int_(0));
    set(stats, "start_time", Py_None);
    set(stats, "errors", nb::int_(0));
    set(stats, "last_error", Py_None);
    set(stats, "last_error_time", Py_None);
    return stats;
}

void record_error(nb::handle stats, nb::handle message) {
    rt::require_map(stats, "stats");
    rt::require_text(message, "error_message");
    // Read before anything is written, so a record without "errors" raises KeyError and stays as
    // it was.
    nb::object errors = item(stats, "errors");
    nb::object one = nb::int_(1);
    nb::object more = nb::steal(PyNumber_Add(errors.ptr(), one.ptr()));
    if (!more.is_valid()) throw nb::python_error();
    set(stats, "errors", more);
    set(stats, "last_error", message);
    set(stats, "last_error_time", now());
}

bool is(nb::handle text, const char *word) {
    return PyUnicode_CompareWithASCIIString(text.ptr(), word) == 0;
}

// Acts on four status words: "starting" and "running" create the gateway's entry if needed,
// "stopped" and "failed" change an existing one. Another text changes nothing and raises nothing.
void update_status(nb::handle stats, nb::handle gateway_id, nb::handle status, nb::handle camera_count) {
    rt::require_map(stats, "stats");
    rt::require_text(gateway_id, "gateway_id");
    rt::require_text(status, "status");
    rt::optional_int(camera_count, "camera_count");
    const bool starting = is(status, "starting");
    if (starting || is(status, "running")) {
        nb::object streams = item(stats, "active_streams");
        PyObject *found = PyDict_GetItemWithError(streams.ptr(), gateway_id.ptr());
        if (!found && PyErr_Occurred()) throw nb::python_error();
        // entry is the same dictionary that active_streams holds, whether found or just inserted,
        // so the writes below update the record in place.
        nb::object entry = found ? nb::borrow(found) : nb::object(nb::dict());
        if (!found && PyDict_SetItem(streams.ptr(), gateway_id.ptr(), entry.ptr()) < 0) throw nb::python_error();
        entry[key("status")] = status;
        if (!camera_count.is_none()) entry[key("cameras")] = camera_count;
        // A move from "starting" to "running" keeps the first time. An entry first created by
        // "running" has no start_time.
        if (starting) entry[key("start_time")] = now();
    } else if (is(status, "stopped") || is(status, "failed")) {
        nb::object streams = item(stats, "active_streams");
        PyObject *found = PyDict_GetItemWithError(streams.ptr(), gateway_id.ptr());
        if (!found && PyErr_Occurred()) throw nb::python_error();
        // The entry keeps its other fields and its place in active_streams; an unknown gateway is
        // passed over.
        if (found) nb::borrow(found)[key("status")] = status;
    }
}

// Works on a shallow copy, so runtime_seconds is not added to the caller's record, but nested
// values such as active_streams are still shared with it. With start_time 100.0 and a current time
// of 160.5, runtime_seconds is 60.5.
nb::dict runtime_stats(nb::handle stats) {
    rt::require_map(stats, "stats");
    nb::dict copy = nb::steal<nb::dict>(PyDict_Copy(stats.ptr()));
    nb::object start = item(copy, "start_time");
    // create_stats leaves start_time at None, and until a caller sets it the runtime is reported
    // as 0.
    if (rt::truthy(start)) {
        nb::object t = now();
        nb::object elapsed = nb::steal(PyNumber_Subtract(t.ptr(), start.ptr()));
        if (!elapsed.is_valid()) throw nb::python_error();
        set(copy, "runtime_seconds", elapsed);
    } else {
        set(copy, "runtime_seconds", nb::int_(0));
    }
    return copy;
}

// Returns the first problem found as (False, message), or (True, "") when there is none. The order
// matters: attributes are read only once the configuration itself has passed. An attribute that
// does not exist raises instead of giving a pair.
nb::tuple validate(nb::handle config) {
    auto pair = [](bool ok, const char *message) { return nb::make_tuple(nb::bool_(ok), nb::str(message)); };
    if (!rt::truthy(config)) return pair(false, "Gateway configuration is None");
    if (!rt::truthy(config.attr("id_service"))) return pair(false, "No deployment ID found in gateway configuration");
    if (!rt::truthy(config.attr("camera_group_ids")))
        return pair(false, "No camera group IDs found in gateway configuration");
    return pair(true, "");
}

}  // namespace

void bind_stats(nb::class_<Utils> &cls) {
    // The alias can be passed by keyword only. Further down, validate is bound under two names, so
    // both give the same answers.
    cls.def_static("create_autofeed_stats", &create_stats, "feed_gateway_ids"_a.none() = nb::none(), nb::kw_only(),
                   "streaming_gateway_ids"_a.none() = nb::none())
        .def_static("record_error", &record_error, "stats"_a.none(), "error_message"_a.none())
        .def_static("update_stream_status", &update_status, "stats"_a.none(), "gateway_id"_a.none(),
                    "status"_a.none(), "camera_count"_a.none() = nb::none())
        .def_static("calculate_runtime_stats", &runtime_stats, "stats"_a.none())
        .def_static("validate_streaming_gateway_config", &validate, "gateway_config"_a.none())
        .def_static("validate_feed_gateway_config", &validate, "gateway_config"_a.none());
}

}  // namespace taloma::autofeed_support
