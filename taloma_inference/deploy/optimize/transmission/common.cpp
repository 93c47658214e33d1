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
