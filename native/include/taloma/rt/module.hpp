// Every extension module is defined with TALOMA_MODULE in place of NB_MODULE:
//
//   TALOMA_MODULE(memo_store, m, "What the module is for.") { ...bindings... }
//
// Around nanobind's own set-up it gives the module its docstring, turns nanobind's
// exit-time leak report off unless TALOMA_LEAK_WARNINGS=1 (a host that keeps objects
// until exit is no leak), and makes a set-up that failed for a missing module raise an
// ImportError naming the module under import and the missing one.
#pragma once

#include <nanobind/nanobind.h>

namespace taloma::rt {

namespace nb = nanobind;

using module_exec = int (*)(PyObject *);

// Points the module definition `def` (what a PyInit_ function returns) at `exec`,
// keeping the execution step it had in *previous for `exec` to call. Returns `def`.
PyObject *wrap_module_exec(PyObject *def, module_exec *previous, module_exec exec) noexcept;

// Imports the optional dependency `name` at its first use, not at load. When it (or
// a module it needs) is missing, the ImportError says that `use` needs it and which
// package extra brings it.
nb::object import_optional(const char *name, const char *use);

namespace detail {
PyObject *module_def(PyObject *def, const char *doc, module_exec *previous, module_exec exec) noexcept;
int run_module_exec(PyObject *m, module_exec nanobind_exec) noexcept;
}  // namespace detail

}  // namespace taloma::rt

#define TALOMA_MODULE(name, variable, doc)                                                  \
    extern "C" NB_EXPORT PyObject *PyInit_##name##_nb(void);                                \
    static ::taloma::rt::module_exec taloma_##name##_nanobind_exec = nullptr;               \
    static int taloma_##name##_exec(PyObject *m) {                                          \
        return ::taloma::rt::detail::run_module_exec(m, taloma_##name##_nanobind_exec);     \
    }                                                                                       \
    extern "C" NB_EXPORT PyObject *PyInit_##name(void) {                                    \
        return ::taloma::rt::detail::module_def(PyInit_##name##_nb(), doc,                  \
                                                &taloma_##name##_nanobind_exec, taloma_##name##_exec); \
    }                                                                                       \
    NB_MODULE(name##_nb, variable)
