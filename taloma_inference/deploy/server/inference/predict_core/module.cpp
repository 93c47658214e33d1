// Bindings of taloma_inference.deploy.server.inference.predict_core.
#include <nanobind/stl/string.h>

#include "interface.hpp"

namespace taloma::predict {

// Declared here because interface.hpp does not carry it; the binding of
// _get_high_precision_timestamp below needs it.
std::string high_precision_timestamp();

// Gives the C++ object stored inside the Python instance, without checking its type or whether it
// was constructed. The reference holds only while `self` is alive, so coroutine bodies must keep
// their own reference to `self` next to it.
InferenceInterface &iface(nb::handle self) { return *nb::inst_ptr<InferenceInterface>(self); }

// Handed to the type's garbage-collection slots below, so that a reference cycle through this
// object can be broken. Afterwards the fields are null handles, not None. A new nb::object member
// that can be part of a cycle belongs both in this list and in the one in traverse.
void InferenceInterface::clear_refs() {
    nb::object *fields[] = {&logger, &batch_size, &dynamic_batching, &model_pool, &job_tracker, &post_processor,
                            &max_batch_wait_time, &app_name, &memo_store, &intelligent_cache, &ssim_comparator,
                            &index_to_category, &target_categories, &post_processing_config,
                            &custom_post_processing_fn, &batch_gate, &latest_obj, &gate_owner_ref, &gate_owned,
                            &self_weak};
    for (nb::object *f : fields) *f = nb::object();
    loop_gates.clear();
}

// Reports the strong references to the collector. The weak references (gate_owner_ref, self_weak
// and the first half of each loop_gates pair) are not visited, since a weak reference does not
// keep its target alive.
int InferenceInterface::traverse(visitproc visit, void *arg) {
    nb::object *fields[] = {&logger, &batch_size, &dynamic_batching, &model_pool, &job_tracker, &post_processor,
                            &max_batch_wait_time, &app_name, &memo_store, &intelligent_cache, &ssim_comparator,
                            &index_to_category, &target_categories, &post_processing_config,
                            &custom_post_processing_fn, &batch_gate, &latest_obj, &gate_owned};
    // Py_VISIT skips null pointers, so fields that were not filled or are already cleared do no
    // harm. It also returns from traverse at once when the visitor answers non-zero, so the final
    // 0 is reached only after a full walk.
    for (nb::object *f : fields) Py_VISIT(f->ptr());
    for (auto &lg : loop_gates) Py_VISIT(lg.second.ptr());
    return 0;
}

namespace {

// `inference` takes the post-processing switch under two spellings; giving both is
// the same mistake as giving one argument twice.
nb::object pick(const char *op, const char *name, const char *alias, nb::handle a, nb::handle b, nb::handle dflt) {
    // The sentinel is compared by identity, so an explicit None counts as given. With `a` unset
    // and `b` None the answer is None; with `a` None and `b` a config the call is refused,
    // although one of them is None.
    bool has_a = a.ptr() != unset(), has_b = b.ptr() != unset();
    if (has_a && has_b)
        rt::raise_text(PyExc_TypeError, std::string(op) + "() got values for both '" + name + "' and '" + alias + "'");
    return nb::borrow(has_a ? a : has_b ? b : dflt);
}

// Called before the coroutine is built, so a value of the wrong kind is reported at the call
// itself and not at the first await. The single, batch and dynamic entries share it to keep their
// checks alike.
void check_road_kinds(nb::handle stream_key, nb::handle stream_info, nb::handle input_hash, nb::handle camera_info) {
    rt::optional_text(stream_key, "stream_key");
    rt::optional_map(stream_info, "stream_info");
    rt::optional_text(input_hash, "input_hash");
    rt::optional_map(camera_info, "camera_info");
}

// `inference` is the per-request entry, so it is a plain fast-call method rather than
// a generic binding.
const rt::FastParams *inference_params;

// Binds the raw arguments to eleven slots, folds the two alias slots into their main ones, checks
// the kinds and wraps inference_body as a Python object. The model is not called from this
// function directly; that is left to the coroutine.
nb::object inference_call(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // A plain method gets none of the checks that nanobind makes for its own bindings. An instance
    // made through __new__ without __init__ would otherwise reach the body with its C++ object not
    // constructed.
    if (!nb::inst_ready(self)) rt::raise_text(PyExc_RuntimeError, "InferenceInterface is not initialised");
    // One slot for each name in add_inference_method, in the same order: 0 to 8 are the ordinary
    // parameters, 9 and 10 the alias spellings. A null slot means the argument was not given.
    PyObject *v[11];
    inference_params->bind(args, nargs, kwnames, v);
    // The second spelling of the two post-processing parameters (the last two).
    for (int i : {3, 4})
        if (v[i] && v[i + 6])
            rt::raise_text(PyExc_TypeError, std::string("inference() got values for both '") + inference_params->name(i) +
                                            "' and '" + inference_params->name(i + 6) + "'");
    // Only a null slot takes the default, so an explicit None from the caller is passed on as
    // None.
    auto arg = [&](int i, PyObject *dflt) { return nb::borrow(v[i] ? v[i] : dflt); };
    // The main spelling is read first, then the alias, then the default. The loop above has ruled
    // out both being given, so the order cannot hide a value: with v[3] null and v[9] True,
    // `apply` is True; with both null it is False.
    nb::object apply = arg(3, v[9] ? v[9] : Py_False), config = arg(4, v[10] ? v[10] : Py_None);
    nb::object stream_key = arg(5, Py_None), stream_info = arg(6, Py_None), input_hash = arg(7, Py_None),
               camera_info = arg(8, Py_None);
    check_road_kinds(stream_key, stream_info, input_hash, camera_info);
    // The body takes its parameters by value, so the coroutine owns references to `self` and to
    // each argument. That matters because `args` and the slots in `v` are only borrowed for the
    // length of this call, while the coroutine may be run after it.
    return rt::to_python(inference_body(nb::borrow(self), arg(0, Py_None), arg(1, Py_None), arg(2, Py_None),
                                        std::move(apply), std::move(config), std::move(stream_key),
                                        std::move(stream_info), std::move(input_hash), std::move(camera_info)),
                         "InferenceInterface.inference");
}

// The interpreter calls this through a C function pointer, so the work, which reports errors by
// C++ exceptions, is run inside rt::fast_call. That also bridges from the nb::object result to the
// PyObject pointer this signature needs.
PyObject *inference_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return rt::fast_call([&] { return inference_call(self, args, nargs, kwnames); });
}

// The flags must fit the four-parameter signature of inference_fast, since the cast through a void
// function pointer hides a mismatch. Python reads the docstring up to the "--" line as the text
// signature. Its names and defaults are written by hand and have to follow add_inference_method
// and inference_call. The definition is static because the method made from it keeps pointing to
// it.
PyMethodDef inference_def = {
    "inference", (PyCFunction) (void (*)()) inference_fast, METH_FASTCALL | METH_KEYWORDS,
    "inference($self, /, input1, input2=None, extra_params=None, apply_post_processing=False, "
    "post_processing_config=None, stream_key=None, stream_info=None, input_hash=None, camera_info=None, *, "
    "apply_insight_rules=False, insight_rules_config=None)\n--\n\n"
    "Runs one inference and answers (result, post-processing result). A coroutine; on the direct road it "
    "never suspends."};

void add_inference_method(nb::handle cls) {
    // The order of the names fixes the slot numbers used in inference_call. The 1 and the 9 agree
    // with the text signature: one parameter without a default and nine ahead of the star, which
    // leaves the two aliases keyword-only. The object is never freed, as each call to `inference`
    // reads it.
    inference_params = new rt::FastParams(
        "InferenceInterface.inference",
        {"input1", "input2", "extra_params", "apply_post_processing", "post_processing_config", "stream_key",
         "stream_info", "input_hash", "camera_info", "apply_insight_rules", "insight_rules_config"},
        1, 9);
    // Added only after inference_params is set, because inference_call uses that pointer without a
    // null test.
    rt::add_method(cls, &inference_def);
}

// Serves both _apply_post_processing and _apply_insight_rules, which are bound with the same
// parameters and defaults. An error about a doubled config therefore names _apply_post_processing
// whichever of the two was called.
nb::object apply_post_processing(nb::handle self, nb::object raw, nb::object input1, nb::handle config,
                                 nb::object stream_key, nb::object stream_info, nb::object camera_info,
                                 nb::handle config_alias) {
    rt::optional_text(stream_key, "stream_key");
    rt::optional_map(stream_info, "stream_info");
    rt::optional_map(camera_info, "camera_info");
    // Both config parameters default to the sentinel in the bindings, so pick can tell a missing
    // one from None. With neither given, the body receives None.
    nb::object cfg = pick("_apply_post_processing", "post_processing_config", "insight_rules_config", config,
                          config_alias, Py_None);
    return rt::to_python(apply_pp_body(nb::borrow(self), std::move(raw), std::move(input1), std::move(cfg),
                                       std::move(stream_key), std::move(stream_info)),
                         "InferenceInterface._apply_post_processing");
}

}  // namespace

}  // namespace taloma::predict

