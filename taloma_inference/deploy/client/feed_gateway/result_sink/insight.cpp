// Client-side post-processing: the library's answer merged into a top-level copy of each
// result; a failure becomes a marked copy and is counted apart from output failures.
#include "sink.hpp"

namespace taloma::sink {

namespace {

using namespace nb::literals;

void set(nb::handle map, const char *key, nb::handle value) {
    if (PyDict_SetItem(map.ptr(), rt::literal_str(key).ptr(), value.ptr()) < 0) throw nb::python_error();
}

// The copy is shallow: new top-level keys stay out of the caller's record, but nested values are
// shared, so a change made inside one of them shows in both.
nb::object top_level_copy(nb::handle result) {
    PyObject *copy = PyDict_Copy(result.ptr());
    if (!copy) throw nb::python_error();
    return nb::steal(copy);
}

// With the original result dropped, the answer's processed_data stands in its place.
nb::object processed_data(nb::handle answer, nb::handle model_output) {
    if (!PyDict_Check(answer.ptr())) {
        PyErr_Format(PyExc_TypeError, "post-processing answer must be a dict, not %.100s", Py_TYPE(answer.ptr())->tp_name);
        throw nb::python_error();
    }
    PyObject *data = dict_get(answer, "processed_data");
    // Only a missing key falls back to the model output; a processed_data that is present but None
    // is returned as None.
    return nb::borrow(data ? data : model_output.ptr());
}

}  // namespace

nb::object build_post_processor(nb::handle rules_config) {
    nb::object index_to_category = rules_config.attr("index_to_category");
    nb::object map_index_to_category = rules_config.attr("map_index_to_category");
    return module_attr("PostProcessor")("config"_a = rules_config, "index_to_category"_a = index_to_category,
                                        "map_index_to_category"_a = map_index_to_category);
}

nb::object apply_insight_rules(Handler &h, nb::handle result) {
    rt::require_map(result, "result");
    // This own reference keeps the processor alive through the call even if Python code reassigns
    // the attribute meanwhile.
    nb::object processor = h.post_processor;
    if (processor.is_none()) return nb::borrow(result);
    nb::object out;
    nb::object error = attempt([&] {
        PyObject *own = dict_get(result, "result");
        // A record without a "result" key is handed to the processor whole. For {"id": 7,
        // "result": R} the processor sees R alone.
        nb::handle model_output = own ? nb::handle(own) : result;
        nb::object answer = processor.attr("process")(model_output);
        // Counted once process() has returned, before the merge. An answer that then fails to
        // merge, such as a non-dict where processed_data is needed, raises both this counter and
        // insight_rules_errors.
        count(h, "results_post_processed");
        out = top_level_copy(result);
        set(out, "insight_rules_applied", Py_True);
        set(out, "insight_rules_result", answer);
        // When originals are saved, "result" keeps the model output and "original_result" repeats
        // it; otherwise "result" is overwritten in the copy.
        if (rt::truthy(h.output_config.attr("save_original_results"))) set(out, "original_result", model_output);
        else set(out, "result", processed_data(answer, model_output));
    });
    if (!error.is_valid()) return out;
    nb::object text = text_of(error);
    rt::root_logger().lazy(rt::ERROR, [&] { return joined("Post-processing failed: ", error); });
    count_insight_failure(h, nb::str("Post-processing error: {}").format(text));
    // Starts again from the record because out may already hold some of the success keys.
    nb::object failed = top_level_copy(result);
    set(failed, "insight_rules_applied", Py_False);
    set(failed, "insight_rules_error", text);
    return failed;
}

void setup_insight_rules(Handler &h) {
    nb::object rules = attr_or_none(h.output_config, "insight_rules_config");
    if (rules.is_none())
        rt::raise_text(PyExc_ValueError, "Post-processing configuration is required when apply_insight_rules is True");
    try {
        // The field is assigned only after the build succeeds, so a failed rebuild leaves the
        // previous processor in use. Unlike initial_post_processor, the error is logged and then
        // passed on to the caller.
        h.post_processor = build_post_processor(rules);
        rt::root_logger().lazy(rt::INFO, [] { return std::string("Post-processing initialized successfully"); });
    } catch (...) {
        nb::object e = rt::current_exception_object();
        if (!rt::is_ordinary(e)) throw;
        rt::root_logger().lazy(rt::ERROR, [&] { return joined("Failed to setup post-processing: ", e); });
        throw;
    }
}

}  // namespace taloma::sink
