// The frame cache and the per-message decision.
#include "worker.hpp"

namespace taloma::frames {

namespace {

// Messages without a message_key share the one "default" entry of the frame cache.
nb::object key_or_default(nb::handle message) { return get(message, K("message_key"), K("default")); }

// Content as frame bytes: bytes as they are, anything else as Base64 text.
nb::object frame_bytes(nb::handle content) {
    if (PyBytes_Check(content.ptr())) return nb::borrow(content);
    return rt::b64decode(content);
}

bool contains(nb::handle mapping, nb::handle key) {
    int r = PySequence_Contains(mapping.ptr(), key.ptr());
    if (r < 0) throw_current();
    return r == 1;
}

// Immutable contents only: a decoded image may stand for its content by identity.
bool memo_able(nb::handle content) {
    // A bytearray, for example, could change in place and still be the same object, so it is
    // decoded again.
    return PyBytes_CheckExact(content.ptr()) || PyUnicode_CheckExact(content.ptr());
}

}  // namespace

void Worker::forget_jpeg(nb::handle key) {
    if (!PyDict_Check(jpeg_memo.ptr())) return;
    // A missing entry raises KeyError, which is the normal case here and is cleared.
    if (PyDict_DelItem(jpeg_memo.ptr(), key.ptr()) < 0) PyErr_Clear();
}

// Makes the message's frame the reference that is_similar compares later frames of the same key
// with. Ordinary errors while decoding or storing are logged and go no further.
void Worker::update_frame_cache(nb::handle message) {
    nb::object key = key_or_default(message);
    nb::object content = get(message, K("input_content"));
    // The memo is moved out before the first return, so it serves one call at most and does not
    // keep an image alive after it.
    nb::object memo_content = std::move(decoded_content), memo_image = std::move(decoded_image);
    if (!rt::truthy(content)) return;
    nb::object image;
    try {
        // When is_similar has just decoded this very content object, its image is reused and the
        // second decode is saved.
        image = memo_content.is_valid() && memo_content.is(content) ? memo_image : rt::decode_image(frame_bytes(content));
        // Content that gives no image leaves the earlier reference in place.
        if (image.is_none()) return;
        if (PyObject_SetItem(frame_cache.ptr(), key.ptr(), image.ptr()) < 0) throw_current();
        // Follows the store, so an entry made under this key for the previous image does not
        // outlive it.
        forget_jpeg(key);
    } catch (...) {
        nb::object e = ordinary_error();
        lazy(rt::ERROR, [&] { return "Error updating frame cache for stream " + text(key) + ": " + text(e); });
        return;
    }
    // The cache is already updated here, so a failure while building the debug line must not be
    // reported as a cache error.
    try {
        lazy(rt::DEBUG, [&] { return "Updated frame cache for key=" + text(key) + " shape=" + text(image.attr("shape")); });
    } catch (...) {
        ordinary_error();
    }
}

// Empty content, a key without a reference, an undecodable frame and an ordinary error all answer
// False, so a doubtful frame is not skipped. The reference itself is left alone;
// update_frame_cache replaces it.
nb::object Worker::is_similar(nb::handle message) {
    nb::object key = key_or_default(message);
    try {
        nb::object content = get(message, K("input_content"));
        if (!rt::truthy(content) || !contains(frame_cache, key)) return nb::bool_(false);
        nb::object current = rt::decode_image(frame_bytes(content));
        if (current.is_none()) return nb::bool_(false);
        if (memo_able(content)) {
            // Kept for update_frame_cache, which recognises the content by identity.
            decoded_content = content;
            decoded_image = current;
        }
        nb::object reference = nb::steal(PyObject_GetItem(frame_cache.ptr(), key.ptr()));
        if (!reference.is_valid()) throw_current();
        PyObject *args[] = {ssim_comparator.ptr(), reference.ptr(), current.ptr(), key.ptr()};
        // The count of 4 includes the comparator itself in args[0]; the flag lets the call
        // temporarily change that slot.
        nb::object answer = own(PyObject_VectorcallMethod(K("compare").ptr(), args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        auto [verdict, score] = rt::unpack2(answer);
        lazy(rt::DEBUG, [&] {
            nb::object shown = own(PyObject_Format(score.ptr(), K(".3f").ptr()));
            return "SSIM similarity for stream " + text(key) + ": " + text(shown) + ", similar: " + text(verdict);
        });
        return verdict;
    } catch (...) {
        nb::object e = ordinary_error();
        lazy(rt::ERROR, [&] { return "Error checking frame similarity for stream " + text(key) + ": " + text(e); });
    }
    return nb::bool_(false);
}

// True needs a manager, buffering switched on, content, a strategy other than "skip" or
// "difference", and a stream_unit other than "frame". A missing unit counts as "frame" and is not
// buffered. The fps is read for the log line alone.
bool Worker::should_buffer(nb::handle message) {
    if (!rt::truthy(video_buffer_manager) || !rt::truthy(enable_video_buffering)) return false;
    nb::object strategy = get(message, K("transmission_strategy"), K("full"));
    if (is_word(strategy, "skip") || is_word(strategy, "difference")) return false;
    if (!rt::truthy(get(message, K("input_content")))) return false;
    nb::object info = get(message, K("stream_info"), empty_map());
    nb::object settings = get(info, K("input_settings"), empty_map());
    nb::object payload = get(message, K("input_stream"), empty_map());
    nb::object unit = get(payload, K("stream_unit"), K("frame"));
    nb::object fps = get(settings, K("original_fps"), nb::int_(0));
    // A Python comparison rather than is_word, so its errors are raised; a unit stored as None
    // differs from "frame" and is buffered.
    int differs = PyObject_RichCompareBool(unit.ptr(), K("frame").ptr(), Py_NE);
    if (differs < 0) throw_current();
    if (differs)
        lazy(rt::DEBUG, [&] { return "Buffering eligible key=" + text(get(message, K("message_key"))) + " fps=" + text(fps); });
    return differs == 1;
}

// The checks run in order of precedence: the verdict of decide_action, a stored result for the
// hash, similarity, then buffering. The second item of the pair is a cached result or None.
std::pair<nb::object, nb::object> Worker::decide(nb::handle message) {
    // Drops what an earlier message left, so an image cannot be carried over to this one.
    decoded_content = nb::object();
    decoded_image = nb::object();
    nb::object key = key_or_default(message);
    nb::object input_hash = get(message, K("input_hash"));
    PyObject *args[] = {txh.ptr(), message.ptr(), memo_store.ptr(), frame_cache.ptr()};
    nb::object verdict = own(PyObject_VectorcallMethod(K("decide_action").ptr(), args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    auto [action, payload] = rt::unpack2(verdict);
    if (is_word(action, "cached")) {
        ++cache_hits;
        return {action, payload};
    }
    bool process = is_word(action, "process");
    // A second chance at a stored result, taken when the verdict is "process" and the message has
    // a hash; a hit turns the action into "cached".
    if (process && rt::truthy(input_hash)) {
        PyObject *largs[] = {memo_store.ptr(), input_hash.ptr(), key.ptr()};
        nb::object hit = own(PyObject_VectorcallMethod(K("get_cached_result").ptr(), largs,
                                                       3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (rt::truthy(hit)) {
            ++cache_hits;
            return {nb::borrow(K("cached")), hit};
        }
    }
    // Tested before buffering, so a similar frame is dropped and does not enter the buffer. It
    // counts as neither a cache hit nor a miss here.
    if (process && rt::truthy(is_similar(message))) return {nb::borrow(K("similar")), nb::none()};
    // This also applies to actions other than "process", so buffering can replace the action
    // decide_action chose.
    if (should_buffer(message)) return {nb::borrow(K("buffer")), nb::none()};
    // The payload is dropped because it has a meaning for "cached" alone, and the loop logs a
    // payload that is not None as a cached result.
    return {action, nb::none()};
}

}  // namespace taloma::frames