namespace tp = taloma::predict;
namespace nb = nanobind;
namespace rt = taloma::rt;

TALOMA_MODULE(predict_core, m,
              "Inference interface: the server's single inference entry, with result and similarity caches, "
              "dynamic batching, the model call and post-processing.") {
    // Comes before the class is bound, so that the interned names exist by the time a method such
    // as intelligent_lookup asks for them.
    tp::init_names();
    using tp::InferenceInterface;
    nb::handle none = Py_None;
    // Used as the default where two spellings of a parameter exist. The bindings add .sig("None")
    // so that the displayed signature shows None in place of the sentinel object.
    nb::handle unset = tp::unset();

    // The type slots tie the object into garbage collection, which it needs because it holds
    // references to host objects that may refer back to it. Weak references have to be enabled
    // explicitly for a nanobind class; without that, the weak reference kept in self_weak could
    // not be made.
    auto cls = nb::class_<InferenceInterface>(m, "InferenceInterface",
                                   nb::type_slots(rt::gc_member_slots<InferenceInterface, &InferenceInterface::clear_refs>),
                                   nb::is_weak_referenceable(),
                                   "The server side's single inference entry: result cache, frame-similarity "
                                   "cache, dynamic batching, model call and post-processing.")
        .def("__init__",
             [](nb::pointer_and_handle<InferenceInterface> self, nb::object job_tracker, nb::object model_pool,
                nb::object batch_size, nb::object dynamic_batching, nb::object post_processing_config,
                nb::object custom_post_processing_fn, nb::object max_batch_wait_time, nb::object app_name) {
                 // nanobind passes raw storage to __init__, so the C++ object has to be built in
                 // place before construct can assign to its fields.
                 new (self.p) InferenceInterface();
                 // A failed construction leaves no instance behind, so release what it took.
                 struct Undo {
                     InferenceInterface *p;
                     // If construct throws, unwinding runs this destructor and drops the
                     // references already stored. nanobind marks an instance ready only when
                     // __init__ returns normally, so it does not destroy the object a second time.
                     ~Undo() { if (p) p->~InferenceInterface(); }
                 } undo{self.p};
                 // construct gets the Python handle as well, since `p` alone gives no way to refer
                 // to the instance that wraps it.
                 self.p->construct(self.h, std::move(job_tracker), std::move(model_pool), std::move(batch_size),
                                   std::move(dynamic_batching), std::move(post_processing_config),
                                   std::move(custom_post_processing_fn), std::move(max_batch_wait_time),
                                   std::move(app_name));
                 // Disarms the guard; from here on the Python instance owns the C++ object.
                 undo.p = nullptr;
             },
             nb::arg("job_tracker").none(), nb::arg("model_pool").none(), nb::arg("batch_size").none() = 1,
             nb::arg("dynamic_batching").none() = false, nb::arg("post_processing_config").none() = none,
             nb::arg("custom_post_processing_fn").none() = none, nb::arg("max_batch_wait_time").none() = 0.05,
             nb::arg("app_name").none() = "")
        .def_rw("logger", &InferenceInterface::logger, nb::arg("value").none())
        .def_rw("batch_size", &InferenceInterface::batch_size, nb::arg("value").none())
        .def_rw("dynamic_batching", &InferenceInterface::dynamic_batching, nb::arg("value").none())
        .def_rw("model_pool", &InferenceInterface::model_pool, nb::arg("value").none())
        .def_rw("job_tracker", &InferenceInterface::job_tracker, nb::arg("value").none())
        .def_rw("post_processor", &InferenceInterface::post_processor, nb::arg("value").none())
        .def_prop_rw("latest_inference_time", &InferenceInterface::latest_inference_time,
                     &InferenceInterface::set_latest_inference_time, nb::arg("value").none())
        .def_prop_rw("max_batch_wait_time", [](InferenceInterface &w) { return w.max_batch_wait_time; },
                     &InferenceInterface::set_max_batch_wait_time, nb::arg("value").none())
        .def_rw("app_name", &InferenceInterface::app_name, nb::arg("value").none())
        .def_rw("memo_store", &InferenceInterface::memo_store, nb::arg("value").none())
        .def_rw("intelligent_cache", &InferenceInterface::intelligent_cache, nb::arg("value").none())
        .def_rw("ssim_comparator", &InferenceInterface::ssim_comparator, nb::arg("value").none())
        .def_rw("index_to_category", &InferenceInterface::index_to_category, nb::arg("value").none())
        .def_rw("target_categories", &InferenceInterface::target_categories, nb::arg("value").none())
        .def_rw("post_processing_config", &InferenceInterface::post_processing_config, nb::arg("value").none())
        .def_rw("custom_post_processing_fn", &InferenceInterface::custom_post_processing_fn, nb::arg("value").none())
        .def_rw("batch_gate", &InferenceInterface::batch_gate, nb::arg("value").none())
        .def("_run_model_inference",
             [](InferenceInterface &w, nb::object input1, nb::object input2, nb::object extra_params,
                nb::object stream_key, nb::object stream_info, nb::object input_hash) {
                 return w.run_model_inference(input1, input2, extra_params, stream_key, stream_info, input_hash);
             },
             nb::arg("input1").none(), nb::arg("input2").none(), nb::arg("extra_params").none(),
             nb::arg("stream_key").none(), nb::arg("stream_info").none(), nb::arg("input_hash").none())
        .def("get_latest_inference_time", &InferenceInterface::latest_inference_time)
        .def("_get_high_precision_timestamp", [](InferenceInterface &) { return tp::high_precision_timestamp(); })
        .def("_parse_post_processing_config",
             [](InferenceInterface &w, nb::object config, nb::object app_name) { return w.parse_config(config, app_name); },
             nb::arg("config").none(), nb::arg("app_name").none() = none)
        .def("_load_config_from_app_name",
             [](InferenceInterface &w, nb::object app_name) { return w.load_config_from_app_name(app_name); },
             nb::arg("app_name").none())
        .def("_apply_post_processing", &tp::apply_post_processing, nb::arg("raw_results").none(),
             nb::arg("input1").none(), nb::arg("post_processing_config").none().sig("None") = unset,
             nb::arg("stream_key").none() = none, nb::arg("stream_info").none() = none,
             nb::arg("camera_info").none() = none, nb::kw_only(),
             nb::arg("insight_rules_config").none().sig("None") = unset)
        .def("_apply_insight_rules", &tp::apply_post_processing, nb::arg("raw_results").none(),
             nb::arg("input1").none(), nb::arg("post_processing_config").none().sig("None") = unset,
             nb::arg("stream_key").none() = none, nb::arg("stream_info").none() = none,
             nb::arg("camera_info").none() = none, nb::kw_only(),
             nb::arg("insight_rules_config").none().sig("None") = unset)
        .def("get_post_processing_cache_stats", &InferenceInterface::cache_stats)
        .def("clear_post_processing_cache", &InferenceInterface::clear_cache)
        .def("_extract_frame_from_input", [](InferenceInterface &, nb::object input) { return tp::extract_frame(input); },
             nb::arg("input_data").none())
        .def("_maybe_return_intelligent_cache",
             [](nb::handle self, nb::object input1, nb::object stream_key, nb::object apply_pp, nb::object pp_config,
                nb::object stream_info, nb::object camera_info) {
                 // Checked here and not in the coroutine, so a wrong kind raises at the call.
                 rt::optional_text(stream_key, "stream_key");
                 rt::optional_map(stream_info, "stream_info");
                 rt::optional_map(camera_info, "camera_info");
                 // Borrowing `self` adds a reference that the coroutine holds, which keeps the
                 // instance alive until the body has run. A miss reaches the awaiting caller as
                 // None, since intelligent_body replaces the invalid handle.
                 return rt::to_python(tp::intelligent_body(nb::borrow(self), std::move(input1), std::move(stream_key),
                                                           std::move(apply_pp), std::move(pp_config),
                                                           std::move(stream_info)),
                                      "InferenceInterface._maybe_return_intelligent_cache");
             },
             nb::arg("input1").none(), nb::arg("stream_key").none(),
             nb::arg("apply_post_processing").none(), nb::arg("post_processing_config").none(),
             nb::arg("stream_info").none(), nb::arg("camera_info").none())
        .def("_update_caches_post_inference",
             [](InferenceInterface &w, nb::object input1, nb::object raw, nb::object stream_key, nb::object input_hash) {
                 rt::optional_text(stream_key, "stream_key");
                 rt::optional_text(input_hash, "input_hash");
                 // A fresh slot for each call: when there is a stream key, the frame is extracted
                 // from input1 again, even if a look-up decoded the same input just before.
                 tp::FrameSlot slot;
                 // Runs at once, without a coroutine, and returns None. Ordinary Python errors
                 // from the caches are swallowed inside update_caches, so a normal return does not
                 // prove that anything was stored.
                 w.update_caches(input1, raw, stream_key, input_hash, slot);
             },
             nb::arg("input1").none(), nb::arg("raw_results").none(), nb::arg("stream_key").none(),
             nb::arg("input_hash").none())
        .def("batch_inference",
             [](nb::handle self, nb::object batch_input1, nb::object batch_input2, nb::object batch_extra_params,
                nb::object apply_pp, nb::object configs, nb::object stream_key, nb::object stream_info,
                nb::object input_hash, nb::object camera_info) {
                 // Only the first list is required; the others may be left out. The texts are the
                 // Python parameter names, so the last one reads post_processing_configs although
                 // the variable here is `configs`.
                 rt::require_list(batch_input1, "batch_input1");
                 rt::optional_list(batch_input2, "batch_input2");
                 rt::optional_list(batch_extra_params, "batch_extra_params");
                 rt::optional_list(configs, "post_processing_configs");
                 // The stream key, stream info, input hash and camera info are single values for
                 // the whole batch, not lists, so they go through the same check as in a single
                 // call.
                 tp::check_road_kinds(stream_key, stream_info, input_hash, camera_info);
                 // The objects are moved into the coroutine's parameters. The lists themselves are
                 // not copied here, so a caller that changes one before the body runs changes what
                 // the body sees.
                 return rt::to_python(
                     tp::batch_body(nb::borrow(self), std::move(batch_input1), std::move(batch_input2),
                                    std::move(batch_extra_params), std::move(apply_pp), std::move(configs),
                                    std::move(stream_key), std::move(stream_info), std::move(input_hash),
                                    std::move(camera_info)),
                     "InferenceInterface.batch_inference");
             },
             nb::arg("batch_input1").none(), nb::arg("batch_input2").none() = none,
             nb::arg("batch_extra_params").none() = none, nb::arg("apply_post_processing").none() = false,
             nb::arg("post_processing_configs").none() = none, nb::arg("stream_key").none() = none,
             nb::arg("stream_info").none() = none, nb::arg("input_hash").none() = none,
             nb::arg("camera_info").none() = none)
        .def("_dynamic_batch_inference",
             [](nb::handle self, nb::object input1, nb::object input2, nb::object extra_params, nb::object apply_pp,
                nb::object pp_config, nb::object stream_key, nb::object stream_info, nb::object input_hash,
                nb::object camera_info) {
                 // The same checks as for `inference`, but there are no alias spellings here, so
                 // plain False and None defaults are enough and no sentinel is needed.
                 tp::check_road_kinds(stream_key, stream_info, input_hash, camera_info);
                 return rt::to_python(tp::dynamic_body(nb::borrow(self), std::move(input1), std::move(input2),
                                                       std::move(extra_params), std::move(apply_pp),
                                                       std::move(pp_config), std::move(stream_key),
                                                       std::move(stream_info), std::move(input_hash),
                                                       std::move(camera_info)),
                                      "InferenceInterface._dynamic_batch_inference");
             },
             nb::arg("input1").none(), nb::arg("input2").none() = none,
             nb::arg("extra_params").none() = none, nb::arg("apply_post_processing").none() = false,
             nb::arg("post_processing_config").none() = none, nb::arg("stream_key").none() = none,
             nb::arg("stream_info").none() = none, nb::arg("input_hash").none() = none,
             nb::arg("camera_info").none() = none)
        .def("flush_batch_queue",
             [](nb::handle self) { return rt::to_python(tp::flush_body(nb::borrow(self)), "InferenceInterface.flush_batch_queue"); })
        .def("get_batch_stats", &InferenceInterface::batch_stats);
    // Done last because it needs the finished class object: `inference` is attached to it directly
    // and is not part of the chain of nanobind definitions above.
    tp::add_inference_method(cls);
}
