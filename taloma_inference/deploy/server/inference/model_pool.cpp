// ModelManager: loads the user's model instances, hands them out round-robin and calls
// the user's predict callables through a wrapper that passes only declared parameters.
// User failures never escape inference: they are logged and answered (None, False).
#include <nanobind/nanobind.h>

#include <optional>
#include <string>

#include "taloma/rt.hpp"

namespace nb = nanobind;
namespace rt = taloma::rt;

namespace {

// ---------------------------------------------------------------------------------------
// Prediction wrapper

// What a code object declares by position. Code objects never change, so this is
// worked out again only when the function's __code__ is another object.
struct DeclaredParams {
    nb::object code;   // the code object it describes (held, so its address stays its own)
    nb::object names;  // co_varnames[:co_argcount]
    // Cached beside the names so that call() can choose its route without searching the tuple at
    // each prediction.
    bool stream_key = false, stream_info = false;

    // The first call always falls through, since code starts out null. Everything that can throw
    // runs before a member is assigned, so a failed refresh leaves the previous description whole
    // rather than half replaced.
    void refresh(nb::handle current) {
        if (code.is_valid() && code.ptr() == current.ptr()) return;
        Py_ssize_t argcount = nb::cast<Py_ssize_t>(current.attr("co_argcount"));
        // co_varnames lists the positional parameters first, then keyword-only ones, *args,
        // **kwargs and locals. For `def f(model, x, *, stream_key)` co_argcount is 2, the slice is
        // ("model", "x") and stream_key counts as not declared.
        nb::object found = current.attr("co_varnames")[nb::slice(nb::int_(0), nb::int_(argcount), nb::none())];
        static nb::handle key_stream_key = nb::str("stream_key").release();  // kept for good: no decref after finalization
        static nb::handle key_stream_info = nb::str("stream_info").release();
        bool with_key = contains(found, key_stream_key), with_info = contains(found, key_stream_info);
        names = std::move(found);
        code = nb::borrow(current);
        stream_key = with_key;
        stream_info = with_info;
    }

    static bool contains(nb::handle seq, nb::handle key) {
        int r = PySequence_Contains(seq.ptr(), key.ptr());
        // A negative answer means a comparison raised; nb::python_error picks up the pending
        // Python error, so no API call may come between the two.
        if (r < 0) throw nb::python_error();
        return r == 1;
    }
};

// Python-callable shell around one user function. It holds the function and a cache describing its
// parameters, and takes part in garbage collection because a user function can refer back to the
// objects that own the wrapper.
struct PredictionWrapper {
    nb::object predict_func;
    bool check_result;  // single predictions must answer a dict or None; batches pass as they are
    // Mutable because call() is const yet refreshes this cache.
    mutable DeclaredParams declared_params;

    // Calls the user function with model, input1 and, unless it is None, input2 by position; extra
    // parameters and stream values go by keyword, and only if declared. Ordinary failures, a wrong
    // result type included, leave as RuntimeError.
    nb::object call(nb::object model, nb::object input1, nb::object input2, nb::object extra_params,
                    nb::object stream_key, nb::object stream_info) const;

    // Every owned Python reference must be reported here, or the collector can't see cycles
    // through it. Py_VISIT relies on the parameter names visit and arg, and skips null, which code
    // and names are until the first call.
    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(predict_func.ptr());
        Py_VISIT(declared_params.code.ptr());
        Py_VISIT(declared_params.names.ptr());
        return 0;
    }
    void clear() {
        // None rather than a null handle, so a call arriving after the clear fails with a Python
        // error instead of dereferencing null.
        predict_func = nb::none();
        declared_params = DeclaredParams();
    }
};

