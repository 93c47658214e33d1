// The two caches of the inference road: the result cache by input hash and the
// frame-similarity cache by stream.
#include "interface.hpp"

namespace taloma::predict {

namespace {

// Looked up once, when the first value gets as far as the array test. inc_ref keeps the type alive
// after the temporaries of this expression are gone. If the import raises, the static stays unset
// and the next call tries again.
PyObject *ndarray_type() {
    static PyObject *t = nb::module_::import_("numpy").attr("ndarray").inc_ref().ptr();  // kept for good
    return t;
}

// The argument must already be a bytes object, because PyBytes_GET_SIZE checks no type. Empty
// bytes never reach the decoder, and a None from it becomes the same invalid handle.
nb::object decode_bytes(nb::handle bytes) {
    if (PyBytes_GET_SIZE(bytes.ptr()) == 0) return nb::object();
    nb::object frame = rt::decode_image(bytes);
    if (frame.is_none()) return nb::object();
    return frame;
}

// Bytes are decoded as an image, text goes through Base64 first, and an array is passed on as it
// is. An invalid handle means "no frame"; errors are left for extract_frame_quiet to sort.
nb::object extract(nb::handle input) {
    PyObject *v = input.ptr();
    if (PyBytes_Check(v)) return decode_bytes(input);
    if (PyUnicode_Check(v)) return decode_bytes(rt::b64decode(input));
    // Plain values leave here, so they neither import numpy nor pay for the instance test.
    // PyLong_Check takes in bool as well.
    if (v == Py_None || PyLong_Check(v) || PyFloat_Check(v) || PyDict_Check(v) || PyList_Check(v)) return nb::object();
    int is_array = PyObject_IsInstance(v, ndarray_type());
    if (is_array < 0) throw_current();
    if (!is_array) return nb::object();
    const Names &n = names();
    nb::object ndim = own(PyObject_GetAttr(v, n.ndim));
    // PyLong_AsLong answers -1 on failure, which also differs from 3, so a pending error is looked
    // for inside this branch.
    if (PyLong_AsLong(ndim.ptr()) != 3) {
        if (PyErr_Occurred()) throw_current();
        return nb::object();
    }
    nb::object shape = own(PyObject_GetAttr(v, n.shape));
    nb::object third = own(PySequence_GetItem(shape.ptr(), 2));
    long channels = PyLong_AsLong(third.ptr());
    if (channels == -1 && PyErr_Occurred()) throw_current();
    // Shape (480, 640, 3) gives 3 and returns a new reference to the same array, while (480, 640,
    // 4) gives 4 and counts as no frame.
    return channels == 3 ? nb::borrow(v) : nb::object();
}

}  // namespace

// A frame (an H x W x 3 array) or an invalid handle; never raises.
nb::object extract_frame_quiet(nb::handle input) {
    try {
        return extract(input);
    } catch (nb::python_error &e) {
        // Only errors that is_ordinary accepts become "no frame"; the others go on to the caller.
        if (!is_ordinary(e)) throw;
        return nb::object();
    } catch (nb::builtin_exception &) {  // the runtime's Base64 refuses non-ASCII text this way
        return nb::object();
    }
}

// Python callers need a real object, so an invalid handle is turned into None here.
nb::object extract_frame(nb::handle input) {
    nb::object f = extract_frame_quiet(input);
    return f.is_valid() ? f : nb::none();
}

// `tried` is kept apart from the frame so that a failed decode is remembered too: a second call
// with the same slot returns the invalid handle without decoding again.
nb::object InferenceInterface::frame_of(nb::handle input1, FrameSlot &slot) {
    if (!slot.tried) {
        slot.frame = extract_frame_quiet(input1);
        slot.tried = true;
    }
    return slot.frame;
}

// A pair on a frame-cache hit, else an invalid handle. Failures count as a miss.
nb::object InferenceInterface::intelligent_lookup(nb::handle input1, nb::handle stream_key, nb::handle apply_pp,
                                                  nb::handle pp_config, nb::handle stream_info, FrameSlot &slot) {
    // Without a stream key the frame is never used, so it is not decoded either.
    if (!nonempty_text(stream_key)) return nb::object();
    const Names &n = names();
    try {
        nb::object frame = frame_of(input1, slot);
        if (!frame.is_valid()) return nb::object();
        // The first entry is the receiver, so the count of 4 below means the cache object plus
        // three arguments.
        PyObject *args[] = {intelligent_cache.ptr(), frame.ptr(), stream_key.ptr(), ssim_comparator.ptr()};
        nb::object answer = own(PyObject_VectorcallMethod(n.should_use_cache, args,
                                                          4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        auto [action, data] = unpack2(answer);
        // The comparison answers 1, 0 or -1 for an error. The second action is tried only when the
        // first differs, and both lead to the same fetch by `data`.
        int hit = PyObject_RichCompareBool(action.ptr(), n.v_use_cache, Py_EQ);
        if (hit < 0) throw_current();
        if (!hit) {
            hit = PyObject_RichCompareBool(action.ptr(), n.v_use_difference, Py_EQ);
            if (hit < 0) throw_current();
        }
        if (!hit) return nb::object();
        PyObject *gargs[] = {intelligent_cache.ptr(), stream_key.ptr(), data.ptr()};
        nb::object cached = own(PyObject_VectorcallMethod(n.get_cached_result, gargs,
                                                          3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        // A matching frame whose stored result is gone still counts as a miss.
        if (cached.is_none()) return nb::object();
        if (!rt::truthy(apply_pp)) return pair(cached, Py_None);
        // This runs inside the try, so an ordinary error raised by post-processing also ends as a
        // miss.
        return apply_post_processing(cached, input1, pp_config, stream_key, stream_info);
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        return nb::object();
    }
}

void InferenceInterface::update_caches(nb::handle input1, nb::handle raw, nb::handle stream_key,
                                       nb::handle input_hash, FrameSlot &slot) {
    const Names &n = names();
    try {
        // The result cache needs no frame, so it is written first, even for input without a stream
        // key or a usable image. Both writes share one try: an ordinary error here also skips the
        // frame cache.
        if (nonempty_text(input_hash)) {
            PyObject *args[] = {memo_store.ptr(), input_hash.ptr(), raw.ptr(), stream_key.ptr()};
            own(PyObject_VectorcallMethod(n.set_cached_result, args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        }
        if (!nonempty_text(stream_key)) return;
        nb::object frame = frame_of(input1, slot);
        if (!frame.is_valid()) return;
        PyObject *args[] = {intelligent_cache.ptr(), stream_key.ptr(), frame.ptr(), raw.ptr(), input_hash.ptr()};
        own(PyObject_VectorcallMethod(n.cache_frame_result, args, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
    }
}

rt::Coro intelligent_body(nb::object self, nb::object input1, nb::object stream_key, nb::object apply_pp,
                          nb::object pp_config, nb::object stream_info) {
    // The slot lives only as long as this call, so the frame decoded here is not handed to a later
    // update.
    FrameSlot slot;
    nb::object r = iface(self).intelligent_lookup(input1, stream_key, apply_pp, pp_config, stream_info, slot);
    co_return r.is_valid() ? r : nb::none();
}

}  // namespace taloma::predict
