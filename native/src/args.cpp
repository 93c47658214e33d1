#include "taloma/rt/args.hpp"
#include "taloma/rt/errors.hpp"
#include "taloma/rt/py.hpp"

#include <cmath>
#include <string>

namespace taloma::rt {

const char *kind_name(Kind kind) noexcept {
    switch (kind) {
        case Kind::text: return "str";
        case Kind::map: return "dict";
        case Kind::list: return "list";
        case Kind::integer: return "int";
        case Kind::floating: return "float";
        case Kind::number: return "int or float";
        case Kind::bytes: return "bytes";
        case Kind::boolean: return "bool";
    }
    return "?";
}

void raise_kind_error(const char *arg, Kind kind, nb::handle got, bool none_ok) {
    std::string msg = std::string(arg) + " must be " + kind_name(kind) + (none_ok ? " or None" : "") +
                      ", not " + Py_TYPE(got.ptr())->tp_name;
    // A Python error, so handlers that catch nb::python_error see it like any other.
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    throw nb::python_error();
}

nb::object finite_float(nb::handle v, const char *arg) {
    nb::object f;
    PyNumberMethods *num = Py_TYPE(v.ptr())->tp_as_number;
    if (num && (num->nb_float || num->nb_index)) f = nb::steal(PyNumber_Float(v.ptr()));
    if (!f.is_valid()) {
        PyErr_Clear();
        std::string msg = std::string(arg) + " must be a number convertible to float, not " + taloma::rt::type_name(v);
        PyErr_SetString(PyExc_TypeError, msg.c_str());
        throw nb::python_error();
    }
    require_finite(PyFloat_AS_DOUBLE(f.ptr()), arg);
    return f;
}

void require_finite(double v, const char *arg) {
    if (std::isfinite(v)) return;
    std::string msg = std::string(arg) + " must be a finite number";
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    throw nb::python_error();
}

nb::object float_of(nb::handle v, const char *arg) {
    PyObject *o = v.ptr();
    PyNumberMethods *num = Py_TYPE(o)->tp_as_number;
    // float() also reads text; a number here is what converts without parsing.
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !num || !(num->nb_float || num->nb_index))
        raise_kind_error(arg, Kind::number, v);
    PyObject *f = PyNumber_Float(o);
    if (!f) throw nb::python_error();
    return nb::steal(f);
}

double finite_number(nb::handle v, const char *arg, Floor floor) {
    if (PyBool_Check(v.ptr())) raise_kind_error(arg, Kind::number, v);
    double d = PyFloat_AS_DOUBLE(float_of(v, arg).ptr());
    require_finite(d, arg);
    if (floor == Floor::not_negative && d < 0) raise_text(PyExc_ValueError, std::string(arg) + " must not be negative");
    if (floor == Floor::positive && !(d > 0)) raise_text(PyExc_ValueError, std::string(arg) + " must be positive");
    return d;
}

double timeout_max() {
    static const double limit = nb::cast<double>(cached_import("threading").attr("TIMEOUT_MAX"));
    return limit;
}

bool truthy(nb::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

}  // namespace taloma::rt