nb::object PredictionWrapper::call(nb::object model, nb::object input1, nb::object input2,
                                   nb::object extra_params, nb::object stream_key,
                                   nb::object stream_info) const {
    try {
        // None and an empty mapping are treated alike: neither forces the slower keyword route.
        bool with_params = rt::truthy(extra_params);
        // Read anew at every call: what the function's code object declares by position.
        static nb::handle code_name = nb::str("__code__").release();
        PyObject *f = predict_func.ptr();
        // A plain function's __code__ is its code field; anything else is asked.
        nb::object code = PyFunction_Check(f) ? nb::borrow(PyFunction_GET_CODE(f))
                                              : nb::steal(PyObject_GetAttr(f, code_name.ptr()));
        if (!code) throw nb::python_error();
        DeclaredParams &d = declared_params;
        d.refresh(code);

        if (!with_params && !d.stream_key && !d.stream_info) {
            // Nothing to pass by name: the common call, without a keyword map.
            PyObject *args[] = {model.ptr(), input1.ptr(), input2.ptr()};
            // With input2 None the count is 2 and the third slot is ignored, so `def
            // predict(model, x)` works and a function with a third parameter falls back on its own
            // default.
            nb::object result = nb::steal(PyObject_Vectorcall(predict_func.ptr(), args, input2.is_none() ? 2 : 3, nullptr));
            if (!result) throw nb::python_error();
            // The exact check turns away dict subclasses too: an OrderedDict raises the TypeError
            // just as a list does.
            if (check_result && !result.is_none() && !PyDict_CheckExact(result.ptr())) {
                // Type names can be arbitrarily long; the cut bounds the message.
                std::string got = rt::type_name(result).substr(0, 200);
                throw nb::type_error(("Expected dict, got " + got).c_str());
            }
            return result;
        }

        // An empty dict stands in when only the stream flags brought the call here, and the loop
        // below then copies nothing.
        nb::object params = with_params ? extra_params : nb::dict();
        // A reference of its own: walking the mapping can run Python code that calls this wrapper
        // again and replaces the cached tuple.
        nb::object names = d.names;
        auto declared = [&](nb::handle key) { return DeclaredParams::contains(names, key); };

        // Undeclared keys are dropped silently instead of causing an unexpected-keyword error. For
        // `predict(model, x, threshold)` the map {"threshold": 0.5, "debug": 1} becomes
        // {"threshold": 0.5}. A **kwargs parameter doesn't widen this, as it isn't among the
        // positional names.
        nb::dict filtered;
        // Dict subclasses take this branch as well, so an overridden items() isn't consulted.
        // PyDict_Next lends its keys and values, hence the borrow on storing.
        if (PyDict_Check(params.ptr())) {
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            while (PyDict_Next(params.ptr(), &pos, &k, &v))
                if (declared(k)) filtered[k] = nb::borrow(v);
        } else {
            // Any other mapping is walked through its items(), in its own order.
            for (nb::handle item : params.attr("items")()) {
                // Any two-element iterable is accepted as a pair. The tuple also keeps the key and
                // value alive while they are used as borrowed pointers.
                nb::object kv = nb::steal(PySequence_Tuple(item.ptr()));
                if (!kv) throw nb::python_error();
                if (PyTuple_GET_SIZE(kv.ptr()) != 2) throw nb::value_error("extra_params items must be pairs");
                nb::handle k = PyTuple_GET_ITEM(kv.ptr(), 0);
                if (declared(k)) filtered[k] = nb::borrow(PyTuple_GET_ITEM(kv.ptr(), 1));
            }
        }

        nb::object args = input2.is_none() ? nb::object(nb::make_tuple(model, input1))
                                           : nb::object(nb::make_tuple(model, input1, input2));
        // Written after the copy, so these arguments win over entries of the same name in
        // extra_params. A declared stream parameter is passed even when its value is None.
        if (d.stream_key) filtered["stream_key"] = stream_key;
        if (d.stream_info) filtered["stream_info"] = stream_info;

        nb::object result = nb::steal(PyObject_Call(predict_func.ptr(), args.ptr(), filtered.ptr()));
        if (!result) throw nb::python_error();

        if (check_result && !result.is_none() && !PyDict_CheckExact(result.ptr())) {
            std::string got = rt::type_name(result).substr(0, 200);
            throw nb::type_error(("Expected dict, got " + got).c_str());
        }
        return result;
    } catch (...) {
        nb::object exc = rt::current_exception_object();
        // Exceptions that rt::is_ordinary rejects travel on unchanged, neither logged nor wrapped.
        if (!rt::is_ordinary(exc)) throw;
        std::string msg = "Prediction function execution failed: " + rt::str(exc);
        rt::root_logger().log_exc(rt::ERROR, msg, exc);
        // The function has no return after this, so the call has to throw. The user's exception is
        // attached as the cause.
        rt::raise_with_cause(PyExc_RuntimeError, msg, exc);
    }
}

