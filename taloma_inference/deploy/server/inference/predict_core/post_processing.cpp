// Post-processing configuration (parse, application-name defaults, category sync) and
// application (library or custom function, status records).
#include "interface.hpp"

namespace taloma::predict {

namespace {

// `found` tells an attribute that is absent from one that is present and holds None, and
// parse_config relies on that difference. Only AttributeError counts as absence; another error
// raised while reading the attribute is passed on.
nb::object optional_attr(nb::handle obj, PyObject *name, bool &found) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), name);
    if (r) {
        found = true;
        return nb::steal(r);
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
    PyErr_Clear();
    found = false;
    return nb::none();
}

// A missing key gives an invalid object rather than None, so a caller can tell it from a stored
// None. PyDict_GetItemWithError returns null both for a miss and for a failure, hence the
// PyErr_Occurred test, and its reference is borrowed, hence nb::borrow.
nb::object dict_get(nb::handle d, PyObject *key) {
    PyObject *v = PyDict_GetItemWithError(d.ptr(), key);
    if (!v && PyErr_Occurred()) throw_current();
    return v ? nb::borrow(v) : nb::object();
}

void set_item(nb::handle d, PyObject *key, nb::handle value) {
    if (PyDict_SetItem(d.ptr(), key, value.ptr()) < 0) throw_current();
}

void set_item(nb::handle d, const char *key, nb::handle value) {
    if (PyDict_SetItemString(d.ptr(), key, value.ptr()) < 0) throw_current();
}

// Gives the stream name used in logs and records: None, a non-text value or "" becomes
// "default_stream". The process call in apply_post_processing still gets the caller's own
// stream_key.
nb::object normalised_key(nb::handle stream_key) {
    return nonempty_text(stream_key) ? nb::borrow(stream_key) : nb::borrow(names().v_default_stream);
}

// The record for an error raised while post-processing.
nb::object raised_record(nb::handle error, nb::handle raw, nb::handle key) {
    const Names &n = names();
    nb::object rec = own(PyDict_New());
    set_item(rec, n.k_error, nb::str(rt::str(error).c_str()));
    set_item(rec, n.k_status, n.v_insight_rules_failed);
    set_item(rec, n.k_processed_data, raw);
    set_item(rec, n.k_stream_key, key);
    return rec;
}

}  // namespace

