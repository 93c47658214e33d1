// Client half: the per-frame full / difference / skip decision, the payload and the
// transmission metadata.
//
// Reference rule: after a frame goes out, the stream's reference is the frame the
// server will hold for it: the decoded JPEG of a full frame, or the frame rebuilt from
// the encoded difference with the same processor the server uses. Client and server
// then rebuild every difference against the same image, however many follow in a row.
#include <cmath>
#include <cstdio>

#include "handlers.hpp"

namespace taloma::transmission {

using rt::unpack2;

namespace {

nb::object copy_frame(nb::handle frame) { return frame.attr("copy")(); }

nb::object to_float(nb::handle v) {
    PyObject *f = PyNumber_Float(v.ptr());
    if (!f) throw nb::python_error();
    return nb::steal(f);
}

bool at_least(nb::handle score, nb::handle threshold) {
    int r = PyObject_RichCompareBool(score.ptr(), threshold.ptr(), Py_GE);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The processor's operation under either of the names it is known by.
nb::object processor_call(nb::handle proc, const char *name, const char *alias) {
    if (PyObject_HasAttrString(proc.ptr(), name)) return proc.attr(name);
    return proc.attr(alias);
}

std::string error_text(nb::python_error &e) { return rt::str(e.value()); }

bool is_ndarray(nb::handle v) {
    static nb::handle nd = rt::cached_import("numpy").attr("ndarray").inc_ref();
    int r = PyObject_IsInstance(v.ptr(), nd.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

[[noreturn]] void raise_kind(const char *arg, const char *kinds, nb::handle got) {
    std::string msg = std::string(arg) + " must be " + kinds + ", not " + Py_TYPE(got.ptr())->tp_name;
    throw nb::type_error(msg.c_str());
}

void check_source(nb::handle input_source) {
    PyObject *o = input_source.ptr();
    if (!PyUnicode_CheckExact(o) && !PyLong_CheckExact(o)) raise_kind("input_source", "str or int", input_source);
}

// Python's zero padding: the sign counts towards the width.
std::string pad(double v, int width) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", std::fabs(v));
    std::string digits = buf;
    bool neg = v < 0;
    int len = static_cast<int>(digits.size()) + (neg ? 1 : 0);
    if (len < width) digits.insert(0, static_cast<size_t>(width - len), '0');
    return (neg ? "-" : "") + digits;
}

}  // namespace

ClientTransmissionHandler::ClientTransmissionHandler(nb::handle a, nb::handle b) {
    threshold_a = threshold_value(a, "threshold_a");
    threshold_b = threshold_value(b, "threshold_b");
    nb::module_ likeness = nb::module_::import_("taloma_inference.deploy.optimize.frame_likeness");
    nb::module_ delta = nb::module_::import_("taloma_inference.deploy.optimize.frame_delta");
    ssim_comparator = likeness.attr("SSIMComparator")(nb::arg("threshold") = threshold_a);
    difference_processor = delta.attr("FrameDifferenceProcessor")();
    frame_cache = nb::dict();
    last_frame_hashes = nb::dict();
}

nb::object ClientTransmissionHandler::decide_transmission(nb::handle frame, nb::handle stream_key) {
    rt::require_text(stream_key, "stream_key");
    std::string error;
    try {
        if (!contains(frame_cache, stream_key)) {
            frame_cache[stream_key] = copy_frame(frame);
            nb::dict d;
            d[text("reason")] = text("first_frame");
            d[text("similarity_score")] = nb::float_(0.0);
            return nb::make_tuple(text("full"), d);
        }
        nb::object reference = frame_cache[stream_key];
        auto [flag, score] = unpack2(ssim_comparator.attr("compare")(reference, frame, stream_key));
        if (at_least(score, threshold_a)) {
            nb::dict d;
            d[text("similarity_score")] = to_float(score);
            d[text("reason")] = text("high_similarity");
            return nb::make_tuple(text("skip"), d);
        }
        if (at_least(score, threshold_b)) {
            nb::object calc = processor_call(difference_processor, "calculate_frame_difference", "calculate_frame_delta");
            auto [data, meta] = unpack2(calc(reference, frame));
            bool changed = rt::truthy(get(meta, "has_changes", Py_False));
            nb::dict d;
            d[text("similarity_score")] = to_float(score);
            if (changed) {
                d[text("difference_data")] = data;
                d[text("difference_metadata")] = meta;
                d[text("reason")] = text("medium_similarity");
                return nb::make_tuple(text("difference"), d);
            }
            d[text("reason")] = text("no_changes");
            return nb::make_tuple(text("skip"), d);
        }
        nb::object low = to_float(score);
        frame_cache[stream_key] = copy_frame(frame);
        nb::dict d;
        d[text("similarity_score")] = low;
        d[text("reason")] = text("low_similarity");
        return nb::make_tuple(text("full"), d);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        error = error_text(e);
    } catch (const nb::builtin_exception &e) {
        error = e.what();
    }
    logger().lazy(rt::WARNING, [&] { return "Transmission decision error: " + error; });
    frame_cache[stream_key] = copy_frame(frame);  // a failure here reaches the caller
    nb::dict d;
    d[text("reason")] = text("error_fallback");
    d[text("error")] = nb::str(error.c_str(), error.size());
    return nb::make_tuple(text("full"), d);
}

namespace {
nb::bytes encode_with(nb::handle proc, nb::handle data, nb::handle meta, nb::handle quality) {
    nb::object enc = processor_call(proc, "encode_frame_difference", "encode_frame_delta");
    nb::object encoded = enc(data, meta, nb::arg("compression_quality") = quality);
    if (!rt::truthy(encoded)) return nb::bytes("", 0);
    return b64decode(encoded);
}
}  // namespace

nb::bytes ClientTransmissionHandler::encode_difference(nb::handle data, nb::handle meta, nb::handle quality) {
    rt::require_map(meta, "difference_metadata");
    rt::require_int(quality, "quality");
    return encode_with(difference_processor, data, meta, quality);
}

nb::str ClientTransmissionHandler::compute_and_store_full_frame_hash(nb::handle stream_key, nb::handle jpeg) {
    rt::require_text(stream_key, "stream_key");
    rt::require_bytes(jpeg, "full_jpeg_bytes");
    try {
        nb::str digest = md5_hex(jpeg);
        last_frame_hashes[stream_key] = digest;
        return digest;
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
    } catch (const nb::builtin_exception &) {
    }
    return nb::str("");
}

std::string get_video_format(nb::handle input_source) {
    if (!PyUnicode_Check(input_source.ptr())) return ".mp4";
    std::string s = nb::cast<std::string>(input_source);
    s = s.substr(0, s.find('?'));
    // Only the path's last segment can name a container: a scheme's host
    // ("rtsp://10.0.0.5/live") or a dotted directory is no extension.
    size_t scheme = s.find("://");
    if (scheme != std::string::npos) {
        size_t path = s.find('/', scheme + 3);
        s = path == std::string::npos ? std::string() : s.substr(path);
    }
    size_t sep = s.find_last_of("/\\");
    std::string segment = sep == std::string::npos ? s : s.substr(sep + 1);
    size_t dot = segment.rfind('.');
    if (dot == std::string::npos) return ".mp4";
    nb::str ext(segment.c_str() + dot + 1, segment.size() - dot - 1);
    return "." + nb::cast<std::string>(ext.attr("lower")());
}

std::string calc_video_timestamp(nb::handle frame_num, double src_fps) {
    double frames = PyLong_AsDouble(frame_num.ptr());
    if (frames == -1.0 && PyErr_Occurred()) throw nb::python_error();
    double total = src_fps != 0.0 ? frames / src_fps : 0.0;
    if (std::isnan(total)) throw nb::value_error("cannot convert float NaN to integer");
    if (std::isinf(total)) throw nb::value_error("cannot convert float infinity to integer");
    double ms = std::nearbyint((total - std::trunc(total)) * 1000.0);  // halves to even
    if (std::fabs(ms) >= 1000.0) {
        // 0.9995 s and more is the next whole second, not "1000" milliseconds.
        total = std::trunc(total) + (ms > 0 ? 1.0 : -1.0);
        ms = 0.0;
    }
    double hours = std::floor(total / 3600.0);
    double minutes = std::floor(std::fmod(total, 3600.0) / 60.0);
    double seconds = std::trunc(std::fmod(total, 60.0));
    return pad(hours, 2) + ":" + pad(minutes, 2) + ":" + pad(seconds, 2) + ":" + pad(ms, 3);
}

nb::dict ClientTransmissionHandler::build_stream_metadata(nb::handle input_source, nb::handle stream_key,
                                                          nb::handle video_props, nb::handle fps, nb::handle quality,
                                                          nb::handle width, nb::handle height, nb::handle stream_type,
                                                          nb::handle frame_counter, nb::handle is_video_chunk,
                                                          nb::handle chunk_duration, nb::handle chunk_frames) const {
    check_source(input_source);
    rt::optional_text(stream_key, "stream_key");
    rt::require_map(video_props, "video_props");
    rt::require_int(fps, "fps");
    rt::require_int(quality, "quality");
    rt::require_int(width, "actual_width");
    rt::require_int(height, "actual_height");
    rt::require_text(stream_type, "stream_type");
    rt::require_int(frame_counter, "frame_counter");
    rt::require_bool(is_video_chunk, "is_video_chunk");
    rt::optional_float(chunk_duration, "chunk_duration_seconds");
    rt::optional_int(chunk_frames, "chunk_frames");

    nb::object original_fps = get(video_props, "original_fps", nb::int_(0));
    if (PyBool_Check(original_fps.ptr()) || !PyNumber_Check(original_fps.ptr()) ||
        PyUnicode_Check(original_fps.ptr()))
        raise_kind("original_fps", "int or float", original_fps);
    double src_fps = nb::cast<double>(to_float(original_fps));
    bool fps_nonzero = PyObject_IsTrue(fps.ptr()) == 1;

    nb::object sample_rate = nb::float_(1.0);
    if (rt::truthy(original_fps) && fps_nonzero) {
        sample_rate = nb::steal(PyNumber_TrueDivide(original_fps.ptr(), fps.ptr()));
        if (!sample_rate.is_valid()) throw nb::python_error();
    }

    nb::object duration, count;
    if (rt::truthy(is_video_chunk) && !chunk_duration.is_none()) {
        duration = nb::borrow(chunk_duration);
        if (!chunk_frames.is_none()) {
            count = nb::borrow(chunk_frames);
        } else {
            nb::object product = nb::steal(PyNumber_Multiply(chunk_duration.ptr(), fps.ptr()));
            if (!product.is_valid()) throw nb::python_error();
            count = nb::steal(PyNumber_Long(product.ptr()));
            if (!count.is_valid()) throw nb::python_error();
        }
        if (!rt::truthy(count)) count = nb::int_(1);
    } else {
        if (fps_nonzero) {
            duration = nb::steal(PyNumber_TrueDivide(nb::int_(1).ptr(), fps.ptr()));
            if (!duration.is_valid()) throw nb::python_error();
        } else {
            duration = nb::float_(0.0);
        }
        count = nb::int_(1);
    }
    nb::object end = nb::steal(PyNumber_Add(frame_counter.ptr(), count.ptr()));
    if (!end.is_valid()) throw nb::python_error();
    end = nb::steal(PyNumber_Subtract(end.ptr(), nb::int_(1).ptr()));
    if (!end.is_valid()) throw nb::python_error();

    std::string stamp = calc_video_timestamp(frame_counter, src_fps);
    std::string format = get_video_format(input_source);

    nb::dict m;
    m[text("fps")] = fps;
    m[text("original_fps")] = original_fps;
    m[text("frame_sample_rate")] = sample_rate;
    m[text("video_timestamp")] = nb::str(stamp.c_str(), stamp.size());
    m[text("start_frame")] = frame_counter;
    m[text("end_frame")] = end;
    m[text("quality")] = quality;
    m[text("width")] = width;
    m[text("height")] = height;
    m[text("is_video_chunk")] = is_video_chunk;
    m[text("chunk_duration_seconds")] = duration;
    m[text("video_properties")] = video_props;
    m[text("video_format")] = nb::str(format.c_str(), format.size());
    m[text("stream_type")] = stream_type;
    return m;
}

nb::object ClientTransmissionHandler::prepare_transmission(
    nb::handle frame, nb::handle stream_key, nb::handle input_source, nb::handle video_props, nb::handle fps,
    nb::handle quality, nb::handle width, nb::handle height, nb::handle stream_type, nb::handle frame_counter,
    nb::handle is_video_chunk, nb::handle chunk_duration, nb::handle chunk_frames) {
    if (!is_ndarray(frame)) raise_kind("frame", "numpy.ndarray", frame);
    rt::require_text(stream_key, "stream_key");

    // Built before the decision: a bad stream fact then changes nothing.
    nb::dict meta = build_stream_metadata(input_source, stream_key, video_props, fps, quality, width, height,
                                          stream_type, frame_counter, is_video_chunk, chunk_duration, chunk_frames);

    nb::object hash_key = nb::borrow(PyUnicode_GET_LENGTH(stream_key.ptr()) ? stream_key : text("default"));
    nb::object frames = frame_cache, hashes = last_frame_hashes;  // as they were at the call
    bool had_ref = contains(frames, stream_key);
    nb::object old_ref = had_ref ? nb::object(frames[stream_key]) : nb::none();
    bool had_hash = contains(hashes, hash_key);
    nb::object old_hash = had_hash ? nb::object(hashes[hash_key]) : nb::none();

    try {
        auto [strategy_obj, decision] = unpack2(decide_transmission(frame, stream_key));
        nb::object strategy = strategy_obj;
        meta[text("transmission_strategy")] = strategy;
        if (contains(decision, text("similarity_score"))) meta[text("similarity_score")] = decision[text("similarity_score")];
        if (contains(hashes, hash_key)) meta[text("reference_input_hash")] = hashes[hash_key];

        if (is_word(strategy, "skip")) {
            meta[text("skip_reason")] = get(decision, "reason", text("unknown"));
            return nb::make_tuple(nb::bytes("", 0), meta, text("skip"));
        }
        if (is_word(strategy, "difference")) {
            nb::object data = get(decision, "difference_data");
            nb::object dmeta = contains(decision, text("difference_metadata"))
                                   ? nb::object(decision[text("difference_metadata")])
                                   : nb::object(nb::dict());
            meta[text("difference_metadata")] = dmeta;
            nb::bytes payload = encode_with(difference_processor, data, dmeta, quality);
            if (payload.size() > 0) {
                // Follow the server: its next reference is this difference rebuilt.
                nb::object image = decode_image(payload);
                if (!image.is_none()) {
                    nb::object rebuilt = difference_processor.attr("reconstruct_frame")(frames[stream_key], image, dmeta);
                    if (!rebuilt.is_none() && rt::truthy(rebuilt.attr("size"))) frames[stream_key] = rebuilt;
                }
                return nb::make_tuple(payload, meta, text("difference"));
            }
            meta[text("transmission_strategy")] = text("full");
        }

        nb::object encoded;
        try {
            encoded = imencode_jpg(frame, quality);
        } catch (nb::python_error &e) {
            if (!is_ordinary(e)) throw;
            encoded = imencode_jpg(frame, nb::none());
        }
        nb::bytes payload = encoded_bytes(encoded, "frame");
        compute_and_store_full_frame_hash(hash_key, payload);
        // The server's reference for this stream is what it decodes from these bytes.
        nb::object decoded = decode_image(payload);
        if (!decoded.is_none()) frames[stream_key] = decoded;
        return nb::make_tuple(payload, meta, text("full"));
    } catch (...) {
        // A frame that does not go out leaves the stream as it was.
        if (had_ref) frames[stream_key] = old_ref;
        else if (contains(frames, stream_key)) PyObject_DelItem(frames.ptr(), stream_key.ptr());
        if (had_hash) hashes[hash_key] = old_hash;
        else if (contains(hashes, hash_key)) PyObject_DelItem(hashes.ptr(), hash_key.ptr());
        throw;
    }
}

}  // namespace taloma::transmission
