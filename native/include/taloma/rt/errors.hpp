// Python exceptions seen from C++.
#pragma once

#include <string_view>
#include <nanobind/nanobind.h>

namespace taloma::rt {

namespace nb = nanobind;

// An ordinary failure is an Exception; cancellation, KeyboardInterrupt, SystemExit and
// GeneratorExit are not, and ordinary error handlers let them pass.
bool is_ordinary(nb::handle exc) noexcept;
inline bool is_ordinary(const nb::python_error &e) noexcept { return is_ordinary(e.value()); }

// True for asyncio.CancelledError (and subclasses).
bool is_cancelled(const nb::python_error &e);
// Raises asyncio.CancelledError.
[[noreturn]] void raise_cancelled();

// Raises type(text).
[[noreturn]] void raise_text(PyObject *type, std::string_view text);

// Raises the exception instance `exc` as it is.
[[noreturn]] void raise_exception(nb::handle exc);

// Raises type(text) with `cause` attached as its __cause__ (and __context__).
[[noreturn]] void raise_with_cause(PyObject *type, std::string_view text, nb::handle cause);

// Inside a catch block: the exception in flight as a Python exception instance, C++
// exceptions converted as they would be at the Python boundary.
nb::object current_exception_object();

// Restores the C++ exception in flight as the current Python error.
void set_python_error_from_current_exception() noexcept;

// One level of a recursive walk over host data, counted against Python's own depth
// limit: a cyclic or very deep value raises RecursionError ("maximum recursion depth
// exceeded" + `where`) instead of overflowing the C stack. `where` is a string
// literal such as " while converting a value".
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where) {
        if (Py_EnterRecursiveCall(where)) throw nb::python_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

}  // namespace taloma::rt
