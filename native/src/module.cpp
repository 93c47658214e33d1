// What every module's initialisation adds to nanobind's: docstring, leak-report
// setting and an import error that says which module is missing.
#include "taloma/rt/module.hpp"

#include <cstdlib>
#include <cstring>

#include "pyerr.hpp"

namespace taloma::rt {

using detail::optional_attr;
using detail::raise_error;
using detail::take_error;

namespace {

// nanobind lists instances still alive at exit as leaks, also those a host keeps on
// purpose until then (a log record's traceback, a module global); CI and the tests
// turn the report on.
bool leak_warnings_wanted() {
    const char *v = std::getenv("TALOMA_LEAK_WARNINGS");
    return v && std::strcmp(v, "1") == 0;
}

// The first ModuleNotFoundError along the __cause__ chain (new reference), or null.
PyObject *missing_module_cause(PyObject *exc) {
    PyObject *e = Py_NewRef(exc);
    for (int depth = 0; e && depth < 64; ++depth) {
        if (PyErr_GivenExceptionMatches(e, PyExc_ModuleNotFoundError)) return e;
        PyObject *cause = PyException_GetCause(e);
        Py_DECREF(e);
        e = cause;
    }
    Py_XDECREF(e);
    return nullptr;
}

// The first component of a dotted module name (new reference), or null.
PyObject *top_level(PyObject *name) {
    Py_ssize_t n = PyUnicode_GetLength(name);
    Py_ssize_t dot = n < 0 ? -2 : PyUnicode_FindChar(name, '.', 0, n, 1);
    PyObject *top = dot == -2 ? nullptr : PyUnicode_Substring(name, 0, dot < 0 ? n : dot);
    if (!top) PyErr_Clear();
    return top;
}

bool top_level_is(PyObject *top, const char *root) {
    return top && PyUnicode_CompareWithASCIIString(top, root) == 0;
}

// The package extra that brings the module named `top`, or null.
const char *extra_for(PyObject *top) {
    return top_level_is(top, "confluent_kafka") ? "kafka"
           : top_level_is(top, "tritonclient")  ? "triton"
           : top_level_is(top, "torch")         ? "torch"
                                                : nullptr;
}

PyObject *missing_module_text(PyObject *module, PyObject *missing) {
    PyObject *top = top_level(missing);
    // What the maker's namespaces hold beyond this package comes with the platform.
    bool platform = top_level_is(top, "taloma") || top_level_is(top, "taloma_common") ||
                    top_level_is(top, "taloma_inference");
    // Optional dependencies come with the package's extras.
    const char *extra = extra_for(top);
    Py_XDECREF(top);
    if (platform)
        return PyUnicode_FromFormat(
            "%U cannot be imported: the platform module '%U' is missing (the platform provides it; "
            "development builds install stand-ins with -DTALOMA_DEV=ON)",
            module, missing);
    if (extra)
        return PyUnicode_FromFormat(
            "%U cannot be imported: the module '%U' is not installed (pip install \"taloma_inference[%s]\")",
            module, missing, extra);
    return PyUnicode_FromFormat("%U cannot be imported: the module '%U' is not installed", module, missing);
}

// nanobind reports any failed set-up as "Encountered an error while initializing the
// extension.", the real error only chained to it. For a missing module the import
// error itself says which, with the ModuleNotFoundError as its cause; other failures
// stay as nanobind reports them.
void explain_missing_module(PyObject *m) noexcept {
    PyObject *err = take_error();
    if (!err) return;
    PyObject *cause = missing_module_cause(err);
    PyObject *missing = cause ? optional_attr(cause, "name") : nullptr;
    PyObject *module = missing && PyUnicode_Check(missing) ? PyModule_GetNameObject(m) : nullptr;
    PyObject *text = module ? missing_module_text(module, missing) : nullptr;
    if (text) {
        PyErr_SetImportError(text, module, nullptr);
        PyObject *exc = take_error();
        if (exc) {
            PyException_SetCause(exc, Py_NewRef(cause));
            PyException_SetContext(exc, Py_NewRef(cause));
            Py_SETREF(err, exc);
        }
    }
    PyErr_Clear();
    Py_XDECREF(text);
    Py_XDECREF(module);
    Py_XDECREF(missing);
    Py_XDECREF(cause);
    raise_error(err);
}

PyModuleDef_Slot *exec_slot(PyObject *def) {
    if (!def) return nullptr;
    for (PyModuleDef_Slot *slot = reinterpret_cast<PyModuleDef *>(def)->m_slots; slot && slot->slot; ++slot)
        if (slot->slot == Py_mod_exec) return slot;
    return nullptr;
}

}  // namespace

PyObject *wrap_module_exec(PyObject *def, module_exec *previous, module_exec exec) noexcept {
    // PyInit_ runs again on a retried import and hands back the same definition.
    if (*previous) return def;
    if (PyModuleDef_Slot *slot = exec_slot(def)) {
        *previous = reinterpret_cast<module_exec>(slot->value);
        slot->value = reinterpret_cast<void *>(exec);
    }
    return def;
}

nb::object import_optional(const char *name, const char *use) {
    if (PyObject *m = PyImport_ImportModule(name)) return nb::steal(m);
    PyObject *err = take_error();
    PyObject *cause = err ? missing_module_cause(err) : nullptr;
    PyObject *missing = cause ? optional_attr(cause, "name") : nullptr;
    PyObject *top = missing && PyUnicode_Check(missing) ? top_level(missing) : nullptr;
    const char *extra = extra_for(top);
    PyObject *text = nullptr;
    if (top && extra)
        text = PyUnicode_FromFormat(
            "%s needs the module '%U', which is not installed (pip install \"taloma_inference[%s]\")", use, missing,
            extra);
    else if (top)
        text = PyUnicode_FromFormat("%s needs the module '%U', which is not installed", use, missing);
    PyErr_Clear();
    if (text) {
        PyErr_SetImportError(text, nullptr, nullptr);
        if (PyObject *exc = take_error()) {
            PyException_SetCause(exc, Py_NewRef(cause));
            PyException_SetContext(exc, Py_NewRef(err));
            Py_SETREF(err, exc);
        }
    }
    Py_XDECREF(text);
    Py_XDECREF(top);
    Py_XDECREF(missing);
    Py_XDECREF(cause);
    raise_error(err);
    throw nb::python_error();
}

namespace detail {

PyObject *module_def(PyObject *def, const char *doc, module_exec *previous, module_exec exec) noexcept {
    if (def) reinterpret_cast<PyModuleDef *>(def)->m_doc = doc;
    return wrap_module_exec(def, previous, exec);
}

int run_module_exec(PyObject *m, module_exec nanobind_exec) noexcept {
    int rc = nanobind_exec(m);
    // The setting lives in nanobind's state, which its set-up made (or joined).
    if (nanobind::detail::internals) nanobind::set_leak_warnings(leak_warnings_wanted());
    if (rc < 0) explain_missing_module(m);
    return rc;
}

}  // namespace detail

}  // namespace taloma::rt
