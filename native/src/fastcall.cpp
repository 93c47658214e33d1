/*
 * Sorts the arguments of a vectorcall into one slot per parameter and words its TypeErrors as
 * Python does. FastParams interns the names once; bind then places positional arguments, places
 * keywords through slot_of, and finally checks that the required slots are filled. The slots hold
 * borrowed references, and null marks an optional argument that was not passed.
 */
#include "taloma/rt/fastcall.hpp"

#include <string>

namespace taloma::rt {

FastParams::FastParams(const char *func, std::initializer_list<const char *> names, int required, int positional)
    : func_(func), text_(names), required_(required) {
    for (const char *n : names) {
        PyObject *s = PyUnicode_InternFromString(n);
        if (!s) throw nb::python_error();
        names_.push_back(s);
    }
    // A negative count lets every parameter be passed by position; with three names, 1 would make
    // the last two keyword-only.
    positional_ = positional < 0 ? size() : positional;
}

int FastParams::slot_of(PyObject *name) const {
    // Keyword names are usually interned, so comparing pointers mostly settles it; the second loop
    // compares text for names built at run time.
    for (int i = 0; i < size(); ++i)
        if (names_[static_cast<size_t>(i)] == name) return i;
    for (int i = 0; i < size(); ++i) {
        int eq = PyUnicode_Compare(names_[static_cast<size_t>(i)], name);
        // -1 means either "less than" or failure, and only the error indicator tells them apart.
        if (eq == -1 && PyErr_Occurred()) throw nb::python_error();
        if (eq == 0) return i;
    }
    return -1;
}

void FastParams::bind(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out) const {
    if (nargs > positional_) {
        // Counted with self, as Python counts a method's arguments.
        std::string takes = required_ == positional_
                                ? std::to_string(positional_ + 1)
                                : "from " + std::to_string(required_ + 1) + " to " + std::to_string(positional_ + 1);
        // With required 1 and positional 2, three arguments read "takes from 2 to 3 positional
        // arguments but 4 were given".
        raise_text(PyExc_TypeError, std::string(func_) + "() takes " + takes + " positional arguments but " +
                                        std::to_string(nargs + 1) + " were given");
    }
    for (int i = 0; i < size(); ++i) out[i] = i < nargs ? args[i] : nullptr;
    Py_ssize_t nk = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nk; ++k) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, k);
        int slot = slot_of(name);
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", func_, name);
            throw nb::python_error();
        }
        if (out[slot]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", func_, name);
            throw nb::python_error();
        }
        // Keyword values follow the positional ones in args, in the order of kwnames.
        out[slot] = args[nargs + k];
    }
    for (int i = 0; i < required_; ++i)
        if (!out[i]) raise_missing(out);
}

void FastParams::raise_missing(PyObject *const *out) const {
    std::vector<std::string> missing;
    for (int i = 0; i < required_; ++i)
        if (!out[i]) missing.push_back("'" + std::string(text_[static_cast<size_t>(i)]) + "'");
    std::string list;
    // Two names are joined as 'a' and 'b', three as 'a', 'b', and 'c'.
    for (size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) list += i + 1 == missing.size() ? (missing.size() > 2 ? ", and " : " and ") : ", ";
        list += missing[i];
    }
    raise_text(PyExc_TypeError, std::string(func_) + "() missing " + std::to_string(missing.size()) +
                                    " required positional argument" + (missing.size() > 1 ? "s: " : ": ") + list);
}

void add_method(nb::handle cls, PyMethodDef *def) {
    // The descriptor keeps the pointer to def, so def must outlive the class.
    PyObject *descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), def);
    if (!descr) throw nb::python_error();
    int rc = PyObject_SetAttrString(cls.ptr(), def->ml_name, descr);
    Py_DECREF(descr);
    if (rc < 0) throw nb::python_error();
}

}  // namespace taloma::rt
