#include "common.hpp"

#include <cstring>
#include <string>

namespace taloma::transmission {

const rt::Logger &logger() {
    static const rt::Logger lg("taloma_inference.deploy.optimize.transmission");
    return lg;
}

nb::handle text(const char *s) { return rt::literal_str(s); }

nb::object get(nb::handle mapping, nb::handle key, nb::handle dflt) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(dflt);
    }
    return mapping.attr("get")(key, dflt);
}

nb::handle lookup_default() {
    static PyObject *d = PyDict_New();
    return d;
}

bool contains(nb::handle mapping, nb::handle key) {
    int r = PySequence_Contains(mapping.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool is_word(nb::handle value, const char *word) {
    if (!PyUnicode_Check(value.ptr())) return false;
    return PyUnicode_CompareWithASCIIString(value.ptr(), word) == 0;
}

namespace {
struct Cv {
    nb::handle frombuffer, uint8, imdecode, imencode, color, jpeg_quality, jpg;
    Cv() {
        nb::handle np = rt::cached_import("numpy");
        nb::handle cv2 = rt::cached_import("cv2");
        frombuffer = np.attr("frombuffer").inc_ref();
        uint8 = np.attr("uint8").inc_ref();
        imdecode = cv2.attr("imdecode").inc_ref();
        imencode = cv2.attr("imencode").inc_ref();
        color = cv2.attr("IMREAD_COLOR").inc_ref();
        jpeg_quality = cv2.attr("IMWRITE_JPEG_QUALITY").inc_ref();
        jpg = nb::str(".jpg").inc_ref();
    }
};
const Cv &cv() {
    static const Cv c;
    return c;
}
}  // namespace

nb::object decode_image(nb::handle data) {
    const Cv &c = cv();
    nb::object buf = c.frombuffer(data, nb::arg("dtype") = c.uint8);
    return c.imdecode(buf, c.color);
}

nb::object imencode_jpg(nb::handle image, nb::handle quality) {
    const Cv &c = cv();
    if (quality.is_none()) return c.imencode(c.jpg, image);
    nb::list params;
    params.append(c.jpeg_quality);
    params.append(quality);
    return c.imencode(c.jpg, image, params);
}

nb::bytes encoded_bytes(nb::handle result, const char *what) {
    nb::object ok = result[0];
    nb::object buf = result[1];
    if (!rt::truthy(ok)) throw nb::value_error((std::string("Failed to encode ") + what + " as JPEG").c_str());
    nb::object raw = buf.attr("tobytes")();
    if (!PyBytes_Check(raw.ptr()) || PyBytes_GET_SIZE(raw.ptr()) == 0)
        throw nb::value_error((std::string("Failed to encode ") + what + " as JPEG").c_str());
    return nb::borrow<nb::bytes>(raw);
}
}  // namespace taloma::transmission