// ---------------------------------------------------------------------------------------
// Model manager

struct ModelManager {
    // Checked for type in construct only; the Python setters bound below store whatever they are
    // given.
    nb::object model_id, internal_server_type, internal_port, internal_host;
    // After construct, predict and batch_predict hold wrappers and model_instances a list, but
    // Python code may assign other objects. The methods below therefore test for the expected type
    // before taking a shortcut.
    nb::object load_model, predict, batch_predict, job_tracker, model_instances;
    std::optional<long long> round_robin_counter;  // absent until the first pick
    // Decided from the raw argument in construct, because batch_predict holds a wrapper even when
    // that argument was None.
    bool has_batch_predict = false;

    // None is accepted as func; the wrapper then fails when it is called, not here.
    static nb::object make_wrapper(nb::object func, bool is_batch) {
        return nb::cast(PredictionWrapper{std::move(func), !is_batch});
    }

    bool scale_up();
    bool scale_down();
    nb::object get_model();
    nb::object inference(nb::object input1, nb::object input2, nb::object extra_params,
                         nb::object stream_key, nb::object stream_info);
    nb::object batch_inference(nb::object input1, nb::object input2, nb::object extra_params,
                               nb::object stream_key, nb::object stream_info);
};

// Builds the manager in storage nanobind has already allocated. The checks come before the
// placement new, so a rejected argument leaves no object to destroy.
void construct(ModelManager *self, nb::object model_id, nb::object internal_server_type,
               nb::object internal_port, nb::object internal_host, nb::object load_model,
               nb::object predict, nb::object batch_predict, nb::object job_tracker,
               nb::object num_model_instances) {
    rt::require_text(model_id, "model_id");
    rt::require_text(internal_server_type, "internal_server_type");
    rt::require_int(internal_port, "internal_port");
    rt::require_text(internal_host, "internal_host");
    rt::require_int(num_model_instances, "num_model_instances");

    ModelManager *m = new (self) ModelManager();
    try {
        m->model_id = model_id;
        m->internal_server_type = internal_server_type;
        m->internal_port = internal_port;
        m->internal_host = internal_host;
        m->load_model = load_model;
        m->predict = ModelManager::make_wrapper(predict, false);
        m->batch_predict = ModelManager::make_wrapper(batch_predict, true);
        m->has_batch_predict = !batch_predict.is_none();
        m->job_tracker = job_tracker;
        m->model_instances = nb::list();
        int overflow = 0;
        long long count = PyLong_AsLongLongAndOverflow(num_model_instances.ptr(), &overflow);
        if (overflow < 0) count = 0;
        // The result of scale_up is ignored: if one of three loads fails, construction still
        // succeeds with two instances, and with none if all fail. Zero or negative counts load
        // nothing.
        for (long long i = 0; i < count; ++i) m->scale_up();
    } catch (...) {
        nb::object exc = rt::current_exception_object();
        if (rt::is_ordinary(exc))
            rt::root_logger().lazy(rt::ERROR, [&] { return "Failed to initialize ModelManager: " + rt::str(exc); });
        // A constructor that throws leaves nanobind with an instance it doesn't consider ready, so
        // the members must be released here, before the original exception is rethrown.
        m->~ModelManager();
        throw;
    }
}

// Calls load_model with the job tracker as sole argument and appends what it returns. Ordinary
// failures, a load_model of None included, are logged and answered false, with the list left as it
// was unless append itself failed.
bool ModelManager::scale_up() {
    try {
        nb::object instance = nb::steal(PyObject_CallOneArg(load_model.ptr(), job_tracker.ptr()));
        if (!instance) throw nb::python_error();
        model_instances.attr("append")(instance);
        return true;
    } catch (...) {
        nb::object exc = rt::current_exception_object();
        if (!rt::is_ordinary(exc)) throw;
        rt::root_logger().lazy(rt::ERROR, [&] {
            return "Failed to scale up model " + rt::str(model_id) + ": " + rt::str(exc);
        });
        return false;
    }
}

