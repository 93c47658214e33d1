#include "taloma/rt/log.hpp"

namespace taloma::rt {

Logger::Logger(const char *name) {
    nb::object logging = nb::module_::import_("logging");
    nb::object lg = (name && *name) ? logging.attr("getLogger")(name) : logging.attr("getLogger")();
    nb::object own = nb::getattr(logging.attr("Logger"), "isEnabledFor");
    plain_ = nb::getattr(lg.type(), "isEnabledFor").is(own);
    logger_ = lg.release().ptr();
}

namespace {
// logging.Logger.isEnabledFor answers False while `disabled`, else from the per-level
// `_cache` dict it fills on first use (cleared in place when levels change). -1: not
// cached yet, ask the logger.
int cached_enabled(PyObject *logger, PyObject *level) {
    static PyObject *disabled_name = PyUnicode_InternFromString("disabled");
    static PyObject *cache_name = PyUnicode_InternFromString("_cache");
    PyObject *attrs = PyObject_GenericGetDict(logger, nullptr);
    if (!attrs) {
        PyErr_Clear();
        return -1;
    }
    int answer = -1;
    PyObject *disabled = PyDict_GetItemWithError(attrs, disabled_name);
    PyObject *cache = PyDict_GetItemWithError(attrs, cache_name);
    if (disabled == Py_True) {
        answer = 0;
    } else if (disabled == Py_False && cache && PyDict_CheckExact(cache)) {
        PyObject *v = PyDict_GetItemWithError(cache, level);
        if (v == Py_True) answer = 1;
        else if (v == Py_False) answer = 0;
    }
    if (PyErr_Occurred()) PyErr_Clear();
    Py_DECREF(attrs);
    return answer;
}
}  // namespace

bool Logger::enabled(int level) const {
    static PyObject *method = PyUnicode_InternFromString("isEnabledFor");
    nb::object lvl = nb::int_(level);
    if (plain_) {
        int answer = cached_enabled(logger_, lvl.ptr());
        if (answer >= 0) return answer == 1;
    }
    PyObject *args[] = {logger_, lvl.ptr()};
    PyObject *r = PyObject_VectorcallMethod(method, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw nb::python_error();
    bool on = r == Py_True;
    Py_DECREF(r);
    return on;
}

void Logger::log(int level, std::string_view msg) const {
    if (!enabled(level)) return;
    nb::handle(logger_).attr("log")(level, nb::str(msg.data(), msg.size()));
}

void Logger::log_exc(int level, std::string_view msg, nb::handle exc_info) const {
    if (!enabled(level)) return;
    nb::handle(logger_).attr("log")(level, nb::str(msg.data(), msg.size()), nb::arg("exc_info") = exc_info);
}

const Logger &root_logger() {
    static const Logger root("");
    return root;
}

}  // namespace taloma::rt
