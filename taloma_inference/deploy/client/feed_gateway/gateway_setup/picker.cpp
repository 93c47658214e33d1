// The real-time event picker: follows one stream's per-frame incidents through the
// severity levels of an event and forwards every step to the event collector.
#include "common.hpp"

namespace taloma::gateway {

namespace {

using namespace nb::literals;

// Set by bind_picker and read by setting() each time a picker is constructed; no reference is
// taken.
PyObject *module_object = nullptr;  // this module, for the endpoint settings
PyObject *deque_type = nullptr;     // collections.deque
PyObject *requests_module = nullptr;

// The steps of one event in order, rising to critical and falling back to low. The first four are
// left by a severity hit; the final "low" is left only when the event ends.
const char *const kLevels[] = {"low", "medium", "significant", "critical", "low"};

// `sequence` holds the steps still to come, with the expected severity at its front. `hit_counter`
// has two uses: while more than one step is left it counts confirmations of that severity, and on
// the last step it counts frames without an alert. Counters and thresholds are Python objects, so
// they are compared by Python's rules.
struct EventPicker {
    nb::object base_sequence, sequence, hit_counter, consecutive_threshold, end_threshold;
    nb::object api_url, api_user, api_pass;

    void reset() {
        // The deque is a copy, so popping steps leaves `base_sequence` whole for the next event.
        // It is made before any field changes, so a failure here keeps the old state.
        PyObject *fresh = PyObject_CallOneArg(deque_type, base_sequence.ptr());
        if (!fresh) throw nb::python_error();
        sequence = nb::steal(fresh);
        hit_counter = nb::int_(0);
    }

