// Helpers shared by every class of the Redis link: attribute access on the Python
// object that carries the state, the wall clock, the root logger, failure texts and
// the Redis failure type.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

#include "taloma/rt.hpp"

namespace taloma::redis_link {

namespace nb = nanobind;
namespace rt = taloma::rt;

// Interned attribute name, made once per call site.
#define RL_NAME(text) TALOMA_RT_NAME(text)

// The objects keep their state as ordinary instance attributes, so hosts and tests
// read and replace it as they would on a Python object.
inline nb::object get(nb::handle self, PyObject *name) {
    PyObject *r = PyObject_GetAttr(self.ptr(), name);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}
inline void set(nb::handle self, PyObject *name, nb::handle value) {
    if (PyObject_SetAttr(self.ptr(), name, value.ptr()) < 0) throw nb::python_error();
}
inline nb::object call_method(nb::handle obj, PyObject *name) {
    PyObject *r = PyObject_CallMethodNoArgs(obj.ptr(), name);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}
inline nb::object call_method(nb::handle obj, PyObject *name, nb::handle arg) {
    PyObject *r = PyObject_CallMethodOneArg(obj.ptr(), name, arg.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}


// mapping.get(key, fallback), without a method call for a dict.
inline nb::object get_or(nb::handle mapping, PyObject *key, nb::handle fallback) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key);
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(fallback);
    }
    PyObject *r = PyObject_CallMethodObjArgs(mapping.ptr(), RL_NAME("get"), key, fallback.ptr(), nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

using rt::is_ordinary;

// The failure's message text, str(exc).
std::string cause(const nb::python_error &e);

// Python's %.2f.
std::string fixed2(double v);

// redis.exceptions.ConnectionError, raised with the one text argument; `context`
// (the failure being handled, if any) becomes its __context__ as in an except block.
nb::handle connection_error_type();
[[noreturn]] void raise_connection_error(const std::string &text, nb::handle context = nb::handle());

// Seconds given as an int or a float, converted to a float.
double seconds_arg(nb::handle v, const char *arg);

// An interval in whole seconds: an int above zero (a zero or negative one would make
// the reporter spin).
void require_interval(nb::handle v, const char *arg);

}  // namespace taloma::redis_link