// Drops the last instance, then tries to give its memory back. An empty pool counts as success.
// False doesn't mean the pool is unchanged: an error after the pop, such as a failed torch import,
// is reported once the instance is already gone.
bool ModelManager::scale_down() {
    if (nb::len(model_instances) == 0) return true;
    try {
        // Order matters: the pool's reference goes first, the collector then breaks cycles that
        // still hold tensors, and only memory freed by then can be released by empty_cache.
        model_instances.attr("pop")();
        rt::cached_import("gc").attr("collect")();
        // Imported here only: hosts without PyTorch still load and serve.
        nb::object torch = nb::module_::import_("torch");
        nb::object cuda = torch.attr("cuda");
        if (rt::truthy(cuda.attr("is_available")())) cuda.attr("empty_cache")();
        return true;
    } catch (...) {
        nb::object exc = rt::current_exception_object();
        if (!rt::is_ordinary(exc)) throw;
        rt::root_logger().lazy(rt::ERROR, [&] {
            return "Failed to scale down model " + rt::str(model_id) + ": " + rt::str(exc);
        });
        return false;
    }
}

// Python's modulo: never negative for a positive divisor.
long long py_mod(long long a, long long n) {
    // C++ gives the remainder the sign of the dividend: -1 % 3 is -1, which the next line lifts to
    // 2. n must be positive, which get_model ensures by returning early on an empty pool.
    long long r = a % n;
    return r < 0 ? r + n : r;
}

// Picks the instance at the counter and moves the counter on: three instances give 0, 1, 2, 0. The
// returned reference keeps the instance alive even if scale_down removes it during a prediction.
nb::object ModelManager::get_model() {
    Py_ssize_t n = nb::len(model_instances);
    // An empty pool isn't an error here: inference passes this None to the user's function as the
    // model, and the counter stays untouched.
    if (n == 0) return nb::none();
    if (!round_robin_counter) round_robin_counter = 0;
    // Reduced at each pick because the pool may have shrunk or Python may have set the counter: a
    // stored 2 with two instances left gives index 0.
    long long index = py_mod(*round_robin_counter, n);
    nb::object instance = PyList_CheckExact(model_instances.ptr())
                              ? nb::borrow(PyList_GET_ITEM(model_instances.ptr(), (Py_ssize_t) index))
                              : nb::object(model_instances[nb::int_(index)]);
    // Stored already reduced, so it stays between 0 and n - 1 and can't overflow however long the
    // server runs.
    round_robin_counter = py_mod(index + 1, n);
    return instance;
}

// Filled in by the module initialiser; while null it matches no object's type, and call_predict
// takes the ordinary Python call.
PyTypeObject *wrapper_type = nullptr;

// predict(...) as Python would call it; our own wrapper without a Python call.
nb::object call_predict(nb::handle predict, nb::object model, nb::object input1, nb::object input2,
                        nb::object extra_params, nb::object stream_key, nb::object stream_info) {
    // An exact type match is needed before reading the object as a PredictionWrapper, and
    // inst_ready excludes one that was allocated but never constructed.
    if (Py_TYPE(predict.ptr()) == wrapper_type && nb::inst_ready(predict))
        return nb::inst_ptr<PredictionWrapper>(predict)->call(std::move(model), std::move(input1), std::move(input2),
                                                              std::move(extra_params), std::move(stream_key),
                                                              std::move(stream_info));
    // A replacement callable assigned from Python gets all six values by position, None included,
    // without the filtering the wrapper does.
    return predict(model, input1, input2, extra_params, stream_key, stream_info);
}

nb::object ModelManager::inference(nb::object input1, nb::object input2, nb::object extra_params,
                                   nb::object stream_key, nb::object stream_info) {
    // Outside the try on purpose of the contract: a missing input reaches the caller as
    // ValueError, not as (None, False).
    if (input1.is_none()) throw nb::value_error("Input data cannot be None");
    try {
        // The turn is used up even if the prediction fails, so the next request goes to the
        // following instance.
        nb::object model = get_model();
        nb::object result = call_predict(predict, model, input1, input2, extra_params, stream_key, stream_info);
        // The tracker's return value replaces the prediction, so whatever it returns is what the
        // caller receives.
        if (!job_tracker.is_none()) result = job_tracker.attr("update_prediction_results")(result);
        return nb::make_tuple(result, true);
    } catch (...) {
        nb::object exc = rt::current_exception_object();
        if (!rt::is_ordinary(exc)) throw;
        rt::root_logger().lazy(rt::ERROR, [&] {
            return "Inference failed on model " + rt::str(model_id) + ": " + rt::str(exc);
        });
        // The caller learns only that it failed; the reason is in the log.
        return nb::make_tuple(nb::none(), false);
    }
}

