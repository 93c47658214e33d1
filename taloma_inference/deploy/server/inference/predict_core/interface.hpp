// InferenceInterface: the server side's single inference entry.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "taloma/rt.hpp"

namespace taloma::predict {

namespace nb = nanobind;
namespace rt = taloma::rt;

// Interned attribute and keyword names, made once at module import.
struct Names {
    PyObject *get_cached_result, *set_cached_result, *should_use_cache, *cache_frame_result,
        *inference, *batch_inference, *process, *is_success, *create_config, *get_cache_stats,
        *clear_use_case_cache, *add_request, *flush_queue, *get_stats, *is_closed,
        *isEnabledFor, *log, *_cache, *disabled, *index_to_category, *target_categories,
        *usecase, *category, *values, *get_index_to_category, *ndim, *shape, *data,
        *error_message, *error_type, *processing_time, *summary, *insights, *metrics,
        *predictions, *agg_summary, *exc_info;
    // keys of the status record
    PyObject *k_status, *k_stream_key, *k_error, *k_processed_data;
    PyObject *v_success, *v_insight_rules_failed, *v_configuration_error, *v_invalid_config,
        *v_use_cache, *v_use_difference, *v_general, *v_default_stream;
    // keyword tuples
    PyObject *kw_model_call;     // input1, input2, extra_params, stream_key, stream_info, input_hash
    PyObject *kw_process;        // stream_key, stream_info
    PyObject *kw_batch_manager;  // batch_size, max_batch_wait_time, model_pool, post_processing_fn
    PyObject *kw_batch_request;  // the nine request fields
    PyObject *kw_exc_info;
};
const Names &names();
void init_names();

// Outside classes and functions, imported on first construction.
struct Outside {
    PyObject *PostProcessor, *create_config_from_template, *BaseConfig, *get_usecase_from_app_name,
        *get_category_from_app_name, *CacheManager, *DynamicBatchManager, *BatchRequest,
        *IntelligentFrameCache, *SSIMComparator, *Logger, *get_logger;
};
const Outside &outside();

// Sentinel default that tells "not given" from an explicit None.
PyObject *unset();

// Python-style helpers -------------------------------------------------------------
[[noreturn]] inline void throw_current() { throw nb::python_error(); }
inline nb::object own(PyObject *p) {
    if (!p) throw_current();
    return nb::steal(p);
}
using rt::raise_with_cause;
using rt::is_ordinary;
using rt::unpack2;
bool nonempty_text(nb::handle v);  // exact-or-derived str with at least one character
nb::object pair(nb::handle a, nb::handle b);

// Logging through a logger held in a field (the host may replace it).
class FieldLog {
public:
    bool enabled(nb::handle logger, int level) { return rt::logger_enabled(logger, level); }
    void emit(nb::handle logger, int level, const std::string &msg, nb::handle exc = nb::handle()) {
        rt::logger_log(logger, level, msg, exc);
    }
    template <class Make>
    void lazy(nb::handle logger, int level, Make &&make) {
        if (enabled(logger, level)) emit(logger, level, make());
    }
};

// A frame extracted once per road call, reused by the look-up and the update.
struct FrameSlot {
    bool tried = false;
    nb::object frame;  // null handle: no frame
};

struct InferenceInterface {
    nb::object logger;
    nb::object batch_size;
    nb::object dynamic_batching;
    nb::object model_pool;
    nb::object job_tracker;
    nb::object post_processor;
    nb::object max_batch_wait_time;
    nb::object app_name;
    nb::object memo_store;
    nb::object intelligent_cache;
    nb::object ssim_comparator;
    nb::object index_to_category;
    nb::object target_categories;
    nb::object post_processing_config;
    nb::object custom_post_processing_fn;
    nb::object batch_gate;

    // latest_inference_time: the clock is read on every call, the datetime is made when
    // somebody reads the field.
    int64_t latest_us = 0;
    bool latest_pending = false;
    nb::object latest_obj;

    // Dynamic batching per event loop: `batch_gate` serves the loop that used it first;
    // any other loop gets a manager of its own, so futures, tasks and the batch lock
    // never cross loops.
    nb::object gate_owner_ref;  // weakref to the owning loop
    nb::object gate_owned;      // the batch_gate object that ownership refers to
    std::vector<std::pair<nb::object, nb::object>> loop_gates;  // (weakref to loop, manager)

    nb::object self_weak;  // weakref to the Python instance, for the bound post-processing fn
    FieldLog log;

    // road.cpp
    void construct(nb::handle self, nb::object job_tracker, nb::object model_pool, nb::object batch_size,
                   nb::object dynamic_batching, nb::object post_processing_config,
                   nb::object custom_post_processing_fn, nb::object max_batch_wait_time,
                   nb::object app_name);
    void touch_latest();
    nb::object latest_inference_time();
    void set_latest_inference_time(nb::object v);
    void set_max_batch_wait_time(nb::handle v);
    nb::object run_model_inference(nb::handle input1, nb::handle input2, nb::handle extra_params,
                                   nb::handle stream_key, nb::handle stream_info, nb::handle input_hash);
    nb::object road(nb::handle input1, nb::handle input2, nb::handle extra_params, nb::handle apply_pp,
                    nb::handle pp_config, nb::handle stream_key, nb::handle stream_info,
                    nb::handle input_hash, nb::handle camera_info);

    // post_processing.cpp
    nb::object parse_config(nb::handle config, nb::handle app_name);
    nb::object load_config_from_app_name(nb::handle app_name);
    nb::object apply_post_processing(nb::handle raw, nb::handle input1, nb::handle config,
                                     nb::handle stream_key, nb::handle stream_info);
    nb::object cache_stats();
    void clear_cache();

    // caches.cpp
    nb::object frame_of(nb::handle input1, FrameSlot &slot);
    nb::object intelligent_lookup(nb::handle input1, nb::handle stream_key, nb::handle apply_pp,
                                  nb::handle pp_config, nb::handle stream_info, FrameSlot &slot);
    void update_caches(nb::handle input1, nb::handle raw, nb::handle stream_key, nb::handle input_hash,
                       FrameSlot &slot);

    // batching.cpp
    nb::object manager_for_running_loop(bool create);
    nb::object batch_stats();

    void clear_refs();
    int traverse(visitproc visit, void *arg);
};

nb::object extract_frame(nb::handle input);

// Coroutine bodies (by value, as the runtime requires).
rt::Coro inference_body(nb::object self, nb::object input1, nb::object input2, nb::object extra_params,
                        nb::object apply_pp, nb::object pp_config, nb::object stream_key,
                        nb::object stream_info, nb::object input_hash, nb::object camera_info);
rt::Coro dynamic_body(nb::object self, nb::object input1, nb::object input2, nb::object extra_params,
                      nb::object apply_pp, nb::object pp_config, nb::object stream_key,
                      nb::object stream_info, nb::object input_hash, nb::object camera_info);
rt::Coro batch_body(nb::object self, nb::object batch_input1, nb::object batch_input2,
                    nb::object batch_extra_params, nb::object apply_pp, nb::object configs,
                    nb::object stream_key, nb::object stream_info, nb::object input_hash,
                    nb::object camera_info);
rt::Coro flush_body(nb::object self);
rt::Coro apply_pp_body(nb::object self, nb::object raw, nb::object input1, nb::object config,
                       nb::object stream_key, nb::object stream_info);
rt::Coro intelligent_body(nb::object self, nb::object input1, nb::object stream_key, nb::object apply_pp,
                          nb::object pp_config, nb::object stream_info);

InferenceInterface &iface(nb::handle self);

}  // namespace taloma::predict
