// Methods bound as plain METH_FASTCALL descriptors, for per-frame and per-request
// entries where generic overload dispatch would cost more than the work itself.
#pragma once

#include <initializer_list>
#include <vector>
#include <nanobind/nanobind.h>

#include "taloma/rt/errors.hpp"

namespace taloma::rt {

namespace nb = nanobind;

// A method's parameters (after self), matched against the call by interned names.
class FastParams {
public:
    // The first `required` must be given; at most `positional` may come by position
    // (-1: all of them).
    FastParams(const char *func, std::initializer_list<const char *> names, int required, int positional = -1);

    // out[i] = the argument for parameter i, or null when absent. Raises TypeError with
    // the texts Python gives for a function of the same signature.
    void bind(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out) const;

    int size() const { return static_cast<int>(names_.size()); }
    const char *name(int i) const { return text_[static_cast<size_t>(i)]; }

private:
    int slot_of(PyObject *name) const;
    [[noreturn]] void raise_missing(PyObject *const *out) const;
    const char *func_;
    std::vector<PyObject *> names_;  // interned, kept for good
    std::vector<const char *> text_;
    int required_, positional_;
};

// Installs `def` (which must live for good) as a method of the class `cls`.
void add_method(nb::handle cls, PyMethodDef *def);

// For a fast-call entry: runs `body` (returning nb::object); a C++ exception becomes
// the current Python error and the entry returns null.
template <class Body>
PyObject *fast_call(Body &&body) noexcept {
    try {
        return body().release().ptr();
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

}  // namespace taloma::rt