    nb::object process(nb::handle frame_id, nb::handle frame_json);
    void send_api_call(nb::handle json_data) const;
};

// An endpoint setting: the given text, or the module attribute of that name as it is now.
nb::object setting(nb::object given, const char *arg, const char *attribute) {
    if (rt::optional_text(given, arg)) return given;
    // Read once, at construction: a later change to the module attribute affects new pickers but
    // not existing ones. Python code can assign anything to it, hence the text check that follows.
    nb::object current = nb::borrow(module_object).attr(attribute);
    rt::require_text(current, attribute);
    return current;
}

void construct(EventPicker *self, nb::object consecutive_threshold, nb::object end_threshold, nb::object api_url,
               nb::object api_user, nb::object api_pass) {
    rt::require_int(consecutive_threshold, "consecutive_threshold");
    rt::require_int(end_threshold, "end_threshold");
    nb::object url = setting(api_url, "api_url", "API_URL");
    nb::object user = setting(api_user, "api_user", "API_USER");
    nb::object pass = setting(api_pass, "api_pass", "API_PASS");
    nb::list base;
    for (const char *level : kLevels) base.append(text(level));
    // nanobind hands over raw storage, so the object is made with placement new, after the
    // arguments have passed their checks. The values follow the order of the field declarations,
    // and `sequence` is None only until reset() runs.
    new (self) EventPicker{base, nb::none(), nb::int_(0), consecutive_threshold, end_threshold, url, user, pass};
    self->reset();
}

[[noreturn]] void unreadable(const char *what) {
    rt::raise_text(PyExc_ValueError, std::string("Unreadable frame record: ") + what);
}

// Returns a borrowed pointer that lives as long as the map does. The same message serves a value
// that is not a map and a key that is missing, while an error raised by the lookup itself is
// passed on unchanged.
PyObject *map_entry(PyObject *map, const char *key, const char *what) {
    if (!PyDict_Check(map)) unreadable(what);
    PyObject *v = PyDict_GetItemWithError(map, rt::literal_str(key).ptr());
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        unreadable(what);
    }
    return v;
}

// What one frame says: its first incident and whether that incident carries an alert.
struct Frame {
    nb::object incident, first_alert, severity, human_text;
    bool has_alerts = false;
};

// Walks result, value, the first of agg_apps, agg_summary, the frame's own entry, and then
// incidents. It touches no picker state, so a frame refused here leaves the counters as they were.
Frame read_frame(nb::handle frame_id, nb::handle frame_json) {
    PyObject *value = map_entry(map_entry(frame_json.ptr(), "result", "no result map"), "value", "no value map");
    PyObject *apps = map_entry(value, "agg_apps", "no agg_apps list");
    if (!PyList_Check(apps) || PyList_GET_SIZE(apps) == 0) unreadable("agg_apps is not a non-empty list");
    PyObject *summary = map_entry(PyList_GET_ITEM(apps, 0), "agg_summary", "no agg_summary map");
    if (!PyDict_Check(summary)) unreadable("no agg_summary map");
    // The summary is looked up by text, so frame 42 is found under "42".
    nb::object key = nb::steal(PyObject_Str(frame_id.ptr()));
    if (!key.is_valid()) throw nb::python_error();
    PyObject *entry = PyDict_GetItemWithError(summary, key.ptr());
    if (!entry) {
        if (PyErr_Occurred()) throw nb::python_error();
        unreadable("no agg_summary entry for the frame");
    }
    PyObject *incidents = map_entry(entry, "incidents", "no incidents");
    Frame f;
    // Incidents may be a list, of which only the first is used, or a single map taken as it is.
    if (PyList_Check(incidents)) {
        if (PyList_GET_SIZE(incidents) == 0) unreadable("empty incidents list");
        f.incident = nb::borrow(PyList_GET_ITEM(incidents, 0));
    } else {
        f.incident = nb::borrow(incidents);
    }
    if (!PyDict_Check(f.incident.ptr())) unreadable("the incident is not a map");
    // An empty incident map is valid and means a frame without an alert. A non-empty one must have
    // a non-empty alerts list, yet [{}] still gives has_alerts false because its first entry is
    // empty.
    if (PyDict_GET_SIZE(f.incident.ptr()) > 0) {
        PyObject *alerts = map_entry(f.incident.ptr(), "alerts", "the incident has no alerts list");
        if (!PyList_Check(alerts) || PyList_GET_SIZE(alerts) == 0) unreadable("the incident's alerts list is empty");
        f.first_alert = nb::borrow(PyList_GET_ITEM(alerts, 0));
        f.has_alerts = rt::truthy(f.first_alert);
    }
    // These two fields are optional: a missing one becomes None, which matches neither a level nor
    // "Event Over".
    auto get = [&](const char *name) {
        PyObject *v = PyDict_GetItemWithError(f.incident.ptr(), rt::literal_str(name).ptr());
        if (!v && PyErr_Occurred()) throw nb::python_error();
        return v ? nb::borrow(v) : nb::none();
    };
    f.severity = get("severity_level");
    f.human_text = get("human_text");
    return f;
}

bool equal(nb::handle a, nb::handle b) {
    // The call returns -1 when the comparison raised, so that case must be separated before the
    // result is used as a yes or no.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Net confirmations: one down, never below 0.
nb::object lowered(nb::handle counter) {
    nb::object zero = nb::int_(0);
    if (compare(counter, zero, Py_GT)) return nb::borrow(counter) - nb::int_(1);
    // The counter is writable from Python and may be negative, in which case it is brought to 0: 3
    // gives 2, 0 stays 0 and -2 gives 0.
    if (compare(counter, zero, Py_LT)) return zero;
    return nb::borrow(counter);
}

nb::object seconds(nb::handle frame) {
    // True division keeps the fraction, so frame 45 gives 1.5.
    PyObject *r = PyNumber_TrueDivide(frame.ptr(), nb::int_(30).ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Moves the event on by at most one step. With the default threshold of 7, seven "low" alerts in a
// row only raise the counter; the eighth makes it 8, which returns a severity_hit and makes
// "medium" the next level. A mismatch on the way takes one confirmation off instead of starting
// again.
nb::object EventPicker::process(nb::handle frame_id, nb::handle frame_json) {
    rt::require_int(frame_id, "frame_id");
    Frame f = read_frame(frame_id, frame_json);
    nb::object one = nb::int_(1);
    Py_ssize_t left = PyObject_Length(sequence.ptr());
    if (left < 0) throw nb::python_error();
    bool event_over = equal(f.human_text, text("Event Over"));

    // The event is completed before reset(), so a failure while building it keeps the state. The
    // reset comes before the post, so the picker is ready for a new event whatever the post does.
    auto event_end = [&] {
        nb::dict event;
        event["type"] = text("event_end");
        event["frame_id"] = frame_id;
        event["video_timestamp_secs"] = seconds(frame_id);
        reset();
        send_api_call(f.incident);
        return nb::object(event);
    };

    if (f.has_alerts) {
        // Requiring more than one remaining step keeps the final "low" from being reported as a
        // hit.
        if (left > 1 && equal(f.severity, sequence[0])) {
            nb::object counter = hit_counter + one;
            if (!compare(counter, consecutive_threshold, Py_GT)) {
                hit_counter = counter;
                return nb::none();
            }
            // Read everything the hit needs before the state moves on.
            if (!PyDict_Check(f.first_alert.ptr())) unreadable("the incident's first alert is not a map");
            PyObject *ascending = PyDict_GetItemWithError(f.first_alert.ptr(), rt::literal_str("ascending").ptr());
            if (!ascending && PyErr_Occurred()) throw nb::python_error();
            // A hit is reported six frames back, and its timestamp follows the shifted number:
            // frame 96 gives frame_id 90 and 3.0 seconds.
            nb::object shifted = nb::borrow(frame_id) - nb::int_(6);
            nb::dict event;
            event["type"] = text("severity_hit");
            event["severity"] = f.severity;
            event["ascending"] = ascending ? nb::borrow(ascending) : nb::none();
            event["frame_id"] = shifted;
            event["video_timestamp_secs"] = seconds(shifted);
            // The step is taken before posting, so a failed post does not cause the same hit
            // again. What is posted is the frame's incident; the event map goes to the caller.
            sequence.attr("popleft")();
            hit_counter = nb::int_(0);
            send_api_call(f.incident);
            return event;
        }
        // Reached by an alert of another severity and by any alert on the last step, where it
        // moves the end further away by undoing one quiet frame.
        hit_counter = lowered(hit_counter);
        if (left == 1 && event_over) return event_end();
        return nb::none();
    }
    // On the last step quiet frames add up, and the end comes when the count reaches the
    // threshold: the 130th by default, counting from 0. The test is >=, while a severity hit needs
    // the counter to go above its threshold.
    if (left == 1) {
        hit_counter = hit_counter + one;
        if (compare(hit_counter, end_threshold, Py_GE) || event_over) return event_end();
        return nb::none();
    }
    // A quiet frame before the last step weakens the current confirmation by one.
    hit_counter = lowered(hit_counter);
    return nb::none();
}

void print_line(const std::string &line) {
    // Python's own print is used, so output follows a redirected sys.stdout. It is looked up on
    // the first call and kept.
    static PyObject *print = rt::cached_import("builtins").attr("print").inc_ref().ptr();
    nb::str text_obj(line.data(), line.size());
    PyObject *r = PyObject_CallOneArg(print, text_obj.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

// Posts in the calling thread, so process() waits for the answer. Ordinary errors end as a printed
// line, while those is_ordinary refuses are thrown on to the caller.
void EventPicker::send_api_call(nb::handle json_data) const {
    try {
        nb::dict headers;
        headers["Content-Type"] = text("application/json");
        // In requests the timeout of 5 seconds limits connecting and each wait for data, not the
        // whole exchange.
        nb::object response = nb::borrow(requests_module).attr("post")(
            api_url, "json"_a = json_data, "headers"_a = headers, "auth"_a = nb::make_tuple(api_user, api_pass),
            "timeout"_a = 5, "verify"_a = true);
        // requests does not raise for a 4xx or 5xx answer by itself; this call does, so such an
        // answer is printed as an error.
        response.attr("raise_for_status")();
        print_line("HTTP " + rt::str(response.attr("status_code")));
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        // Neither the password nor any URL's user information is printed.
        std::string url = rt::str(api_url);
        print_line("Error forwarding frame: " +
                   rt::redacted(rt::str(e.value()), {rt::str(api_pass), rt::url_secret(url)}));
    }
}

// The collector settings stay after a clear; the counting state goes.
using EP = EventPicker;
// Python code can assign to the picker's attributes and so form a cycle, for example by putting a
// picker into its own _sequence; these slots let the garbage collector find and break it. A new
// field holding a Python object has to be listed for traversal too.
PyType_Slot picker_slots[] = {
    {Py_tp_traverse, (void *) rt::traverse_fields<EP, &EP::base_sequence, &EP::sequence, &EP::hit_counter,
                                                  &EP::consecutive_threshold, &EP::end_threshold, &EP::api_url,
                                                  &EP::api_user, &EP::api_pass>},
    {Py_tp_clear, (void *) rt::clear_fields<EP, &EP::base_sequence, &EP::sequence, &EP::hit_counter,
                                            &EP::consecutive_threshold, &EP::end_threshold>},
    {0, nullptr}};

}  // namespace

void bind_picker(nb::module_ &m) {
    module_object = m.ptr();  // the module outlives its classes' instances
    deque_type = rt::cached_import("collections").attr("deque").inc_ref().ptr();
    requests_module = rt::cached_import("requests").ptr();
    // These attributes have to exist because setting() reads them by name whenever a picker is
    // built without its own values.
    m.attr("API_URL") = "";
    m.attr("API_USER") = "";
    m.attr("API_PASS") = "";
    nb::handle none = Py_None;
    nb::class_<EventPicker>(m, "_RealTimeJsonEventPicker", nb::type_slots(picker_slots), nb::is_weak_referenceable())
        .def("__init__", construct, "consecutive_threshold"_a.none() = 7, "end_threshold"_a.none() = 130,
             "api_url"_a.none() = none, "api_user"_a.none() = none, "api_pass"_a.none() = none)
        .def_rw("_base_sequence", &EventPicker::base_sequence)
        .def_rw("_sequence", &EventPicker::sequence)
        .def_rw("_hit_counter", &EventPicker::hit_counter)
        .def_rw("_consecutive_threshold", &EventPicker::consecutive_threshold)
        .def_rw("_end_threshold", &EventPicker::end_threshold)
        .def("process", &EventPicker::process, "frame_id"_a.none(), "frame_json"_a.none(),
             "The event step this frame completes, posted to the event collector, or None.")
        .def("send_api_call", &EventPicker::send_api_call, "json_data"_a.none(),
             "Posts one incident to the event collector; prints the outcome, never raises.")
        .def("reset", &EventPicker::reset, "Starts detecting a brand-new event.");
}

}  // namespace taloma::gateway
