#include "codec.hpp"

namespace taloma::redis_link {

namespace {

nb::bytes utf8_bytes(PyObject *text) {
    PyObject *b = PyUnicode_AsUTF8String(text);  // strict: lone surrogates fail
    if (!b) throw nb::python_error();
    return nb::steal<nb::bytes>(b);
}

}  // namespace

nb::bytes serialize_value(nb::handle value) {
    PyObject *v = value.ptr();
    if (PyDict_Check(v)) {
        // json.dumps with its defaults escapes everything outside ASCII.
        nb::str text = rt::json_dumps(value);
        return utf8_bytes(text.ptr());
    }
    if (PyUnicode_Check(v)) return utf8_bytes(v);
    if (PyBytes_Check(v)) return nb::borrow<nb::bytes>(value);
    PyObject *text = PyObject_Str(v);
    if (!text) throw nb::python_error();
    nb::object keep = nb::steal(text);
    return utf8_bytes(text);
}

nb::object parse_message_value(nb::handle value) {
    rt::require_bytes(value, "value");
    Py_ssize_t n = PyBytes_GET_SIZE(value.ptr());
    if (n == 0) return nb::none();
    PyObject *text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(value.ptr()), n, "strict");
    if (!text) {
        if (PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
            PyErr_Clear();
            return nb::borrow(value);
        }
        throw nb::python_error();
    }
    nb::object decoded = nb::steal(text);
    static nb::handle decode_error = rt::cached_import("json").attr("JSONDecodeError").inc_ref();
    try {
        return rt::json_loads(decoded);
    } catch (nb::python_error &e) {
        // Only "not one JSON document" falls back; depth and size limits propagate.
        if (e.matches(decode_error)) return nb::borrow(value);
        throw;
    }
}

}  // namespace taloma::redis_link

namespace taloma::redis_link {

nb::str channel_text(nb::handle channel) {
    PyObject *c = channel.ptr();
    PyObject *text = PyBytes_Check(c) ? PyUnicode_DecodeUTF8(PyBytes_AS_STRING(c), PyBytes_GET_SIZE(c), "strict")
                                      : PyObject_Str(c);
    if (!text) throw nb::python_error();
    return nb::steal<nb::str>(text);
}

bool is_subscription_notice(nb::handle type) {
    static PyObject *kinds[] = {RL_NAME("subscribe"), RL_NAME("unsubscribe"), RL_NAME("psubscribe"),
                                RL_NAME("punsubscribe")};
    for (PyObject *k : kinds) {
        int r = PyObject_RichCompareBool(type.ptr(), k, Py_EQ);
        if (r < 0) throw nb::python_error();
        if (r) return true;
    }
    return false;
}

nb::dict make_redis_message(nb::handle library_message, nb::handle type, nb::handle channel, nb::handle data,
                            nb::handle raw_data) {
    nb::object pattern = get_or(library_message, RL_NAME("pattern"), Py_None);
    nb::dict m;
    m["type"] = type;
    m["channel"] = channel;
    m["data"] = data;
    m["pattern"] = pattern;
    m["raw_data"] = raw_data;
    return m;
}

}  // namespace taloma::redis_link
