// The four roads of a message (single inference, cached result, difference, video
// buffer with its chunk inference) and the result records.
#include "worker.hpp"

namespace taloma::frames {

namespace {

// Carries a message from its input to a result record on the output queue. Difference messages are
// rebuilt into full frames and passed on to single inference, and buffered frames are collected
// until a chunk is ready for chunk inference. Cached results skip the model and only go through
// post-processing again. Each coroutine catches the failures of its main work, logs them and
// returns None, so its awaiter learns of them through the log and counters. The coroutines share
// the worker's frame cache, result store, output queue and counters.
nb::object new_dict() { return own(PyDict_New()); }
// The dictionary takes its own references to key and value, so temporaries can be passed. A
// failure, such as an unhashable key, becomes a C++ exception instead of a return code.
void put(nb::handle d, nb::handle key, nb::handle value) {
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw_current();
}
// For lists of keys: a look-up by the literal's address.
nb::handle L(const char *literal) { return rt::literal_str(literal); }

bool is_nonempty(nb::handle v) { return rt::truthy(v); }

// Cuts off fractions of a millisecond instead of rounding: 0.0129 seconds gives "12".
std::string ms_text(double seconds) { return std::to_string(static_cast<long long>(seconds * 1000.0)); }

// predict_core.inference(input1, apply_insight_rules=True, stream_key=, stream_info=,
// camera_info=, input_hash=): the awaitable.
nb::object start_inference(Worker &w, nb::handle input1, nb::handle key, nb::handle info, nb::handle camera,
                           nb::handle input_hash) {
    // Built on the first call and kept for good. The order of the names must match the order of
    // the last five entries in args, since vectorcall pairs them by position alone.
    static PyObject *kw = [] {
        PyObject *t = PyTuple_New(5);
        const char *names[] = {"apply_insight_rules", "stream_key", "stream_info", "camera_info", "input_hash"};
        for (int i = 0; i < 5; ++i) PyTuple_SET_ITEM(t, i, PyUnicode_InternFromString(names[i]));
        return t;
    }();
    PyObject *args[] = {w.predict_core.ptr(), input1.ptr(), Py_True, key.ptr(), info.ptr(), camera.ptr(), input_hash.ptr()};
    // The count of 2 covers the object the method is called on and input1; the other five values
    // are matched with kw. The result is returned without being awaited, so the caller can put a
    // deadline on it.
    return own(PyObject_VectorcallMethod(K("inference").ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw));
}

}  // namespace

// Builds the nested map that the model interface gets as stream_info, with the values under
// input_settings. Most come from the top level of the payload, but stream_time comes from the
// payload's own stream_info map. A payload with original_fps 25 keeps 25, and one without it gets
// 31.
nb::object stream_info_of(nb::handle payload) {
    nb::object settings = new_dict();
    for (const char *k : {"start_frame", "end_frame", "stream_unit", "input_order"}) put(settings, L(k), get(payload, L(k)));
    put(settings, K("original_fps"), get(payload, K("original_fps"), nb::int_(31)));
    nb::object inner = get(payload, K("stream_info"), empty_map());
    put(settings, K("stream_time"), get(inner, K("stream_time"), K("")));
    nb::object info = new_dict();
    put(info, K("input_settings"), settings);
    return info;
}

// Builds the record shared by the single, cached and chunk paths. Values are stored by reference,
// so input_stream in the record is the same object as in the message and must not be changed in
// place.
nb::object Worker::result_message(nb::handle message, nb::handle model_result, nb::handle pp_result) {
    rt::optional_map(pp_result, "insight_rules_result");
    // The size is only a hint that saves growing the dictionary; nine keys are written below.
    nb::object r = own(_PyDict_NewPresized(10));
    put(r, K("message_key"), get(message, K("message_key")));
    put(r, K("input_stream"), get(message, K("input_stream")));
    put(r, K("camera_info"), get(message, K("camera_info")));
    put(r, K("model_result"), model_result);
    put(r, K("insight_rules_result"), pp_result);
    // Taken when the record is built, so after the model has answered. The message's own time is
    // kept apart, under original_timestamp.
    put(r, K("inference_timestamp"), rt::utc_now());
    put(r, K("frame_runner_id"), worker_id);
    put(r, K("original_timestamp"), get(message, K("timestamp")));
    put(r, K("consumer_worker_id"), get(message, K("consumer_worker_id")));
    return r;
}

// Starts from the common record, then swaps in an input_stream that describes the whole chunk
// instead of the frame that completed it.
nb::object Worker::chunk_result_message(nb::handle chunk, nb::handle message, nb::handle model_result,
                                        nb::handle pp_result) {
    nb::object r = result_message(message, model_result, pp_result);
    nb::object payload = own(PyDict_New());
    // Merged into a fresh dictionary because the record still points at the message's own
    // input_stream; writing the chunk's values there would change the caller's message.
    if (PyDict_Merge(payload.ptr(), get(message, K("input_stream"), empty_map()).ptr(), 1) < 0) throw_current();
    nb::object count = get(chunk, K("frame_count"), nb::int_(1));
    // Frames are numbered from 0 with the end included: a frame_count of 50 gives start_frame 0
    // and end_frame 49, and a missing count is taken as 1, which gives 0 and 0.
    nb::object last = own(PyNumber_Subtract(count.ptr(), nb::int_(1).ptr()));
    put(payload, K("stream_unit"), K("segment"));
    put(payload, K("frame_count"), count);
    put(payload, K("start_frame"), nb::int_(0));
    put(payload, K("end_frame"), last);
    put(r, K("input_stream"), payload);
    nb::object info = new_dict();
    for (const char *k : {"frame_count", "duration_seconds", "fps", "chunk_created_time"}) put(info, L(k), get(chunk, L(k)));
    put(r, K("video_chunk_info"), info);
    return r;
}

// Turns the outcome of a queue handoff into counters. An empty handle means that the result was
// delivered; otherwise the error is logged and the result is dropped, with no exception and no
// second try. Callers use the return value to decide whether to log the result as emitted.
bool Worker::handed_off(nb::handle error, const char *failed) {
    if (!error.is_valid()) {
        ++messages_output;
        return true;
    }
    ++messages_dropped_output;
    lazy(rt::ERROR, [&] { return failed + id() + ": " + text(error); });
    return false;
}

// Callers reach this after the handoff, so the time covers the wait for the output queue as well
// as the model. It also runs when the handoff failed, so messages_processed can exceed
// messages_output.
double Worker::count_inference(nb::handle loop, double start) {
    double took = loop_time(loop) - start;
    total_inference_time += took;
    ++messages_processed;
    last_us = rt::unix_us();
    last_pending = true;
    return took;
}

// Only logs. A timeout gets its own wording without the error's text, while other failures have it
// appended. Both prefixes must end in a space, because the worker id follows directly.
void Worker::inference_failed(nb::handle error, const char *timeout, const char *failed) {
    if (is_timeout(error))
        lazy(rt::ERROR, [&] { return timeout + id(); });
    else
        lazy(rt::ERROR, [&] { return failed + id() + ": " + text(error); });
}

// Runs the model on one frame, stores its result and emits the record. The parameters are taken by
// value so that the coroutine's frame owns them; w stays valid across each suspension only because
// self is held there. An empty infer_hash means that the message's own hash is used.
rt::Coro single_body(nb::object self, nb::object message, bool refresh, nb::object infer_hash) {
    Worker &w = worker(self);
    // Stands before the try block, so an exception here goes to the awaiter and no inference is
    // started.
    if (refresh) w.update_frame_cache(message);
    nb::object failure;
    try {
        nb::object loop = running_loop();
        double start = loop_time(loop);
        nb::object content = get(message, K("input_content"));
        nb::object info = stream_info_of(get(message, K("input_stream"), empty_map()));
        nb::object camera = get(message, K("camera_info"));
        nb::object input_hash = get(message, K("input_hash"));
        nb::object key = get(message, K("message_key"));
        w.lazy(rt::DEBUG, [&] {
            return "Starting inference key=" + text(key) + " hash=" + (is_nonempty(input_hash) ? "set" : "none") +
                   " bytes=" + length_text(content) + " apply_pp=True";
        });
        // The two hashes can differ. If the message carries hash "a" and infer_hash is "b", the
        // model interface gets "b", while the result is stored below under "a".
        nb::object pending = start_inference(w, content, key, info, camera, infer_hash.is_valid() ? infer_hash : input_hash);
        // The limit is a point in time on the loop's clock, not a duration: a start of 100.0 with
        // a timeout of 30 ends at 130.0. The time spent preparing the call therefore counts
        // towards it. The timeout is read for each message, so a change applies from the next one.
        Deadline bounded(std::move(pending), start + w.process_timeout);
        nb::object answer = co_await bounded;
        auto [model_result, pp_result] = rt::unpack2(answer);
        // Without a hash there is nothing to file the result under, so it is neither stored nor
        // counted as a cache miss.
        if (is_nonempty(input_hash)) {
            nb::object entry = new_dict();
            // Only the model's result is kept, not the post-processed one, because cached_body
            // runs the post-processing again for each message that reuses it.
            put(entry, K("model_result"), model_result);
            put(entry, K("timestamp"), nb::str(rt::utc_now_iso().c_str()));
            PyObject *args[] = {w.memo_store.ptr(), input_hash.ptr(), entry.ptr(), key.ptr()};
            // Stored before the handoff, so the result is already there while this coroutine waits
            // for the output queue. The count of 4 includes the store itself.
            own(PyObject_VectorcallMethod(K("set_cached_result").ptr(), args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
            ++w.cache_misses;
            w.lazy(rt::DEBUG, [&] { return "Cached model result for key=" + text(key) + " hash=" + text(input_hash); });
        }
        nb::object result = w.result_message(message, model_result, pp_result);
        Handoff handoff(w.output_queue, result);
        // A failed put comes back as a value instead of being thrown, so it is counted as a
        // dropped output and not reported as an inference error.
        nb::object put_error = co_await handoff;
        if (w.handed_off(put_error, "Failed to put output message to queue in worker "))
            w.lazy(rt::DEBUG, [&] {
                return "Emitted inference result for key=" + text(key) + " out_q=" + qsize_text(w.output_queue);
            });
        double took = w.count_inference(loop, start);
        w.lazy(rt::DEBUG, [&] {
            return "Inference done key=" + text(key) + " time_ms=" + ms_text(took) + " pp=" + yes_no(is_nonempty(pp_result));
        });
    } catch (...) {
        // The error is kept as an object and reported once the handler has ended.
        failure = ordinary_error();
    }
    if (failure.is_valid()) w.inference_failed(failure, "Inference timeout in worker ", "Inference error in worker ");
    co_return nb::none();
}

namespace {

// The input bytes for post-processing of a cached result: the message's own, or the
// stream's frame as JPEG, encoded once per frame.
nb::object cached_input(Worker &w, nb::handle key, nb::object content) {
    if (rt::truthy(content)) return content;
    int has = PySequence_Contains(w.frame_cache.ptr(), key.ptr());
    if (has < 0) throw_current();
    // With no frame for this stream the empty content is returned unchanged, and post-processing
    // receives it as it came.
    if (!has) return content;
    try {
        // The host can replace frame_cache through its property, so it is read through the general
        // object calls, which don't need it to be a dict.
        nb::object frame = nb::steal(PyObject_GetItem(w.frame_cache.ptr(), key.ptr()));
        if (!frame.is_valid()) throw_current();
        if (PyDict_Check(w.jpeg_memo.ptr())) {
            PyObject *known = PyDict_GetItemWithError(w.jpeg_memo.ptr(), key.ptr());
            // Compares frames by identity, not by content: a new frame object under the same key
            // misses and is encoded again. The stored tuple holds a reference to its frame, so the
            // address can't be reused by another object while the entry exists.
            if (known && PyTuple_GET_ITEM(known, 0) == frame.ptr()) return nb::borrow(PyTuple_GET_ITEM(known, 1));
            // A null result means either a missing key or an error, and only the error indicator
            // tells them apart.
            if (PyErr_Occurred()) throw_current();
        }
        nb::object jpeg = jpeg95(frame);
        // Replaces the key's earlier entry, so at most one encoded frame is kept per stream.
        if (PyDict_Check(w.jpeg_memo.ptr()) &&
            PyDict_SetItem(w.jpeg_memo.ptr(), key.ptr(), nb::make_tuple(frame, jpeg).ptr()) < 0)
            throw_current();
        return jpeg;
    } catch (...) {
        // A frame that can't be read or encoded doesn't stop the message; None is returned below
        // and post-processing goes on without the input bytes.
        ordinary_error();
    }
    return nb::none();
}

}  // namespace

// Emits a result without calling the model: it takes the stored model result, applies the insight
// rules to it for this message and sends the record. No deadline is set on the post-processing,
// and total_inference_time is left alone because no inference took place.
rt::Coro cached_body(nb::object self, nb::object message, nb::object cached) {
    Worker &w = worker(self);
    nb::object failure;
    try {
        // Used only for the log line, which falls back to the message's input_hash when there is
        // no reference hash.
        nb::object ref = get(get(message, K("stream_info"), empty_map()), K("reference_input_hash"));
        w.lazy(rt::DEBUG, [&] {
            return "Using cached MODEL result for key=" + text(get(message, K("message_key"))) +
                   " ref_hash=" + text(is_nonempty(ref) ? ref : get(message, K("input_hash")));
        });
        nb::object key = get(message, K("message_key"));
        nb::object info = stream_info_of(get(message, K("input_stream"), empty_map()));
        nb::object camera = get(message, K("camera_info"));
        nb::object content = cached_input(w, key, get(message, K("input_content")));
        nb::object model_result = nb::borrow(cached);
        // Accepts both a stored entry and a bare model result. An entry {"model_result": R,
        // "timestamp": T} gives R, while a dictionary without that key is passed on whole.
        if (PyDict_Check(cached.ptr())) {
            PyObject *inner = PyDict_GetItemWithError(cached.ptr(), K("model_result").ptr());
            if (inner) model_result = nb::borrow(inner);
            else if (PyErr_Occurred()) throw_current();
        }
        PyObject *args[] = {w.predict_core.ptr(), model_result.ptr(), content.ptr(), Py_None, key.ptr(), info.ptr(), camera.ptr()};
        nb::object pending = own(PyObject_VectorcallMethod(K("_apply_insight_rules").ptr(), args,
                                                           7 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        rt::PyAwaiter awaiting(std::move(pending));
        nb::object answer = co_await awaiting;
        auto [processed, pp_result] = rt::unpack2(answer);
        // The record carries the model result as returned by the post-processing, not the one read
        // from the cache.
        nb::object result = w.result_message(message, processed, pp_result);
        Handoff handoff(w.output_queue, result);
        nb::object put_error = co_await handoff;
        if (w.handed_off(put_error, "Failed to put cached result to output queue in worker "))
            w.lazy(rt::DEBUG, [&] {
                return "Emitted cached result for key=" + text(get(message, K("message_key"))) + " post_proc=" +
                       yes_no(is_nonempty(pp_result)) + " out_q=" + qsize_text(w.output_queue);
            });
        // Counted even when the handoff failed, but not when an exception cut the work short.
        ++w.messages_processed;
    } catch (...) {
        failure = ordinary_error();
    }
    if (failure.is_valid())
        w.lazy(rt::ERROR, [&] { return "Error handling cached result in worker " + w.id() + ": " + text(failure); });
    co_return nb::none();
}

// Rebuilds the full frame from a difference message and the stream's cached frame, then sends it
// through single_body like an ordinary one. The two try blocks separate a failed rebuild, logged
// at debug level, from a failure in the later steps, logged as an error.
rt::Coro difference_body(nb::object self, nb::object message) {
    Worker &w = worker(self);
    nb::object jpeg, effective, failure;
    try {
        PyObject *args[] = {w.txh.ptr(), message.ptr(), w.frame_cache.ptr()};
        nb::object rebuilt = own(PyObject_VectorcallMethod(K("reconstruct_from_difference").ptr(), args,
                                                           3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        std::tie(jpeg, effective) = rt::unpack2(rebuilt);
    } catch (...) {
        failure = ordinary_error();
    }
    // The handler replaced the stream's frame with the rebuilt one.
    w.forget_jpeg(get(message, K("message_key"), K("default")));
    if (failure.is_valid()) {
        w.lazy(rt::DEBUG, [&] {
            return "Difference reconstruction failed for key=" + text(get(message, K("message_key"))) + " err=" + text(failure);
        });
        co_return nb::none();
    }
    try {
        // A shallow copy is enough because only top-level keys are replaced; the caller's message
        // keeps its own content and hash.
        nb::object copy = own(PyDict_Copy(message.ptr()));
        put(copy, K("input_content"), jpeg);
        // When the handler gives no hash, the message's own input_hash stays in the copy and the
        // result is filed under that.
        if (is_nonempty(effective)) put(copy, K("input_hash"), effective);
        // Inferred under its own hash: under the reference's, the interface's result
        // cache would answer with the reference frame's result. The worker's own
        // cache still files it under the effective hash, which later skips name.
        nb::object own_hash = rt::md5_hex(jpeg);
        // False leaves out the frame cache update, because the handler has already put the rebuilt
        // frame there.
        nb::object step = rt::to_python(single_body(self, copy, false, own_hash),
                                        "InferenceWorker._process_single_inference_with_caching");
        // single_body logs its own inference failures and returns None, so coming back from this
        // await doesn't prove that a result was emitted.
        co_await rt::py_await(std::move(step));
        w.lazy(rt::DEBUG, [&] {
            return "Processed difference data for key=" + text(get(message, K("message_key"), K("default"))) +
                   " hash=" + text(effective) + " bytes=" + length_text(jpeg);
        });
    } catch (...) {
        failure = ordinary_error();
    }
    if (failure.is_valid())
        w.lazy(rt::ERROR, [&] { return "Error processing difference message in worker " + w.id() + ": " + text(failure); });
    co_return nb::none();
}

// Adds one frame to the stream's video buffer and, when that completes a chunk, waits for the
// chunk's inference. With buffering switched off at construction the manager is None, which has no
// add_frame, so the call fails and is logged like other errors here.
rt::Coro buffered_body(nb::object self, nb::object message) {
    Worker &w = worker(self);
    nb::object failure;
    try {
        nb::object content = get(message, K("input_content"));
        if (!rt::truthy(content)) {
            w.lazy(rt::WARNING, [&] { return "No input content in buffered message from worker " + w.id(); });
            co_return nb::none();
        }
        // The buffer takes frames as base64 text. Raw bytes are encoded here; content of another
        // type is passed on unchanged.
        nb::object frame_text = PyBytes_Check(content.ptr()) ? nb::object(rt::b64encode(content)) : content;
        nb::object key = get(message, K("message_key"), K("default"));
        nb::object info = get(message, K("stream_info"), empty_map());
        nb::object settings = get(info, K("input_settings"), empty_map());
        // These settings come from the message's stream_info, not from its input_stream. A message
        // with none of them gives a frame rate of 10, a chunk length of 5.0 seconds and a timeout
        // of 10.0 seconds.
        nb::object fps = get(settings, K("original_fps"), nb::int_(10));
        nb::object duration = get(info, K("chunk_duration_seconds"), nb::float_(5.0));
        nb::object meta = new_dict();
        put(meta, K("fps"), fps);
        put(meta, K("chunk_duration_seconds"), duration);
        put(meta, K("timeout_seconds"), get(info, K("timeout_seconds"), nb::float_(10.0)));
        w.lazy(rt::DEBUG, [&] {
            return "Add frame to buffer key=" + text(key) + " cfg={fps:" + text(fps) + ",dur:" + text(duration) + "}";
        });
        // As in start_inference, the names must keep the order of the values in args.
        static PyObject *kw = [] {
            PyObject *t = PyTuple_New(3);
            const char *names[] = {"stream_key", "base64_frame", "metadata"};
            for (int i = 0; i < 3; ++i) PyTuple_SET_ITEM(t, i, PyUnicode_InternFromString(names[i]));
            return t;
        }();
        PyObject *args[] = {w.video_buffer_manager.ptr(), key.ptr(), frame_text.ptr(), meta.ptr()};
        // The count of 1 covers just the manager itself; the three values after it are passed by
        // keyword.
        nb::object pending = own(PyObject_VectorcallMethod(K("add_frame").ptr(), args,
                                                           1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw));
        nb::object chunk = co_await rt::py_await(std::move(pending));
        // Counted only after add_frame has finished without an error, whether or not a chunk came
        // back.
        ++w.frames_buffered;
        // An empty answer means that no chunk is ready, so this frame causes no inference and no
        // output.
        if (!rt::truthy(chunk)) co_return nb::none();
        rt::require_map(chunk, "video_chunk");
        w.lazy(rt::DEBUG, [&] {
            return "Video chunk ready key=" + text(key) + " frames=" + text(get(chunk, K("frame_count"))) +
                   " bytes=" + length_text(get(chunk, K("video_data")));
        });
        // The message that completed the chunk goes along with it, and its key and camera info
        // stand for the whole chunk. Like single_body, chunk_body logs its own inference failures.
        nb::object step = rt::to_python(chunk_body(self, chunk, message), "InferenceWorker._process_video_chunk");
        co_await rt::py_await(std::move(step));
    } catch (...) {
        failure = ordinary_error();
    }
    if (failure.is_valid())
        w.lazy(rt::ERROR, [&] { return "Error processing buffered message in worker " + w.id() + ": " + text(failure); });
    co_return nb::none();
}

// Runs the model once on a whole chunk and emits one record for it. Unlike single_body it stores
// nothing in the result cache and counts no cache miss.
rt::Coro chunk_body(nb::object self, nb::object chunk, nb::object message) {
    Worker &w = worker(self);
    nb::object failure;
    try {
        nb::object loop = running_loop();
        double start = loop_time(loop);
        nb::object video = get(chunk, K("video_data"));
        nb::object meta = get(chunk, K("metadata"), empty_map());
        nb::object key = get(message, K("message_key"));
        w.lazy(rt::DEBUG, [&] {
            return "Starting video-chunk inference key=" + text(key) + " frames=" + text(get(chunk, K("frame_count"))) +
                   " dur=" + text(get(chunk, K("duration_seconds"))) + "s";
        });
        nb::object settings = new_dict();
        // The model gets the frame range from the chunk's metadata, while the emitted record
        // numbers the frames from 0, as chunk_result_message works it out.
        put(settings, K("start_frame"), get(meta, K("start_frame")));
        put(settings, K("end_frame"), get(meta, K("end_frame")));
        put(settings, K("stream_unit"), K("segment"));
        put(settings, K("input_order"), get(meta, K("input_order")));
        // The metadata calls the frame rate fps and the model interface original_fps: metadata
        // with fps 10 gives original_fps 10, and 31 is used when it is missing.
        put(settings, K("original_fps"), get(meta, K("fps"), nb::int_(31)));
        nb::object info = new_dict();
        put(info, K("input_settings"), settings);
        // No input hash: the chunk is no frame, and the finishing frame's hash would
        // let the interface's result cache answer for the whole chunk.
        nb::object pending = start_inference(w, video, key, info, get(message, K("camera_info")), nb::none());
        // The time allowed starts with this coroutine, so the time the frames spent in the buffer
        // doesn't use it up.
        Deadline bounded(std::move(pending), start + w.process_timeout);
        nb::object answer = co_await bounded;
        auto [model_result, pp_result] = rt::unpack2(answer);
        nb::object result = w.chunk_result_message(chunk, message, model_result, pp_result);
        Handoff handoff(w.output_queue, result);
        nb::object put_error = co_await handoff;
        if (w.handed_off(put_error, "Failed to put video chunk output to queue in worker ")) {
            // Counts only chunks whose result reached the queue, unlike messages_processed, which
            // goes up below in either case.
            ++w.video_chunks_processed;
            w.lazy(rt::DEBUG, [&] {
                return "Emitted video-chunk result key=" + text(key) + " out_q=" + qsize_text(w.output_queue);
            });
        }
        // A chunk counts as one processed message, however many frames it holds.
        double took = w.count_inference(loop, start);
        w.lazy(rt::DEBUG, [&] { return "Video-chunk inference done key=" + text(key) + " time_ms=" + ms_text(took); });
    } catch (...) {
        failure = ordinary_error();
    }
    if (failure.is_valid())
        w.inference_failed(failure, "Video chunk inference timeout in worker ", "Video chunk inference error in worker ");
    co_return nb::none();
}

}  // namespace taloma::frames