// Same contract as inference, but the tracker is told of each item and its return values are
// ignored: the caller gets the results object the user's function returned.
nb::object ModelManager::batch_inference(nb::object input1, nb::object input2, nb::object extra_params,
                                         nb::object stream_key, nb::object stream_info) {
    if (input1.is_none()) throw nb::value_error("Input data cannot be None");
    try {
        // Picked before the check below, so a call without a batch function still advances the
        // round robin.
        nb::object model = get_model();
        if (!has_batch_predict) {
            rt::root_logger().lazy(rt::ERROR, [&] { return "Batch prediction function not found for model " + rt::str(model_id); });
            return nb::make_tuple(nb::none(), false);
        }
        nb::object results = call_predict(batch_predict, model, input1, input2, extra_params, stream_key, stream_info);
        if (!job_tracker.is_none()) {
            nb::object update = job_tracker.attr("update_prediction_results");
            // With a tracker the results must be iterable, otherwise the batch ends as (None,
            // False); without one they aren't looked at.
            for (nb::handle item : results) update(item);
        }
        return nb::make_tuple(results, true);
    } catch (...) {
        nb::object exc = rt::current_exception_object();
        if (!rt::is_ordinary(exc)) throw;
        rt::root_logger().lazy(rt::ERROR, [&] {
            return "Batch inference failed on model " + rt::str(model_id) + ": " + rt::str(exc);
        });
        return nb::make_tuple(nb::none(), false);
    }
}

// The identity fields stay readable after a clear; the callables and instances go.
using MM = ModelManager;
// A new nb::object member of ModelManager has to be added to the traverse list, or cycles through
// it are never collected. The zero entry ends the table.
PyType_Slot manager_slots[] = {
    {Py_tp_traverse, (void *) rt::traverse_fields<MM, &MM::model_id, &MM::internal_server_type, &MM::internal_port,
                                                  &MM::internal_host, &MM::load_model, &MM::predict, &MM::batch_predict,
                                                  &MM::job_tracker, &MM::model_instances>},
    {Py_tp_clear, (void *) rt::clear_fields<MM, &MM::load_model, &MM::predict, &MM::batch_predict, &MM::job_tracker,
                                            &MM::model_instances>},
    {0, nullptr}};

// `inference` runs for every request: a plain fast-call method.
const rt::FastParams *inference_params;

// C entry point that bypasses nanobind's dispatch, so it binds arguments and checks readiness
// itself. The six slots follow the name order given to FastParams in the module initialiser; the
// last, input_hash, is accepted but not passed on.
PyObject *inference_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return rt::fast_call([&] {
        PyObject *v[6];
        inference_params->bind(args, nargs, kwnames, v);
        if (!nb::inst_ready(self)) rt::raise_text(PyExc_TypeError, "ModelManager is not initialised");
        // A slot left null by an omitted argument becomes None.
        auto arg = [&](int i) { return nb::borrow(v[i] ? v[i] : Py_None); };
        return nb::inst_ptr<ModelManager>(self)->inference(arg(0), arg(1), arg(2), arg(3), arg(4));
    });
}

// Needs static storage, since the interpreter keeps pointing at it. The flags must match the
// four-parameter signature of inference_fast, and the text up to "--" is what Python's inspect
// reads as the signature.
PyMethodDef inference_def = {
    "inference", (PyCFunction) (void (*)()) inference_fast, METH_FASTCALL | METH_KEYWORDS,
    "inference($self, /, input1, input2=None, extra_params=None, stream_key=None, stream_info=None, "
    "input_hash=None)\n--\n\nOne prediction on the next model instance: (result, True), or (None, False) "
    "when it failed."};

}  // namespace

