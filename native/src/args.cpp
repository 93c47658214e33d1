#include "taloma/rt/args.hpp"

#include <string>

namespace taloma::rt {

bool is_kind(nb::handle v, Kind kind) noexcept {
    PyObject *o = v.ptr();
    switch (kind) {
        case Kind::text: return PyUnicode_CheckExact(o);
        case Kind::map: return PyDict_CheckExact(o);
        case Kind::list: return PyList_CheckExact(o);
        case Kind::integer: return PyLong_CheckExact(o);
        case Kind::floating: return PyFloat_CheckExact(o);
        case Kind::number: return PyLong_CheckExact(o) || PyFloat_CheckExact(o);
        case Kind::bytes: return PyBytes_CheckExact(o);
        case Kind::boolean: return PyBool_Check(o);
    }
    return false;
}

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

nb::object float_of(nb::handle v, const char *arg) {
    PyObject *o = v.ptr();
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || o == Py_None)
        raise_kind_error(arg, Kind::number, v);
    PyObject *f = PyNumber_Float(o);
    if (!f) throw nb::python_error();
    return nb::steal(f);
}

bool truthy(nb::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

}  // namespace taloma::rt
