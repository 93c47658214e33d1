/*
 * Decodes and encodes images with OpenCV's Python module, using numpy to present the input bytes
 * as an array. Both functions draw on one table of Python functions and constants, filled on first
 * use, so numpy and cv2 are not imported before an image is handled.
 */
#include "taloma/rt/image.hpp"

#include "taloma/rt/py.hpp"

namespace taloma::rt {

namespace {

struct Cv {
    PyObject *frombuffer, *uint8, *imdecode, *imencode, *color, *jpeg_quality, *jpg;
    Cv() {
        nb::handle np = cached_import("numpy");
        nb::handle cv2 = cached_import("cv2");
        frombuffer = np.attr("frombuffer").inc_ref().ptr();
        uint8 = np.attr("uint8").inc_ref().ptr();
        imdecode = cv2.attr("imdecode").inc_ref().ptr();
        imencode = cv2.attr("imencode").inc_ref().ptr();
        color = cv2.attr("IMREAD_COLOR").inc_ref().ptr();
        jpeg_quality = cv2.attr("IMWRITE_JPEG_QUALITY").inc_ref().ptr();
        jpg = PyUnicode_InternFromString(".jpg");
    }
};

const Cv &cv() {
    static const Cv c;  // raw pointers: kept for the process, never released
    return c;
}

nb::object call(PyObject *fn, PyObject *const *args, size_t n) {
    PyObject *r = PyObject_Vectorcall(fn, args, n, nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

}  // namespace

nb::object decode_image(nb::handle data) {
    const Cv &c = cv();
    PyObject *view[] = {data.ptr(), c.uint8};
    // The array is a view on the caller's buffer, not a copy.
    nb::object buf = call(c.frombuffer, view, 2);
    PyObject *args[] = {buf.ptr(), c.color};
    // OpenCV returns None for data it cannot decode, so that arrives here as a result and not as
    // an exception.
    return call(c.imdecode, args, 2);
}

nb::object imencode_jpg(nb::handle image, nb::handle quality) {
    const Cv &c = cv();
    if (quality.is_none()) {
        PyObject *args[] = {c.jpg, image.ptr()};
        return call(c.imencode, args, 2);
    }
    // OpenCV expects a flat list of parameter id and value in turn.
    nb::list params;
    params.append(nb::handle(c.jpeg_quality));
    params.append(quality);
    PyObject *args[] = {c.jpg, image.ptr(), params.ptr()};
    return call(c.imencode, args, 3);
}

}  // namespace taloma::rt