// Turns an application name into a configuration in two lookups, use case and category, and passes
// both to the post-processor's create_config. If either lookup gives something falsy, it logs a
// warning and returns None instead of raising.
nb::object InferenceInterface::load_config_from_app_name(nb::handle app_name_) {
    rt::require_text(app_name_, "app_name");
    const Outside &o = outside();
    nb::object usecase = own(PyObject_CallOneArg(o.get_usecase_from_app_name, app_name_.ptr()));
    nb::object category = own(PyObject_CallOneArg(o.get_category_from_app_name, app_name_.ptr()));
    if (!rt::truthy(usecase) || !rt::truthy(category)) {
        log.emit(logger, rt::WARNING, "No usecase or category found for app: " + rt::str(app_name_));
        return nb::none();
    }
    // For a method vectorcall the first slot is the receiver and is counted, so 3 means the
    // post-processor plus two arguments.
    PyObject *args[] = {post_processor.ptr(), usecase.ptr(), category.ptr()};
    return own(PyObject_VectorcallMethod(names().create_config, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Accepts a BaseConfig, a dict, a template name as text, or something falsy, which falls back to
// the application name. Ordinary failures are logged and come back as None, so callers must read
// None as "no usable configuration".
nb::object InferenceInterface::parse_config(nb::handle config_in, nb::handle app_name_) {
    // Stands before the try block, so an app_name of the wrong type raises to the caller instead
    // of being logged and turned into None.
    rt::optional_text(app_name_, "app_name");
    const Names &n = names();
    try {
        nb::object config = nb::borrow(config_in);
        if (!rt::truthy(config)) {
            if (!nonempty_text(app_name_)) return nb::none();
            nb::object found = load_config_from_app_name(app_name_);
            if (rt::truthy(found)) return found;
            log.emit(logger, rt::WARNING, "No config found for app: " + rt::str(app_name_));
            // When the lookup gave None, that None goes on through the type checks below and ends
            // in the unsupported-type branch, which logs a second warning and returns None.
            config = std::move(found);
        }

        nb::object parsed;
        int is_base = PyObject_IsInstance(config.ptr(), outside().BaseConfig);
        if (is_base < 0) throw_current();
        if (is_base) {
            parsed = config;
        } else if (PyDict_Check(config.ptr())) {
            nb::object usecase = dict_get(config, n.usecase);
            if (!usecase.is_valid() || !rt::truthy(usecase))
                rt::raise_text(PyExc_ValueError, "Configuration dict must contain 'usecase' key");
            // The keys are removed from a copy, so the caller's dict stays as it was. What is left
            // becomes keyword arguments: {"usecase": "a", "category": "b", "x": 1} turns into
            // create_config("a", "b", x=1), with neither name passed twice.
            nb::object rest = own(PyDict_Copy(config.ptr()));
            nb::object category = dict_get(config, n.category);
            // Only a missing category becomes "general"; a category stored as None is passed on as
            // None.
            if (!category.is_valid()) category = nb::borrow(n.v_general);
            if (PyDict_DelItem(rest.ptr(), n.usecase) < 0) throw_current();
            if (PyDict_Contains(rest.ptr(), n.category) == 1 && PyDict_DelItem(rest.ptr(), n.category) < 0)
                throw_current();
            nb::object method = own(PyObject_GetAttr(post_processor.ptr(), n.create_config));
            nb::object args = own(PyTuple_Pack(2, usecase.ptr(), category.ptr()));
            parsed = own(PyObject_Call(method.ptr(), args.ptr(), rest.ptr()));
        } else if (PyUnicode_Check(config.ptr())) {
            // Text is taken as a template name, not as serialised configuration.
            parsed = own(PyObject_CallOneArg(outside().create_config_from_template, config.ptr()));
        } else {
            log.emit(logger, rt::WARNING, "Unsupported config type: " + rt::type_name(config));
            return nb::none();
        }

        // Category sync: a configuration without categories takes the interface's, one
        // with its own replaces the interface's.
        bool has = false;
        // A configuration type that lacks this attribute is left alone: `has` stays false and
        // neither side is changed.
        nb::object cfg_map = optional_attr(parsed, n.index_to_category, has);
        if (has) {
            if (!rt::truthy(cfg_map)) {
                if (PyObject_SetAttr(parsed.ptr(), n.index_to_category, index_to_category.ptr()) < 0) throw_current();
            } else {
                // This changes the interface itself. Since apply_post_processing parses the
                // configuration of each call through here, categories brought by one call are what
                // later configurations without categories receive.
                index_to_category = cfg_map;
            }
        }
        nb::object cfg_targets = optional_attr(parsed, n.target_categories, has);
        if (has) {
            if (!rt::truthy(cfg_targets)) {
                if (PyObject_SetAttr(parsed.ptr(), n.target_categories, target_categories.ptr()) < 0) throw_current();
            } else {
                target_categories = cfg_targets;
            }
        }
        return parsed;
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        log.emit(logger, rt::ERROR, "Failed to parse post-processing config: " + rt::str(e.value()));
        return nb::none();
    }
}

// Returns a pair of result and record, and reports ordinary failures in the record instead of
// raising. The choice runs in this order: no configuration and no custom function, the custom
// function, an unusable configuration, then the post-processor.
nb::object InferenceInterface::apply_post_processing(nb::handle raw, nb::handle input1, nb::handle config,
                                                     nb::handle stream_key, nb::handle stream_info) {
    const Names &n = names();
    try {
        // Passes None as the application name because construct has already resolved that name
        // into post_processing_config, which the next line uses when this call yields no
        // configuration.
        nb::object in_use = parse_config(config, Py_None);
        if (in_use.is_none()) in_use = post_processing_config;
        nb::object key = normalised_key(stream_key);
        log.lazy(logger, rt::DEBUG, [&] {
            return "Post-processing config to use: " + rt::str(in_use) + " for stream: " + rt::str(key);
        });
        bool has_custom = !custom_post_processing_fn.is_none();
        if (in_use.is_none() && !has_custom) {
            log.lazy(logger, rt::DEBUG, [&] {
                return "No post-processing configuration or custom function provided for stream: " + rt::str(key);
            });
            return pair(raw, Py_None);
        }
        // The custom function wins over the stored configuration but gives way to a configuration
        // passed with the call. The test is therefore on `config`, the argument, and not on
        // `in_use`.
        if (has_custom && config.is_none()) {
            nb::object value = own(PyObject_CallOneArg(custom_post_processing_fn.ptr(), raw.ptr()));
            // A two-element tuple is taken as (result, record) as it stands. Anything else is both
            // the result and the processed data: a returned list [1, 2] gives ([1, 2],
            // {"processed_data": [1, 2]}).
            if (PyTuple_Check(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) == 2)
                return pair(PyTuple_GET_ITEM(value.ptr(), 0), PyTuple_GET_ITEM(value.ptr(), 1));
            nb::object meta = own(PyDict_New());
            set_item(meta, n.k_processed_data, value);
            return pair(value, meta);
        }
        // Reached only when a custom function exists, the call did pass a configuration, that
        // configuration gave None, and no stored one could replace it. The other cases without a
        // configuration have returned above.
        if (in_use.is_none()) {
            log.emit(logger, rt::ERROR, "Failed to parse post-processing configuration for stream: " + rt::str(key));
            nb::object rec = own(PyDict_New());
            set_item(rec, n.k_error, n.v_invalid_config);
            set_item(rec, n.k_status, n.v_configuration_error);
            set_item(rec, n.k_processed_data, raw);
            set_item(rec, n.k_stream_key, key);
            return pair(raw, rec);
        }

        // The count of 4 covers the receiver, raw, the configuration and input1. The last two
        // slots are keyword values whose names come from kw_process, so their order must match
        // that tuple.
        PyObject *args[] = {post_processor.ptr(), raw.ptr(), in_use.ptr(), input1.ptr(), stream_key.ptr(),
                            stream_info.ptr()};
        nb::object result = own(PyObject_VectorcallMethod(n.process, args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                          n.kw_process));
        PyObject *self_arg[] = {result.ptr()};
        nb::object ok = own(PyObject_VectorcallMethod(n.is_success, self_arg, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        nb::object rec = own(PyDict_New());
        // A result that reports failure is not an exception: its own message, type and timing go
        // into the record, and the raw model output is returned as the result.
        if (!rt::truthy(ok)) {
            nb::object message = result.attr(n.error_message);
            log.emit(logger, rt::ERROR, "Post-processing failed for stream " + rt::str(key) + ": " + rt::str(message));
            set_item(rec, n.k_error, message);
            set_item(rec, "error_type", result.attr(n.error_type));
            set_item(rec, n.k_status, n.v_insight_rules_failed);
            set_item(rec, "processing_time", result.attr(n.processing_time));
            set_item(rec, n.k_processed_data, raw);
            set_item(rec, n.k_stream_key, key);
            return pair(raw, rec);
        }
        set_item(rec, n.k_status, n.v_success);
        // Each attribute is stored under its own name. If one is missing, the AttributeError
        // leaves the loop and the handler below returns a failure record in place of the partly
        // filled one.
        for (PyObject *member : {n.processing_time, n.usecase, n.category, n.summary, n.insights, n.metrics,
                                 n.predictions})
            set_item(rec, member, result.attr(member));
        bool has_data = false;
        nb::object data = optional_attr(result, n.data, has_data);
        nb::object agg;
        // The summary is looked for only when `data` exists and is a dict. Otherwise an empty dict
        // is stored, so the key is there in each success record.
        if (has_data && PyDict_Check(data.ptr())) agg = dict_get(data, n.agg_summary);
        set_item(rec, n.agg_summary, agg.is_valid() ? agg : own(PyDict_New()));
        set_item(rec, n.k_stream_key, key);
        return pair(raw, rec);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        // Worked out again because the `key` of the try block is out of scope here, and the error
        // may have been raised before it was set.
        nb::object key = normalised_key(stream_key);
        log.emit(logger, rt::ERROR, "Post-processing failed for stream " + rt::str(key) + ": " + rt::str(e.value()),
                 e.value());
        return pair(raw, raised_record(e.value(), raw, key));
    }
}

nb::object InferenceInterface::cache_stats() {
    PyObject *args[] = {post_processor.ptr()};
    nb::object r = own(PyObject_VectorcallMethod(names().get_cache_stats, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    // Enforces the return contract at this boundary: a dict or None passes, and another type
    // raises TypeError naming that type.
    if (!r.is_none() && !PyDict_Check(r.ptr()))
        rt::raise_text(PyExc_TypeError, std::string("post-processing cache statistics must be dict or None, not ") +
                                        Py_TYPE(r.ptr())->tp_name);
    return r;
}

void InferenceInterface::clear_cache() {
    PyObject *args[] = {post_processor.ptr()};
    own(PyObject_VectorcallMethod(names().clear_use_case_cache, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    log.lazy(logger, rt::INFO, [] { return std::string("Cleared post-processing cache"); });
}

// Parameters are owned objects, not handles, because a coroutine keeps its parameters in its frame
// and may run after the caller's references are gone. The body itself has no suspension point.
rt::Coro apply_pp_body(nb::object self, nb::object raw, nb::object input1, nb::object config,
                       nb::object stream_key, nb::object stream_info) {
    co_return iface(self).apply_post_processing(raw, input1, config, stream_key, stream_info);
}

}  // namespace taloma::predict
