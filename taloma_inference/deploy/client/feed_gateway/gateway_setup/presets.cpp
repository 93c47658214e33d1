// Post-processing presets: ready-made trees of the post-processing library's
// configuration objects, built through the classes bound at load.
#include "common.hpp"

namespace taloma::gateway {

// Builds nested configuration objects by calling the Python classes held in library with keyword
// arguments. bind_presets exposes three functions; each converts its thresholds, builds the
// alerting and counting parts and, for two of them, a tracking part, then hands these to the
// post_processing class and returns the result. The class pointers in library must be set before a
// preset runs. A failed Python call surfaces as nb::python_error, and the parts built so far are
// released by their nb::object owners.
Library library;

// Uses the vectorcall layout: the values lie in args in the same order as their names in the
// tuple. args holds borrowed pointers, so the caller must keep each value alive until the call
// returns; temporaries in the braced list live that long.
nb::object call_with_keywords(PyObject *callable, std::initializer_list<std::pair<const char *, nb::handle>> kwargs) {
    nb::object names = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
    if (!names.is_valid()) throw nb::python_error();
    std::vector<PyObject *> args;
    Py_ssize_t i = 0;
    for (const auto &[name, value] : kwargs) {
        // PyTuple_SET_ITEM takes over a reference, so the tuple is given one of its own for each
        // name.
        PyTuple_SET_ITEM(names.ptr(), i++, Py_NewRef(rt::literal_str(name).ptr()));
        args.push_back(value.ptr());
    }
    // The positional count is 0, so Python pairs every value in args with a name.
    PyObject *r = PyObject_Vectorcall(callable, args.data(), 0, names.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

namespace {

using namespace nb::literals;

// The check runs first because PyNumber_Float alone would also parse text such as "0.6". An int is
// widened, so 1 reaches the library as 1.0.
nb::object as_real(nb::handle v, const char *name) {
    rt::require_number(v, name);
    PyObject *f = PyNumber_Float(v.ptr());
    if (!f) throw nb::python_error();
    return nb::steal(f);
}

// Makes a new dict on each call, so no two configuration objects share one that a later change
// could alter for both.
nb::object one_entry(const char *key, nb::handle value) {
    nb::dict d;
    d[key] = value;
    return d;
}

nb::object one_text_list(const char *item) {
    nb::list l;
    l.append(text(item));
    return l;
}

// A single threshold is filed under "all", so 0.6 becomes {"all": 0.6}. category_triggers goes
// through unchanged, None included.
nb::object alerting_config(nb::handle enable_alerting, nb::handle threshold, nb::handle category_triggers) {
    return call_with_keywords(library.alerting, {{"enable_alerting", enable_alerting},
                                                 {"category_threshold", one_entry("all", threshold)},
                                                 {"category_triggers", category_triggers}});
}

// The key decides what is counted by: detection passes "category", while the two presets with
// tracking pass "track_id".
nb::object counting_config(nb::handle enable_counting, const char *key) {
    return call_with_keywords(library.counting,
                              {{"enable_counting", enable_counting}, {"identification_keys", one_text_list(key)}});
}

nb::object detection(nb::object confidence_threshold, nb::object enable_counting, nb::object enable_alerting,
                     nb::object map_index_to_category, nb::object index_to_category, nb::object category_triggers,
                     nb::object count_threshold) {
    // Numbers are checked before the first library object is made, so a bad argument fails before
    // any library class is called.
    nb::object threshold = as_real(confidence_threshold, "confidence_threshold");
    rt::optional_int(count_threshold, "count_threshold");
    nb::object alerting = alerting_config(enable_alerting, threshold, category_triggers);
    // None and 0 both leave category_count_threshold as the alerting class set it; 5 replaces it
    // with {"all": 5}. Assigning the attribute afterwards avoids passing an explicit None over the
    // class's own default.
    if (!count_threshold.is_none() && !PyObject_Not(count_threshold.ptr()))
        alerting.attr("category_count_threshold") = one_entry("all", count_threshold);
    nb::object counting = counting_config(enable_counting, "category");
    return call_with_keywords(library.post_processing, {{"map_index_to_category", map_index_to_category},
                                                        {"index_to_category", index_to_category},
                                                        {"alerting", alerting},
                                                        {"counting", counting}});
}

nb::object tracking(nb::object confidence_threshold, nb::object enable_tracking, nb::object enable_counting,
                    nb::object enable_alerting, nb::object tracking_zones, nb::object crossing_lines,
                    nb::object map_index_to_category, nb::object index_to_category, nb::object category_triggers) {
    nb::object threshold = as_real(confidence_threshold, "confidence_threshold");
    nb::object alerting = alerting_config(enable_alerting, threshold, category_triggers);
    // Zones and lines are passed on as given, with no check here; only the threshold is converted
    // in this preset.
    nb::object track = call_with_keywords(library.tracking, {{"enable_tracking", enable_tracking},
                                                             {"tracking_zones", tracking_zones},
                                                             {"crossing_lines", crossing_lines}});
    nb::object counting = counting_config(enable_counting, "track_id");
    return call_with_keywords(library.post_processing, {{"map_index_to_category", map_index_to_category},
                                                        {"index_to_category", index_to_category},
                                                        {"alerting", alerting},
                                                        {"tracking", track},
                                                        {"counting", counting}});
}

nb::object security(nb::object person_confidence_threshold, nb::object vehicle_confidence_threshold,
                    nb::object restricted_zones, nb::object entrance_lines, nb::object alert_on_person,
                    nb::object max_person_count) {
    nb::object person = as_real(person_confidence_threshold, "person_confidence_threshold");
    nb::object vehicle = as_real(vehicle_confidence_threshold, "vehicle_confidence_threshold");
    // Unlike count_threshold in detection, this limit is always written to the configuration, so 0
    // is kept as a limit of 0.
    rt::require_int(max_person_count, "max_person_count");
    nb::dict thresholds;
    thresholds["person"] = person;
    // One vehicle threshold serves both car and truck. Bus and motorcycle are named in the class
    // map below but get no entry of their own here, only the "all" entry beside them.
    thresholds["car"] = vehicle;
    thresholds["truck"] = vehicle;
    thresholds["all"] = nb::float_(0.6);
    nb::list triggers;
    // When the flag is false the library receives an empty list, not None.
    if (rt::truthy(alert_on_person)) triggers.append(text("person"));
    nb::object counts = one_entry("person", max_person_count);
    nb::dict classes;
    // The position in this array is the class index: 0 maps to person and 4 to motorcycle.
    // Reordering it changes which name an index gets, and the loop bound must follow its length.
    const char *names[] = {"person", "car", "truck", "bus", "motorcycle"};
    for (int i = 0; i < 5; ++i) classes[nb::int_(i)] = text(names[i]);

    // Called directly because alerting_config files one threshold under "all" and has no place for
    // per-category thresholds or counts.
    nb::object alerting = call_with_keywords(library.alerting, {{"enable_alerting", Py_True},
                                                                {"category_threshold", thresholds},
                                                                {"category_count_threshold", counts},
                                                                {"category_triggers", triggers}});
    nb::object track = call_with_keywords(library.tracking, {{"enable_tracking", Py_True},
                                                             {"tracking_zones", restricted_zones},
                                                             {"crossing_lines", entrance_lines}});
    // Alerting, tracking, counting and index mapping are all switched on in this preset; the
    // caller has no argument to turn them off.
    nb::object counting = counting_config(Py_True, "track_id");
    return call_with_keywords(library.post_processing, {{"map_index_to_category", Py_True},
                                                        {"index_to_category", classes},
                                                        {"alerting", alerting},
                                                        {"tracking", track},
                                                        {"counting", counting}});
}

}  // namespace

void bind_presets(nb::module_ &m) {
    // With .none() on each argument, a None from Python gets as far as the C++ function, where
    // as_real and the integer checks deal with it. The defaults must stay in the order of the
    // function's parameters, since nanobind matches the annotations by position.
    nb::handle none = Py_None;
    m.def("create_detection_post_processing_config", detection, "confidence_threshold"_a.none() = 0.6,
          "enable_counting"_a.none() = true, "enable_alerting"_a.none() = true,
          "map_index_to_category"_a.none() = false, "index_to_category"_a.none() = none,
          "category_triggers"_a.none() = none, "count_threshold"_a.none() = none,
          "Post-processing for object detection: alerting, counting by category.");
    m.def("create_tracking_post_processing_config", tracking, "confidence_threshold"_a.none() = 0.6,
          "enable_tracking"_a.none() = true, "enable_counting"_a.none() = true, "enable_alerting"_a.none() = true,
          "tracking_zones"_a.none() = none, "crossing_lines"_a.none() = none,
          "map_index_to_category"_a.none() = false, "index_to_category"_a.none() = none,
          "category_triggers"_a.none() = none,
          "Post-processing for object tracking: alerting, tracking zones and lines, counting by track.");
    m.def("create_security_post_processing_config", security, "person_confidence_threshold"_a.none() = 0.8,
          "vehicle_confidence_threshold"_a.none() = 0.7, "restricted_zones"_a.none() = none,
          "entrance_lines"_a.none() = none, "alert_on_person"_a.none() = true, "max_person_count"_a.none() = 5,
          "Post-processing for security monitoring: people and vehicles, restricted zones, entrance lines.");
}

}  // namespace taloma::gateway
