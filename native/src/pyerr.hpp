// Exception-instance plumbing that differs between Python 3.11 and 3.12+.
#pragma once

#include <Python.h>

namespace taloma::rt::detail {

// Takes the current error as a normalised exception instance (new reference), or null.
inline PyObject *take_error() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) {
        PyException_SetTraceback(value, tb);
        Py_DECREF(tb);
    }
    Py_DECREF(type);
    return value;
#endif
}

// Makes `exc` (an exception instance, reference stolen) the current error.
inline void raise_error(PyObject *exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyObject *type = (PyObject *) Py_TYPE(exc);
    Py_INCREF(type);
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

// Optional attribute: new reference, or null with no error set when it is missing.
inline PyObject *optional_attr(PyObject *obj, const char *name) noexcept {
    PyObject *r = PyObject_GetAttrString(obj, name);
    if (!r && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return r;
}

// True once the interpreter is shutting down.
inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

}  // namespace taloma::rt::detail
