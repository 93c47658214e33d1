#include "taloma/rt/log.hpp"

namespace taloma::rt {

Logger::Logger(const char *name) {
    nb::object logging = nb::module_::import_("logging");
    nb::object lg = (name && *name) ? logging.attr("getLogger")(name) : logging.attr("getLogger")();
    logger_ = lg.release().ptr();
}

bool Logger::enabled(int level) const {
    static PyObject *method = PyUnicode_InternFromString("isEnabledFor");
    nb::object lvl = nb::int_(level);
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
