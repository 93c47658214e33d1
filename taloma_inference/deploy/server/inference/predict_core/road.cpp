// Construction, the inference road, the model step and the time accessors.
#include "interface.hpp"

#include <cstdio>
#include <ctime>

namespace taloma::predict {

namespace {

int64_t now_us() { return rt::unix_us(); }

std::string key_text(nb::handle stream_key) { return stream_key.is_none() ? "None" : rt::str(stream_key); }

}  // namespace

// Splits one clock reading into whole seconds for gmtime_r and the remainder for the fraction, so
// the two parts cannot disagree. For 1500000 microseconds, t is 1 and the remainder 500000, which
// gives "1970-01-01-00:00:01.500000 UTC". tm_year counts from 1900 and tm_mon from 0, hence the
// additions.
std::string high_precision_timestamp() {
    int64_t us = now_us();
    time_t t = static_cast<time_t>(us / 1000000);
    struct tm tm_utc;
    gmtime_r(&t, &tm_utc);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d-%02d:%02d:%02d.%06d UTC", tm_utc.tm_year + 1900,
                  tm_utc.tm_mon + 1, tm_utc.tm_mday, tm_utc.tm_hour, tm_utc.tm_min, tm_utc.tm_sec,
                  static_cast<int>(us % 1000000));
    return buf;
}

// Stores just the integer time and marks it pending, so a request does not pay for building a
// Python datetime. latest_inference_time builds it on the first read.
void InferenceInterface::touch_latest() {
    latest_us = now_us();
    latest_pending = true;
}

// Converts a pending time once and keeps the object, so repeated reads return the same datetime
// until touch_latest runs again.
nb::object InferenceInterface::latest_inference_time() {
    if (latest_pending) {
        latest_obj = rt::utc_datetime(latest_us);
        latest_pending = false;
    }
    return latest_obj;
}

void InferenceInterface::set_latest_inference_time(nb::object v) {
    latest_obj = std::move(v);
    // Without this, a pending touch would overwrite the value just set at the next read.
    latest_pending = false;
}

// Any number, as float() converts it; text is not parsed, and a wait that never ends is
// refused.
void InferenceInterface::set_max_batch_wait_time(nb::handle v) {
    max_batch_wait_time = rt::finite_float(v, "max_batch_wait_time");
}