TALOMA_MODULE(model_pool, m,
              "Model manager: loads the user's model instances, hands them out round-robin and calls the user's "
              "predict functions.") {
    // Must exist before the first inference call, and its name order must stay in step with the
    // indices in inference_fast.
    inference_params = new rt::FastParams(
        "ModelManager.inference", {"input1", "input2", "extra_params", "stream_key", "stream_info", "input_hash"}, 1);
    using PW = PredictionWrapper;
    // No __init__ is bound; instances come from make_wrapper through nb::cast.
    auto wrapper_cls = nb::class_<PW>(m, "_PredictionWrapper", nb::type_slots(rt::gc_member_slots<PW, &PW::clear>))
        .def("__call__", &PredictionWrapper::call, nb::arg("model").none(), nb::arg("input1").none(),
             nb::arg("input2").none() = nb::none(), nb::arg("extra_params").none() = nb::none(),
             nb::arg("stream_key").none() = nb::none(), nb::arg("stream_info").none() = nb::none());
    wrapper_type = reinterpret_cast<PyTypeObject *>(wrapper_cls.ptr());

    auto manager_cls = nb::class_<ModelManager>(m, "ModelManager", nb::type_slots(manager_slots))
        .def("__init__", &construct, nb::arg("model_id").none(), nb::arg("internal_server_type").none(),
             nb::arg("internal_port").none(), nb::arg("internal_host").none(),
             nb::arg("load_model").none() = nb::none(), nb::arg("predict").none() = nb::none(),
             nb::arg("batch_predict").none() = nb::none(), nb::arg("job_tracker").none() = nb::none(),
             nb::arg("num_model_instances").none() = 1)
        .def_rw("model_id", &ModelManager::model_id, nb::arg("value").none())
        .def_rw("internal_server_type", &ModelManager::internal_server_type, nb::arg("value").none())
        .def_rw("internal_port", &ModelManager::internal_port, nb::arg("value").none())
        .def_rw("internal_host", &ModelManager::internal_host, nb::arg("value").none())
        .def_rw("load_model", &ModelManager::load_model, nb::arg("value").none())
        .def_rw("predict", &ModelManager::predict, nb::arg("value").none())
        .def_rw("batch_predict", &ModelManager::batch_predict, nb::arg("value").none())
        .def_rw("job_tracker", &ModelManager::job_tracker, nb::arg("value").none())
        .def_rw("model_instances", &ModelManager::model_instances, nb::arg("value").none())
        .def_prop_rw(
            "_round_robin_counter",
            [](const ModelManager &self) -> long long {
                // Reads as a missing attribute until the first pick, so hasattr answers False up
                // to then.
                if (!self.round_robin_counter)
                    throw nb::attribute_error("'ModelManager' object has no attribute '_round_robin_counter'");
                return *self.round_robin_counter;
            },
            [](ModelManager &self, nb::object value) {
                rt::require_int(value, "_round_robin_counter");
                // Any sign will do: with three instances, -1 selects index 2 at the next pick and
                // leaves 0 behind.
                self.round_robin_counter = nb::cast<long long>(value);
            })
        .def("scale_up", &ModelManager::scale_up)
        .def("scale_down", &ModelManager::scale_down)
        .def("get_model", &ModelManager::get_model)
        .def("batch_inference", [](ModelManager &self, nb::object input1, nb::object input2, nb::object extra_params,
                                   nb::object stream_key, nb::object stream_info, nb::object /*input_hash*/) {
                 return self.batch_inference(input1, input2, extra_params, stream_key, stream_info);
             },
             nb::arg("input1").none(), nb::arg("input2").none() = nb::none(),
             nb::arg("extra_params").none() = nb::none(), nb::arg("stream_key").none() = nb::none(),
             nb::arg("stream_info").none() = nb::none(), nb::arg("input_hash").none() = nb::none())
        .def("_create_prediction_wrapper",
             [](ModelManager &, nb::object predict_func, bool is_batch) {
                 // The manager itself isn't used, so the new wrapper has no tie to it.
                 return ModelManager::make_wrapper(std::move(predict_func), is_batch);
             },
             nb::arg("predict_func").none(), nb::arg("is_batch") = false);
    rt::add_method(manager_cls, &inference_def);
}
