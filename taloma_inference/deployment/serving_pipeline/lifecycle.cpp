// Lifecycle and status of one pipeline: start, stop, status, details, the waits, reload,
// and the two operations the backend does not offer yet.
#include <chrono>

#include "common.hpp"

namespace taloma::serving_pipeline {

namespace {

// Binds the operations on one serving pipeline: start, stop, status, details, two polling waits,
// refresh, update and delete. Constant tables hold the route and texts of each request, and a
// small helper passes them to the pipeline's own request method. Results come back as (result,
// error, message), while the waits put a bool first and refresh raises on failure. The pipeline's
// local config is shared state: a successful start, stop or status call changes its status, and
// details replaces it whole.
struct Request {
    const char *method, *prefix, *success, *failure;
};

constexpr Request kStart{"put", "/v1/inference/start_serving_pipeline/", "Inference pipeline started successfully",
                         "Failed to start inference pipeline"};
constexpr Request kStop{"put", "/v1/inference/stop_serving_pipeline/", "Inference pipeline stopped successfully",
                        "Failed to stop inference pipeline"};
constexpr Request kStatus{"get", "/v1/inference/get_serving_pipeline/", "Pipeline status retrieved successfully",
                          "Failed to retrieve pipeline status"};
// Same route as kStatus; only the texts differ. What sets the two apart is how much of the reply
// is copied into the config.
constexpr Request kDetails{"get", "/v1/inference/get_serving_pipeline/", "Pipeline details retrieved successfully",
                           "Failed to retrieve pipeline details"};

// The status text that ends the wait, the message on success and the error given when time runs
// out.
struct Wait {
    const char *target, *reached, *timeout;
};

constexpr Wait kReady{"ready", "Pipeline is ready", "Timeout waiting for pipeline to be ready"};
constexpr Wait kActive{"active", "Pipeline is active", "Timeout waiting for pipeline to be active"};

Answer send(Pipeline &p, const Request &r, nb::handle id, nb::handle params = nb::handle()) {
    return p.request(r.method, r.prefix, id, params, r.success, r.failure);
}

// Without a config there is nowhere to keep a status, so the call does nothing and the backend's
// answer still reaches the caller.
void set_status(Pipeline &p, nb::handle status) {
    if (p.has_config()) p.config.attr("status") = status;
}

nb::object started(Pipeline &p) {
    nb::object id = p.id();
    if (!rt::truthy(id)) return failed(kMissingId);
    Answer a = send(p, kStart, id);
    // The backend has only accepted the request here, so the local status is set to a transitional
    // value until a later status or details call replaces it.
    if (!rt::truthy(a.error)) set_status(p, nb::str("starting"));
    return a.tuple();
}

nb::object stopped(Pipeline &p, nb::handle force) {
    nb::object id = p.id();
    if (!rt::truthy(id)) return failed(kMissingId);
    nb::dict params;
    // Sent as the text "true", and only when asked for; otherwise the parameters stay empty and no
    // force key is sent.
    if (rt::truthy(force)) params["force"] = "true";
    Answer a = send(p, kStop, id, params);
    if (!rt::truthy(a.error)) set_status(p, nb::str("stopping"));
    return a.tuple();
}

nb::object status_of(Pipeline &p) {
    nb::object id = p.id();
    if (!rt::truthy(id)) return failed(kMissingId);
    Answer a = send(p, kStatus, id);
    // An error or an empty result leaves the local status as it was. A result without a status key
    // sets it to None.
    if (!rt::truthy(a.error) && rt::truthy(a.result) && p.has_config())
        set_status(p, a.result.attr("get")("status"));
    return a.tuple();
}

nb::object details_of(Pipeline &p) {
    nb::object id = p.id();
    if (!rt::truthy(id)) return failed(kMissingId);
    Answer a = send(p, kDetails, id);
    // The result is replaced with None on an error, so callers of details get data only together
    // with an empty error.
    if (rt::truthy(a.error)) return answer(nb::none(), a.error, a.message);
    if (!rt::truthy(a.result)) return answer(nb::none(), nb::str("No pipeline data received"), a.message);
    try {
        // Replaced directly: the registry objects stay bound to the id they were built with.
        if (p.has_config()) p.config = config_from_dict(a.result);
    } catch (nb::python_error &e) {
        // The config is assigned only after parsing succeeds, so a reply that cannot be parsed
        // leaves the old one in place and is reported as an answer.
        if (!rt::is_ordinary(e)) throw;
        return answer(nb::none(), "Failed to parse pipeline details: " + rt::str(e.value()), "Parse error");
    }
    return answer(a.result, nb::none(), a.message);
}

// The match is exact and case-sensitive. A status of None compares unequal, and a comparison that
// raises is passed on.
bool status_is(nb::handle status, const char *text) {
    int r = PyObject_RichCompareBool(status.ptr(), rt::literal_str(text).ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Timed on the monotonic clock: a wall-clock jump neither cuts a wait short nor stretches it.
nb::object wait_for(Pipeline &p, nb::handle timeout, nb::handle poll_interval, const Wait &w) {
    rt::require_int(timeout, "timeout");
    rt::require_int(poll_interval, "poll_interval");
    double limit = PyLong_AsDouble(timeout.ptr());
    // -1.0 is also the value of a valid timeout of -1, so the pending exception decides; an
    // integer too large for a double ends here.
    if (limit == -1.0 && PyErr_Occurred()) throw nb::python_error();
    using clock = std::chrono::steady_clock;
    const clock::time_point start = clock::now();
    // The limit is tested only before a poll, and the pause is not shortened to fit. With timeout
    // 25 and interval 10, and ignoring request time, polls fall at 0, 10 and 20 and the wait ends
    // at about 30. A timeout of 0 or less never polls.
    while (std::chrono::duration<double>(clock::now() - start).count() < limit) {
        nb::object poll[3];
        rt::unpack(status_of(p), poll, 3);
        auto &[result, error, message] = poll;
        // One failed poll ends the wait; there is no retry. An empty result without an error is
        // not a failure and leads to another round.
        if (rt::truthy(error)) return nb::make_tuple(false, error, message);
        if (rt::truthy(result)) {
            nb::object status = result.attr("get")("status");
            // Only the exact target succeeds, so waiting for ready continues while the status
            // reads active.
            if (status_is(status, w.target)) return nb::make_tuple(true, nb::none(), w.reached);
            if (status_is(status, "error"))
                return nb::make_tuple(false, "Pipeline entered error state", "Pipeline failed");
        }
        // time.sleep releases the GIL and lets a signal (Ctrl-C) end the pause.
        static nb::handle time_module = rt::cached_import("time");
        time_module.attr("sleep")(poll_interval);
    }
    return nb::make_tuple(false, w.timeout, "Timeout");
}

// Reports differently from its neighbours: without an id it returns silently, and an ordinary
// failure is raised with its original cause attached.
void refreshed(Pipeline &p) {
    nb::object id = p.id();
    if (!rt::truthy(id)) return;
    try {
        p.load_from_id(id);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        rt::raise_with_cause(PyExc_Exception, "Failed to refresh pipeline: " + rt::str(e.value()), e.value());
    }
}

nb::object updated(Pipeline &p) {
    if (!rt::truthy(p.id())) return failed(kMissingId);
    if (!p.has_config()) return answer(nb::none(), "No configuration to update", "Missing configuration");
    // Validation runs first, so a bad configuration gets its own message; no request is sent on
    // any path through here.
    nb::tuple verdict = validate_config(p.config);
    if (!rt::truthy(verdict[0])) return answer(nb::none(), verdict[1], nb::str("Invalid configuration"));
    return answer(nb::none(), "Pipeline update functionality is not yet implemented in the backend",
                  "Not implemented");
}

nb::object deleted(Pipeline &p) {
    if (!rt::truthy(p.id())) return failed(kMissingId);
    return answer(nb::none(), "Pipeline deletion functionality is not yet implemented in the backend",
                  "Not implemented");
}

}  // namespace

// With the default wait of 300 seconds and pauses of 10, there are at most 30 polls, at 0 through
// 290 seconds or later.
void bind_lifecycle(nb::class_<Pipeline> &cls) {
    cls.def("start", &started)
        .def("stop", &stopped, "force"_a.none() = false)
        .def("get_status", &status_of)
        .def("get_details", &details_of)
        .def("wait_for_ready",
             [](Pipeline &p, nb::handle timeout, nb::handle poll_interval) {
                 return wait_for(p, timeout, poll_interval, kReady);
             },
             "timeout"_a.none() = 300, "poll_interval"_a.none() = 10)
        .def("wait_for_active",
             [](Pipeline &p, nb::handle timeout, nb::handle poll_interval) {
                 return wait_for(p, timeout, poll_interval, kActive);
             },
             "timeout"_a.none() = 300, "poll_interval"_a.none() = 10)
        .def("refresh", &refreshed)
        .def("update", &updated)
        .def("delete", [](Pipeline &p, nb::handle) { return deleted(p); }, "force"_a.none() = false);
}

}  // namespace taloma::serving_pipeline