// The order matters: parse_config uses the logger, the post-processor and both category fields, so
// these are set before it runs. The batch manager comes last because it takes the batch size, wait
// time, model pool and bound post-processing method.
void InferenceInterface::construct(nb::handle self, nb::object job_tracker_, nb::object model_pool_,
                                   nb::object batch_size_, nb::object dynamic_batching_,
                                   nb::object pp_config, nb::object custom_fn, nb::object max_wait,
                                   nb::object app_name_) {
    rt::require_text(app_name_, "app_name");
    const Outside &o = outside();
    const Names &n = names();
    // Held weakly, so the member does not keep its own Python instance alive.
    self_weak = own(PyWeakref_NewRef(self.ptr(), nullptr));

    logger = own(PyObject_CallOneArg(o.get_logger, nb::str("taloma_inference.deploy.server.inference.predict_core").ptr()));
    batch_size = std::move(batch_size_);
    dynamic_batching = std::move(dynamic_batching_);
    model_pool = std::move(model_pool_);
    job_tracker = std::move(job_tracker_);
    post_processor = own(PyObject_CallNoArgs(o.PostProcessor));
    touch_latest();
    set_max_batch_wait_time(max_wait);
    app_name = std::move(app_name_);
    memo_store = own(PyObject_CallNoArgs(o.CacheManager));
    intelligent_cache = own(PyObject_CallNoArgs(o.IntelligentFrameCache));
    {
        nb::object threshold = own(PyFloat_FromDouble(0.95));
        // The parentheses in the format make a one-element tuple, which the vectorcall needs for
        // keyword names. With no positional arguments, the single slot in `args` is the value for
        // "threshold".
        nb::object kw = own(Py_BuildValue("(s)", "threshold"));
        PyObject *args[] = {threshold.ptr()};
        ssim_comparator = own(PyObject_Vectorcall(o.SSIMComparator, args, 0, kw.ptr()));
    }
    {
        PyObject *args[] = {job_tracker.ptr()};
        index_to_category = own(PyObject_VectorcallMethod(n.get_index_to_category, args,
                                                          1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    if (rt::truthy(index_to_category)) {
        PyObject *args[] = {index_to_category.ptr()};
        nb::object vals = own(PyObject_VectorcallMethod(n.values, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        // Takes a list copy of the map's values, for example {0: "car", 1: "bus"} gives ["car",
        // "bus"]. Later changes to the map do not show up in this list.
        target_categories = own(PySequence_List(vals.ptr()));
    } else {
        target_categories = own(PyList_New(0));
    }

    post_processing_config = nb::none();
    // Either a configuration or an application name is enough to try. A failed parse does not stop
    // construction: the field stays falsy and a warning is logged.
    if (rt::truthy(pp_config) || nonempty_text(app_name)) {
        log.lazy(logger, rt::DEBUG, [&] { return "Parsing post-processing config: " + rt::str(pp_config); });
        post_processing_config = parse_config(pp_config, app_name);
        if (rt::truthy(post_processing_config)) {
            log.lazy(logger, rt::INFO, [&] {
                return "Successfully parsed post-processing config for usecase: " +
                       rt::str(post_processing_config.attr(n.usecase));
            });
        } else {
            log.emit(logger, rt::WARNING, "Failed to parse post-processing config");
        }
    } else {
        log.lazy(logger, rt::INFO, [] { return std::string("No post-processing config provided"); });
    }

    custom_post_processing_fn = std::move(custom_fn);
    batch_gate = nb::none();
    if (rt::truthy(dynamic_batching)) {
        // Looked up on the Python instance, so an override of the method in a subclass is the one
        // the batch manager calls.
        nb::object fn = nb::borrow(self).attr("_apply_post_processing");
        // All four are keyword values, so their order must match kw_batch_manager; the positional
        // count below is 0.
        PyObject *args[] = {batch_size.ptr(), max_batch_wait_time.ptr(), model_pool.ptr(), fn.ptr()};
        batch_gate = own(PyObject_Vectorcall(o.DynamicBatchManager, args, 0, n.kw_batch_manager));
    }
}

// Calls the model pool and wraps an ordinary failure in a RuntimeError that keeps the original as
// its cause. The argument checks come first and raise their own errors unwrapped.
nb::object InferenceInterface::run_model_inference(nb::handle input1, nb::handle input2, nb::handle extra_params,
                                                   nb::handle stream_key, nb::handle stream_info,
                                                   nb::handle input_hash) {
    rt::optional_map(extra_params, "extra_params");
    rt::optional_text(stream_key, "stream_key");
    rt::optional_map(stream_info, "stream_info");
    rt::optional_text(input_hash, "input_hash");
    // Only the receiver is positional. The other six slots are matched by position with the names
    // in kw_model_call, so the two must be changed together.
    PyObject *args[] = {model_pool.ptr(), input1.ptr(), input2.ptr(), extra_params.ptr(),
                        stream_key.ptr(), stream_info.ptr(),  input_hash.ptr()};
    PyObject *r = PyObject_VectorcallMethod(names().inference, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            names().kw_model_call);
    if (r) return nb::steal(r);
    // The default constructor takes over the pending Python error, so it is no longer set when the
    // new exception is raised.
    nb::python_error e;
    if (!is_ordinary(e)) throw e;
    raise_with_cause(PyExc_RuntimeError, "Model inference failed: " + rt::str(e.value()), e.value());
}

// The direct road: central cache, frame-similarity cache, model, cache update,
// post-processing. Nothing here suspends.
nb::object InferenceInterface::road(nb::handle input1, nb::handle input2, nb::handle extra_params,
                                    nb::handle apply_pp, nb::handle pp_config, nb::handle stream_key,
                                    nb::handle stream_info, nb::handle input_hash, nb::handle camera_info) {
    (void) camera_info;  // reaches the frame-similarity cache and post-processing only as accepted, unused
    const Names &n = names();
    nb::object raw;
    // None or an empty hash skips the central cache lookup altogether; the frame-similarity lookup
    // still runs.
    bool have_hash = nonempty_text(input_hash);
    bool from_central = false;
    if (have_hash) {
        PyObject *args[] = {memo_store.ptr(), input_hash.ptr(), stream_key.ptr()};
        nb::object hit = own(PyObject_VectorcallMethod(n.get_cached_result, args,
                                                       3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        // None means a miss, so a cached value of None could not be told from one.
        if (!hit.is_none()) {
            log.lazy(logger, rt::DEBUG, [&] {
                return "Central cache hit stream_key=" + key_text(stream_key) + " hash=" + rt::str(input_hash);
            });
            raw = std::move(hit);
            from_central = true;
        } else {
            log.lazy(logger, rt::DEBUG, [&] {
                return "Central cache miss stream_key=" + key_text(stream_key) + " hash=" + rt::str(input_hash) +
                       " -> checking intelligent cache";
            });
        }
    } else {
        log.lazy(logger, rt::DEBUG, [&] {
            return "No input_hash stream_key=" + key_text(stream_key) + " -> checking intelligent cache";
        });
    }

    // A central hit skips the similarity lookup, the model and the cache update, but its raw
    // result still goes through post-processing below.
    if (!from_central) {
        // The same slot is passed to the lookup and later to update_caches, which ties the two
        // calls together for this request.
        FrameSlot slot;
        nb::object answer = intelligent_lookup(input1, stream_key, apply_pp, pp_config, stream_info, slot);
        // An answer from the similarity lookup is returned as it is, so the post-processing step
        // at the end does not run for it here.
        if (answer.is_valid() && !answer.is_none()) return answer;

        nb::object outcome = run_model_inference(input1, input2, extra_params, stream_key, stream_info, input_hash);
        // The model pool's answer must unpack into a result and a success flag. A falsy flag
        // raises before update_caches, so a failed result is not handed to the caches.
        auto [result, ok] = unpack2(outcome);
        if (!rt::truthy(ok)) rt::raise_text(PyExc_RuntimeError, "Model inference failed");
        log.lazy(logger, rt::DEBUG, [&] {
            return have_hash ? "Model inference executed stream_key=" + key_text(stream_key) + " hash=" + rt::str(input_hash)
                             : "Model inference executed stream_key=" + key_text(stream_key) + " no_hash";
        });
        // Runs before post-processing, so what is handed over is the raw model result and not one
        // shaped by this call's configuration.
        update_caches(input1, result, stream_key, input_hash, slot);
        raw = std::move(result);
    }

    // Returns the same pair shape as post-processing does, with None in place of the record.
    if (!rt::truthy(apply_pp)) return pair(raw, Py_None);
    return apply_post_processing(raw, input1, pp_config, stream_key, stream_info);
}

rt::Coro inference_body(nb::object self, nb::object input1, nb::object input2, nb::object extra_params,
                        nb::object apply_pp, nb::object pp_config, nb::object stream_key,
                        nb::object stream_info, nb::object input_hash, nb::object camera_info) {
    InferenceInterface &w = iface(self);
    // Comes before any work, so requests that later fail also move the latest inference time.
    w.touch_latest();
    // Both tests are needed: dynamic_batching may be truthy while no batch manager is there, and
    // such a request takes the direct road.
    if (rt::truthy(w.dynamic_batching) && !w.batch_gate.is_none()) {
        w.log.lazy(w.logger, rt::DEBUG, [&] {
            return "Dynamic batching path stream_key=" + key_text(stream_key) +
                   " hash=" + (nonempty_text(input_hash) ? "set" : "none");
        });
        // The batching coroutine is wrapped as a Python awaitable and awaited, so this request can
        // suspend while it is in progress. The direct road below runs to its end without yielding
        // to the event loop.
        nb::object inner = rt::to_python(
            dynamic_body(self, input1, input2, extra_params, apply_pp, pp_config, stream_key, stream_info,
                         input_hash, camera_info),
            "InferenceInterface._dynamic_batch_inference");
        nb::object r = co_await rt::py_await(std::move(inner));
        co_return r;
    }
    co_return w.road(input1, input2, extra_params, apply_pp, pp_config, stream_key, stream_info, input_hash,
                     camera_info);
}

}  // namespace taloma::predict
