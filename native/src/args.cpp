#include "taloma/rt/args.hpp"
#include "taloma/rt/errors.hpp"
#include "taloma/rt/py.hpp"

#include <cmath>
#include <cstring>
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

namespace {

// numpy's bool scalar converts like 1 and 0 but is a flag, as a bool is. Its type cannot
// be subclassed, so the name tells it without importing numpy (numpy.bool_ before 2.0).
bool is_flag(PyObject *o) {
    if (PyBool_Check(o)) return true;
    const char *name = Py_TYPE(o)->tp_name;
    return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

// float() also parses text; a number is what converts without parsing.
bool converts(PyObject *o) {
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) return false;
    PyNumberMethods *num = Py_TYPE(o)->tp_as_number;
    return num && (num->nb_float || num->nb_index);
}

// Whether a value that float() made infinite says it is finite (Decimal("1e400")).
bool says_finite(PyObject *o) {
    PyObject *r = PyObject_CallMethod(o, "is_finite", nullptr);
    if (!r) {
        PyErr_Clear();
        return false;
    }
    int yes = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (yes < 0) PyErr_Clear();
    return yes == 1;
}

struct Real {
    double value;
    bool beyond;  // a finite number past the float range, held as an infinity of its sign
};

// float(o) for a kind that converts. An int or Fraction past the float range makes float()
// raise OverflowError; it is a value like any other, only too long to hold.
Real real_of(PyObject *o) {
    if (PyFloat_CheckExact(o)) return {PyFloat_AS_DOUBLE(o), false};
    PyObject *f = PyNumber_Float(o);
    if (f) {
        double d = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
        return {d, std::isinf(d) && !PyFloat_Check(o) && says_finite(o)};
    }
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
    PyErr_Clear();
    nb::object zero = nb::int_(0);
    int below = PyObject_RichCompareBool(o, zero.ptr(), Py_LT);
    if (below < 0) throw nb::python_error();
    return {below ? -HUGE_VAL : HUGE_VAL, true};
}

Real number_of(nb::handle v, const char *arg, bool none_ok = false) {
    PyObject *o = v.ptr();
    if (PyFloat_CheckExact(o)) return {PyFloat_AS_DOUBLE(o), false};
    if (is_flag(o) || !converts(o)) raise_kind_error(arg, Kind::number, v, none_ok);
    return real_of(o);
}

void require_floor(double d, const char *arg, Floor floor) {
    if (floor == Floor::not_negative && d < 0) raise_text(PyExc_ValueError, std::string(arg) + " must not be negative");
    if (floor == Floor::positive && !(d > 0)) raise_text(PyExc_ValueError, std::string(arg) + " must be positive");
}

}  // namespace

nb::object finite_float(nb::handle v, const char *arg) {
    PyObject *o = v.ptr();
    if (PyFloat_CheckExact(o)) {
        require_finite(PyFloat_AS_DOUBLE(o), arg);
        return nb::borrow(v);
    }
    if (!converts(o)) {
        std::string msg = std::string(arg) + " must be a number convertible to float, not " + taloma::rt::type_name(v);
        PyErr_SetString(PyExc_TypeError, msg.c_str());
        throw nb::python_error();
    }
    double d = real_of(o).value;
    require_finite(d, arg);
    return nb::float_(d);
}

void require_finite(double v, const char *arg) {
    if (std::isfinite(v)) return;
    std::string msg = std::string(arg) + " must be a finite number";
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    throw nb::python_error();
}

nb::object float_of(nb::handle v, const char *arg) {
    if (PyFloat_CheckExact(v.ptr())) return nb::borrow(v);
    return nb::float_(number_of(v, arg).value);
}

double finite_number(nb::handle v, const char *arg, Floor floor) {
    double d = number_of(v, arg).value;
    require_finite(d, arg);
    require_floor(d, arg, floor);
    return d;
}

bool optional_finite_number(nb::handle v, const char *arg, double &out, Floor floor) {
    if (v.is_none()) return false;
    double d = number_of(v, arg, true).value;
    require_finite(d, arg);
    require_floor(d, arg, floor);
    out = d;
    return true;
}

double wait_seconds(nb::handle v, const char *arg, Floor floor) {
    Real r = number_of(v, arg);
    if (!r.beyond) require_finite(r.value, arg);
    require_floor(r.value, arg, floor);
    return r.value >= timeout_max() - 1.0 ? HUGE_VAL : r.value;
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
