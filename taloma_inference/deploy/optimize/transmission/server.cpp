// Server half: the stream input message, the per-message decision, and the rebuild of
// a frame from a difference.
#include "handlers.hpp"

namespace taloma::transmission {

nb::object threshold_value(nb::handle v, const char *arg) {
    if (PyFloat_CheckExact(v.ptr())) return nb::borrow(v);
    if (PyLong_CheckExact(v.ptr())) return nb::steal(PyNumber_Float(v.ptr()));
    rt::raise_kind_error(arg, rt::Kind::floating, v);
}

ServerTransmissionHandler::ServerTransmissionHandler(nb::handle ssim_threshold) {
    nb::object threshold = threshold_value(ssim_threshold, "ssim_threshold");
    nb::module_ likeness = nb::module_::import_("taloma_inference.deploy.optimize.frame_likeness");
    nb::module_ delta = nb::module_::import_("taloma_inference.deploy.optimize.frame_delta");
    ssim_comparator = likeness.attr("SSIMComparator")(nb::arg("threshold") = threshold);
    diff_processor = delta.attr("FrameDifferenceProcessor")();
}

namespace {

nb::object decode_or_fail(nb::handle content, const char *prefix) {
    try {
        return b64decode(content);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        throw nb::value_error((prefix + rt::str(e.value())).c_str());
    } catch (const nb::builtin_exception &e) {
        throw nb::value_error((std::string(prefix) + e.what()).c_str());
    }
}

// The message key, "default" only when the message has none at all.
nb::object stream_key_of(nb::handle message) { return get(message, "message_key", text("default")); }

}  // namespace

nb::object ServerTransmissionHandler::process_input_message(nb::handle raw, nb::handle message_key,
                                                            nb::handle worker_id) const {
    rt::require_map(raw, "raw_message_value");
    rt::optional_text(message_key, "message_key");
    rt::require_text(worker_id, "consumer_worker_id");

    nb::object payload = get(raw, "input_stream", nb::dict());
    if (!PyDict_Check(payload.ptr())) throw nb::value_error("Invalid message: 'input_stream' missing or not a dict");

    nb::object content = get(payload, "content");
    nb::object input_hash = get(payload, "input_hash");
    nb::object camera_info = get(payload, "camera_info");
    nb::object strategy = get(payload, "transmission_strategy", text("full"));
    nb::object score = get(payload, "similarity_score", nb::float_(0.0));

    bool skip = is_word(strategy, "skip");
    bool difference = is_word(strategy, "difference");
    nb::object input_content;
    if (skip) {
        input_content = nb::bytes("", 0);
    } else if (difference) {
        if (!rt::truthy(content)) throw nb::value_error("Missing 'content' for difference transmission");
        input_content = decode_or_fail(content, "Failed to decode base64 difference data: ");
    } else {
        if (!rt::truthy(content)) throw nb::value_error("Missing 'content' field for full-frame transmission");
        input_content = decode_or_fail(content, "Failed to decode base64 full frame data: ");
    }

    nb::dict settings;
    for (const char *k : {"start_frame", "end_frame", "stream_unit", "input_order", "original_fps"})
        settings[text(k)] = get(payload, k);
    nb::object stream_info_in = get(payload, "stream_info", lookup_default());
    settings[text("stream_time")] = get(stream_info_in, "stream_time", text(""));

    nb::dict info;
    info[text("input_settings")] = settings;
    info[text("transmission_strategy")] = strategy;
    info[text("similarity_score")] = score;
    if (skip || difference) {
        if (skip) info[text("skip_reason")] = get(payload, "skip_reason", text("unknown"));
        else info[text("difference_metadata")] = get(payload, "difference_metadata", nb::dict());
        nb::object ref = get(payload, "reference_input_hash");
        if (rt::truthy(ref)) info[text("reference_input_hash")] = ref;
    }

    nb::dict msg;
    msg[text("message_key")] = message_key;
    msg[text("input_content")] = input_content;
    msg[text("input_stream")] = payload;
    msg[text("stream_info")] = info;
    msg[text("camera_info")] = camera_info;
    msg[text("input_hash")] = input_hash;
    msg[text("timestamp")] = rt::utc_now();
    msg[text("consumer_worker_id")] = worker_id;
    msg[text("transmission_strategy")] = strategy;
    msg[text("similarity_score")] = score;
    return std::move(msg);
}

nb::object ServerTransmissionHandler::decide_action(nb::handle message, nb::handle memo_store,
                                                    nb::handle frame_cache) const {
    rt::require_map(message, "message");
    rt::require_map(frame_cache, "frame_cache");
    nb::object key = stream_key_of(message);
    nb::object strategy = get(message, "transmission_strategy");
    if (!rt::truthy(strategy))
        strategy = get(get(message, "stream_info", lookup_default()), "transmission_strategy", text("full"));

    auto line = [&](const char *tail) {
        logger().lazy(rt::DEBUG, [&] { return "decide_action key=" + rt::str(key) + tail; });
    };

    if (is_word(strategy, "skip")) {
        nb::object ref = get(get(message, "stream_info", lookup_default()), "reference_input_hash");
        if (!rt::truthy(ref)) ref = get(message, "input_hash");
        if (rt::truthy(ref)) {
            nb::object value = memo_store.attr("get_cached_result")(ref, key);
            if (!value.is_none()) {
                logger().lazy(rt::DEBUG, [&] {
                    return "decide_action key=" + rt::str(key) + " strat=skip -> cached_hit ref_hash=" + rt::str(ref);
                });
                return nb::make_tuple(text("cached"), value);
            }
        }
        line(" strat=skip -> no_cache -> similar");
        return nb::make_tuple(text("similar"), nb::none());
    }
    if (is_word(strategy, "difference")) {
        line(" strat=difference -> reconstruct");
        return nb::make_tuple(text("process_difference"), nb::none());
    }
    bool similar = false;
    try {
        similar = rt::truthy(is_similar_to_cached_frame(message, frame_cache));
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
    }
    if (similar) {
        line(" strat=full -> similar_by_ssim");
        return nb::make_tuple(text("similar"), nb::none());
    }
    logger().lazy(rt::DEBUG, [&] {
        return "decide_action key=" + rt::str(key) + " strat=" + rt::str(strategy) + " -> process";
    });
    return nb::make_tuple(text("process"), nb::none());
}

nb::object ServerTransmissionHandler::is_similar_to_cached_frame(nb::handle message, nb::handle frame_cache) const {
    rt::require_map(message, "message");
    rt::require_map(frame_cache, "frame_cache");
    try {
        nb::object key = stream_key_of(message);
        nb::object content = get(message, "input_content");
        if (!rt::truthy(content) || !contains(frame_cache, key)) return nb::bool_(false);
        nb::object current = decode_image(content);
        if (current.is_none()) return nb::bool_(false);
        nb::object reference = frame_cache[key];
        nb::object result = ssim_comparator.attr("compare")(reference, current, key);
        nb::object items = nb::steal(PySequence_Tuple(result.ptr()));
        if (!items.is_valid()) throw nb::python_error();
        if (PyTuple_GET_SIZE(items.ptr()) != 2) return nb::bool_(false);
        return nb::borrow(PyTuple_GET_ITEM(items.ptr(), 0));
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
    } catch (const std::exception &) {
    }
    return nb::bool_(false);
}

nb::object ServerTransmissionHandler::reconstruct_from_difference(nb::handle message, nb::handle frame_cache) const {
    rt::require_map(message, "message");
    rt::require_map(frame_cache, "frame_cache");
    nb::object key = stream_key_of(message);
    nb::object info = get(message, "stream_info", lookup_default());
    nb::object diff_bytes = get(message, "input_content");

    if (!rt::truthy(diff_bytes)) throw nb::value_error("No difference data provided");
    if (!contains(frame_cache, key)) throw nb::value_error("No reference frame available for reconstruction");
    nb::object diff_image = decode_image(diff_bytes);
    if (diff_image.is_none()) throw nb::value_error("Failed to decode difference frame");

    nb::object reference = frame_cache[key];
    nb::object metadata = get(info, "difference_metadata", nb::dict());
    nb::object rebuilt = diff_processor.attr("reconstruct_frame")(reference, diff_image, metadata);
    bool invalid = rebuilt.is_none();
    if (!invalid) {
        nb::object size = rebuilt.attr("size");
        int empty = PyObject_RichCompareBool(size.ptr(), nb::int_(0).ptr(), Py_EQ);
        if (empty < 0) throw nb::python_error();
        invalid = empty == 1;
    }
    if (invalid) throw nb::value_error("Reconstructed frame is invalid");

    // The stream's next difference and similarity check are taken against this frame.
    frame_cache[key] = rebuilt;

    nb::bytes jpeg = encoded_bytes(imencode_jpg(rebuilt, nb::int_(95)), "reconstructed frame");

    nb::object effective = nb::none();
    try {
        nb::object ref = get(info, "reference_input_hash");
        effective = rt::truthy(ref) ? ref : nb::object(md5_hex(jpeg));
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        effective = nb::none();
    }
    return nb::make_tuple(jpeg, effective);
}

void ServerTransmissionHandler::update_frame_cache_from_message(nb::handle message, nb::handle frame_cache) const {
    rt::require_map(message, "message");
    rt::require_map(frame_cache, "frame_cache");
    try {
        nb::object key = stream_key_of(message);
        nb::object content = get(message, "input_content");
        if (!rt::truthy(content)) return;
        nb::object frame = decode_image(content);
        if (!frame.is_none()) frame_cache[key] = frame;
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        logger().lazy(rt::DEBUG, [&] { return "Failed updating frame cache: " + rt::str(e.value()); });
    } catch (const std::exception &e) {
        logger().lazy(rt::DEBUG, [&] { return std::string("Failed updating frame cache: ") + e.what(); });
    }
}

}  // namespace taloma::transmission
