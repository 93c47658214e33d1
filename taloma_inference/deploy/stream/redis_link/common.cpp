/*
 * Moves values and failures between Python and the C++ code of the Redis link. Argument helpers
 * return a plain value or throw, so callers need not test the result.
 */
#include "common.hpp"

#include <chrono>
#include <cstdio>

namespace taloma::redis_link {

std::string cause(const nb::python_error &e) { return rt::str(e.value()); }

std::string fixed2(double v) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%.2f", v);
    // snprintf returns the length it needed, so 64 or more means buf holds a cut-off text.
    if (n >= 0 && n < static_cast<int>(sizeof buf)) return std::string(buf, static_cast<size_t>(n));
    // Very large magnitudes: let Python format them.
    return rt::str(nb::str("{:.2f}").attr("format")(v));
}

nb::handle connection_error_type() {
    static nb::handle type = rt::cached_import("redis.exceptions").attr("ConnectionError").inc_ref();
    return type;
}

void raise_connection_error(const std::string &text, nb::handle context) {
    nb::object exc = connection_error_type()(nb::str(text.data(), text.size()));
    // PyException_SetContext steals a reference, hence the inc_ref.
    if (context.is_valid()) PyException_SetContext(exc.ptr(), context.inc_ref().ptr());
    PyErr_SetObject(connection_error_type().ptr(), exc.ptr());
    throw nb::python_error();
}

double seconds_arg(nb::handle v, const char *arg) {
    PyObject *o = v.ptr();
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    // bool is a subclass of int in Python, so True is turned away instead of being read as 1.0.
    if (PyLong_Check(o) && !PyBool_Check(o)) {
        double d = PyLong_AsDouble(o);
        // -1.0 is also a valid result; only a pending error marks an overflow.
        if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
        return d;
    }
    rt::raise_kind_error(arg, rt::Kind::number, v);
}

void require_interval(nb::handle v, const char *arg) {
    rt::require_int(v, arg);
    int above = PyObject_RichCompareBool(v.ptr(), nb::int_(0).ptr(), Py_GT);
    if (above < 0) throw nb::python_error();
    if (!above) rt::raise_text(PyExc_ValueError, std::string(arg) + " must be a finite number above zero");
}

}  // namespace taloma::redis_link
