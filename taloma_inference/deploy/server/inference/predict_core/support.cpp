// Interned names, outside imports and small Python-faithful helpers.
#include "interface.hpp"

namespace taloma::predict {

namespace {
// Filled once by init_names, and names() returns it unchecked, so init_names has to run before
// code that uses a name. The references in it are owned and are not released here.
Names g_names;
Outside g_outside;
bool g_outside_ready = false;

// Returns an owned reference to the one shared string for this text, which lets attribute and dict
// lookups match by identity first.
PyObject *intern(const char *s) {
    PyObject *o = PyUnicode_InternFromString(s);
    if (!o) throw_current();
    return o;
}

PyObject *tuple_of(std::initializer_list<const char *> items) {
    PyObject *t = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    if (!t) throw_current();
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM takes over the reference that intern returns, so there is nothing to
    // release here.
    for (const char *s : items) PyTuple_SET_ITEM(t, i++, intern(s));
    return t;
}

// The import runs at the time of the call. release() hands the strong reference to the caller, and
// outside() keeps it in a table for the life of the process.
PyObject *attr_of(const char *module, const char *name) {
    nb::object m = nb::module_::import_(module);
    return nb::object(m.attr(name)).release().ptr();
}
}  // namespace

const Names &names() { return g_names; }

void init_names() {
    Names &n = g_names;
// Builds field and text from one token, so they cannot drift apart: TALOMA_NAME(process) becomes
// n.process = intern("process").
#define TALOMA_NAME(x) n.x = intern(#x)
    TALOMA_NAME(get_cached_result); TALOMA_NAME(set_cached_result); TALOMA_NAME(should_use_cache);
    TALOMA_NAME(cache_frame_result); TALOMA_NAME(inference); TALOMA_NAME(batch_inference);
    TALOMA_NAME(process); TALOMA_NAME(is_success); TALOMA_NAME(create_config);
    TALOMA_NAME(get_cache_stats); TALOMA_NAME(clear_use_case_cache); TALOMA_NAME(add_request);
    TALOMA_NAME(flush_queue); TALOMA_NAME(get_stats); TALOMA_NAME(is_closed);
    TALOMA_NAME(isEnabledFor); TALOMA_NAME(log); TALOMA_NAME(_cache); TALOMA_NAME(disabled);
    TALOMA_NAME(index_to_category); TALOMA_NAME(target_categories); TALOMA_NAME(usecase);
    TALOMA_NAME(category); TALOMA_NAME(values); TALOMA_NAME(get_index_to_category);
    TALOMA_NAME(ndim); TALOMA_NAME(shape); TALOMA_NAME(data); TALOMA_NAME(error_message);
    TALOMA_NAME(error_type); TALOMA_NAME(processing_time); TALOMA_NAME(summary);
    TALOMA_NAME(insights); TALOMA_NAME(metrics); TALOMA_NAME(predictions);
    TALOMA_NAME(agg_summary); TALOMA_NAME(exc_info);
#undef TALOMA_NAME
    // Written out by hand because here the field's name and its text differ.
    n.k_status = intern("status");
    n.k_stream_key = intern("stream_key");
    n.k_error = intern("error");
    n.k_processed_data = intern("processed_data");
    n.v_success = intern("success");
    n.v_insight_rules_failed = intern("insight_rules_failed");
    n.v_configuration_error = intern("configuration_error");
    n.v_invalid_config = intern("Invalid post-processing configuration");
    n.v_use_cache = intern("use_cache");
    n.v_use_difference = intern("use_difference");
    n.v_general = intern("general");
    n.v_default_stream = intern("default_stream");
    // These tuples name the trailing values of vectorcall argument arrays. Reordering one without
    // its array passes values under the wrong names and raises no error by itself.
    n.kw_model_call = tuple_of({"input1", "input2", "extra_params", "stream_key", "stream_info", "input_hash"});
    n.kw_process = tuple_of({"stream_key", "stream_info"});
    n.kw_batch_manager = tuple_of({"batch_size", "max_batch_wait_time", "model_pool", "post_processing_fn"});
    n.kw_batch_request = tuple_of({"input1", "input2", "extra_params", "apply_post_processing",
                                   "post_processing_config", "stream_key", "stream_info", "input_hash",
                                   "camera_info"});
    n.kw_exc_info = tuple_of({"exc_info"});
}

// Imports on first use rather than when the module loads, then answers from the table. The lookups
// fill a local object, so if one throws, the flag stays false and the next call tries again from
// the start.
const Outside &outside() {
    if (g_outside_ready) return g_outside;
    Outside o;
    const char *pp = "taloma_inference.deploy.utils.insight_rules";
    o.PostProcessor = attr_of(pp, "PostProcessor");
    o.create_config_from_template = attr_of(pp, "create_config_from_template");
    o.BaseConfig = attr_of("taloma_inference.deploy.utils.insight_rules.core.config", "BaseConfig");
    o.get_usecase_from_app_name = attr_of("taloma_inference.deploy.utils.insight_rules.config",
                                          "get_usecase_from_app_name");
    o.get_category_from_app_name = attr_of("taloma_inference.deploy.utils.insight_rules.config",
                                           "get_category_from_app_name");
    // Nothing is taken from this module; importing it here makes a failure to load it surface
    // together with the other imports.
    nb::module_::import_("taloma_inference.deploy.server.inference.model_pool");
    o.CacheManager = attr_of("taloma_inference.deploy.optimize.memo_store", "CacheManager");
    o.DynamicBatchManager = attr_of("taloma_inference.deploy.server.inference.batch_gate", "DynamicBatchManager");
    o.BatchRequest = attr_of("taloma_inference.deploy.server.inference.batch_gate", "BatchRequest");
    o.IntelligentFrameCache = attr_of("taloma_inference.deploy.optimize.frame_delta", "IntelligentFrameCache");
    o.SSIMComparator = attr_of("taloma_inference.deploy.optimize.frame_likeness", "SSIMComparator");
    o.Logger = attr_of("logging", "Logger");
    o.get_logger = attr_of("logging", "getLogger");
    g_outside = o;
    // Set after the copy, so the early return above never hands out an unfilled table.
    g_outside_ready = true;
    return g_outside;
}

// A fresh object() equals nothing but itself, so compared by identity it cannot be confused with a
// value a caller passes, None included. If creating it throws, C++ runs the static initialiser
// again on the next call.
PyObject *unset() {
    static PyObject *sentinel = [] {
        nb::object obj = nb::module_::import_("builtins").attr("object")();
        return obj.release().ptr();
    }();
    return sentinel;
}

// False for None, bytes and "", true for text that is just spaces, since nothing is trimmed.
bool nonempty_text(nb::handle v) { return PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) > 0; }

nb::object pair(nb::handle a, nb::handle b) {
    PyObject *t = PyTuple_New(2);
    if (!t) throw_current();
    // The tuple takes over the references put in it, while the arguments are borrowed handles, so
    // each needs a new reference of its own.
    PyTuple_SET_ITEM(t, 0, Py_NewRef(a.ptr()));
    PyTuple_SET_ITEM(t, 1, Py_NewRef(b.ptr()));
    return nb::steal(t);
}

}  // namespace taloma::predict
