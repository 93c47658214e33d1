/*
 * Passes log messages from native code to Python's logging while keeping the check for a disabled
 * level cheap. The Logger methods ask logger_enabled first, which tries the logger's own cached
 * answers and otherwise calls isEnabledFor; only then does logger_log build the Python string and
 * make the call. logger_log does not check the level itself beforehand.
 */
#include "taloma/rt/log.hpp"

namespace taloma::rt {

namespace {

PyObject *interned(const char *s) { return PyUnicode_InternFromString(s); }

PyObject *level_object(int level) {
    PyObject *lvl = PyLong_FromLong(level);  // levels are small ints: no allocation
    if (!lvl) throw nb::python_error();
    return lvl;
}

// logging.Logger.isEnabledFor answers False while `disabled`, else from the per-level
// `_cache` dict it fills on first use (cleared in place whenever levels change).
// -1: not answerable here, ask the logger.
int cached_enabled(PyObject *logger, PyObject *level) {
    static PyObject *method_name = interned("isEnabledFor");
    static PyObject *own_check = [] {
        nb::object logging = nb::module_::import_("logging");
        return nb::getattr(logging.attr("Logger"), "isEnabledFor").release().ptr();
    }();
    static PyObject *disabled_name = interned("disabled");
    static PyObject *cache_name = interned("_cache");
    // Looked up each time, so a patched or overriding isEnabledFor is honoured.
    if (_PyType_Lookup(Py_TYPE(logger), method_name) != own_check) return -1;
    PyObject **slot = _PyObject_GetDictPtr(logger);  // borrowed; null for no instance dict
    if (!slot || !*slot) {
        PyErr_Clear();
        return -1;
    }
    PyObject *attrs = *slot;
    int answer = -1;
    PyObject *disabled = PyDict_GetItemWithError(attrs, disabled_name);
    PyObject *cache = PyDict_GetItemWithError(attrs, cache_name);
    // Only the True and False objects themselves count; a missing or unusual value leaves -1, and
    // the logger decides.
    if (disabled == Py_True) {
        answer = 0;
    } else if (disabled == Py_False && cache && PyDict_CheckExact(cache)) {
        // A level not asked for before is absent, so the answer stays -1 and the caller's
        // isEnabledFor call fills the cache for next time.
        PyObject *v = PyDict_GetItemWithError(cache, level);
        if (v == Py_True) answer = 1;
        else if (v == Py_False) answer = 0;
    }
    // A failed lookup only means asking the logger, and that call must not start with an error
    // set.
    if (PyErr_Occurred()) PyErr_Clear();
    return answer;
}

}  // namespace

bool logger_enabled(nb::handle logger, int level) {
    static PyObject *method = interned("isEnabledFor");
    nb::object lvl = nb::steal(level_object(level));
    int answer = cached_enabled(logger.ptr(), lvl.ptr());
    if (answer >= 0) return answer == 1;
    PyObject *args[] = {logger.ptr(), lvl.ptr()};
    // The count of 2 includes the logger, which is args[0].
    PyObject *r = PyObject_VectorcallMethod(method, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw nb::python_error();
    // An overriding isEnabledFor may return any object, whose truth test can itself fail with -1.
    int on = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (on < 0) throw nb::python_error();
    return on == 1;
}

void logger_log(nb::handle logger, int level, std::string_view msg, nb::handle exc_info) {
    static PyObject *method = interned("log");
    static PyObject *exc_kw = [] {
        PyObject *t = PyTuple_New(1);
        PyTuple_SET_ITEM(t, 0, interned("exc_info"));
        return t;
    }();
    nb::object lvl = nb::steal(level_object(level));
    // The text goes out without format arguments, so logging leaves a % in it alone.
    nb::str text(msg.data(), msg.size());
    PyObject *r;
    if (exc_info.is_valid()) {
        PyObject *args[] = {logger.ptr(), lvl.ptr(), text.ptr(), exc_info.ptr()};
        // exc_info is the fourth entry but is not in the count of 3, because exc_kw passes it by
        // keyword.
        r = PyObject_VectorcallMethod(method, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, exc_kw);
    } else {
        PyObject *args[] = {logger.ptr(), lvl.ptr(), text.ptr()};
        r = PyObject_VectorcallMethod(method, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

Logger::Logger(const char *name) {
    nb::object logging = nb::module_::import_("logging");
    // A null or empty name selects the root logger.
    nb::object lg = (name && *name) ? logging.attr("getLogger")(name) : logging.attr("getLogger")();
    logger_ = lg.release().ptr();
}

bool Logger::enabled(int level) const { return logger_enabled(logger_, level); }

void Logger::log(int level, std::string_view msg) const {
    if (logger_enabled(logger_, level)) logger_log(logger_, level, msg);
}

void Logger::log_exc(int level, std::string_view msg, nb::handle exc_info) const {
    if (logger_enabled(logger_, level)) logger_log(logger_, level, msg, exc_info);
}

const Logger &root_logger() {
    // Built on first use, so logging is not imported while the library loads.
    static const Logger root("");
    return root;
}

}  // namespace taloma::rt
