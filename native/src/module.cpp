// What every module's initialisation adds to nanobind's: docstring and leak-report
// setting.
#include "taloma/rt/module.hpp"

#include <cstdlib>
#include <cstring>

namespace taloma::rt {

namespace {

// nanobind lists instances still alive at exit as leaks, also those a host keeps on
// purpose until then (a log record's traceback, a module global); CI and the tests
// turn the report on.
bool leak_warnings_wanted() {
    const char *v = std::getenv("TALOMA_LEAK_WARNINGS");
    return v && std::strcmp(v, "1") == 0;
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

namespace detail {

PyObject *module_def(PyObject *def, const char *doc, module_exec *previous, module_exec exec) noexcept {
    if (def) reinterpret_cast<PyModuleDef *>(def)->m_doc = doc;
    return wrap_module_exec(def, previous, exec);
}

int run_module_exec(PyObject *m, module_exec nanobind_exec) noexcept {
    int rc = nanobind_exec(m);
    // The setting lives in nanobind's state, which its set-up made (or joined).
    if (nanobind::detail::internals) nanobind::set_leak_warnings(leak_warnings_wanted());
    return rc;
}

}  // namespace detail

}  // namespace taloma::rt
