// JSON text written the way the host's own writer writes it with default=str and
// ensure_ascii, byte for byte: the files and topic messages are read by tools that
// compare them with what a plain-Python client produced.
#include <charconv>
#include <vector>

#include "sink.hpp"

namespace taloma::sink {

namespace {

constexpr const char *kEncoding = " while encoding a JSON object";

constexpr char kHex[] = "0123456789abcdef";

void escape_unit(std::string &out, unsigned unit) {
    char buf[6] = {'\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15], kHex[unit & 15]};
    out.append(buf, 6);
}

void append_char(std::string &out, Py_UCS4 c) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        default: break;
    }
    // Only space to tilde is copied as it stands. DEL (0x7f) lies outside that range and is
    // escaped, as ensure_ascii does.
    if (c >= ' ' && c <= '~') {
        out += static_cast<char>(c);
    } else if (c >= 0x10000) {
        // Code points beyond 16 bits become a UTF-16 surrogate pair. For U+1F600, v is 0xf600; its
        // upper part 0x3d gives d83d and its lower ten bits 0x200 give de00.
        Py_UCS4 v = c - 0x10000;
        escape_unit(out, 0xd800 | ((v >> 10) & 0x3ff));
        escape_unit(out, 0xdc00 | (v & 0x3ff));
    } else {
        // A lone surrogate in the string also lands here and is written as its own escape rather
        // than raising an error.
        escape_unit(out, c);
    }
}

void append_string(std::string &out, PyObject *s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    out += '"';
    // ASCII strings are copied in runs between escapes. With a"b the run a is appended at i = 1,
    // then the escaped quote, and start moves to 2 so that the last append writes b.
    if (PyUnicode_IS_ASCII(s)) {
        const char *p = static_cast<const char *>(PyUnicode_DATA(s));
        Py_ssize_t start = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            unsigned char c = static_cast<unsigned char>(p[i]);
            if (c >= ' ' && c <= '~' && c != '"' && c != '\\') continue;
            out.append(p + start, static_cast<size_t>(i - start));
            append_char(out, c);
            start = i + 1;
        }
        out.append(p + start, static_cast<size_t>(n - start));
    } else {
        int kind = PyUnicode_KIND(s);
        const void *data = PyUnicode_DATA(s);
        for (Py_ssize_t i = 0; i < n; ++i) append_char(out, PyUnicode_READ(kind, data, i));
    }
    out += '"';
}

void append_float(std::string &out, double d) {
    // The three non-finite values are spelled out here because the repr format would give nan and
    // inf. NaN is the one value unequal to itself.
    if (d != d) {
        out += "NaN";
    } else if (d == Py_HUGE_VAL) {
        out += "Infinity";
    } else if (d == -Py_HUGE_VAL) {
        out += "-Infinity";
    } else {
        // Mode 'r' gives the shortest text that reads back as the same double, and the flag keeps
        // 1.0 from turning into 1. The buffer must be released with PyMem_Free.
        char *text = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (!text) throw nb::python_error();
        out += text;
        PyMem_Free(text);
    }
}

// int.__repr__, also for int subclasses.
void append_int(std::string &out, PyObject *v) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    // -1 is a legal value as well as the error mark, so the pending exception decides. An overflow
    // sets the flag and raises nothing.
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    if (!overflow) {
        // The longest long long, -9223372036854775808, takes 20 characters, so to_chars cannot run
        // out of room.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, x);
        out.append(buf, r.ptr);
        return;
    }
    // Larger values use int's own repr slot directly, which bypasses a __repr__ overridden in a
    // subclass. Python's limit on the digits of an int converted to text applies here and raises.
    nb::object text = nb::steal(PyLong_Type.tp_repr(v));
    if (!text.is_valid()) throw nb::python_error();
    Py_ssize_t size = 0;
    const char *p = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!p) throw nb::python_error();
    out.append(p, static_cast<size_t>(size));
}

// Appends one value tree to the caller's string by recursion: value() picks the form, and array()
// and object() call it again for their contents. path_ and depth_ follow the nesting.
class Writer {
public:
    Writer(std::string &out, Layout layout) : out_(out), indented_(layout == Layout::indented) {}

    void value(PyObject *v) {
        if (PyUnicode_Check(v)) return append_string(out_, v);
        if (v == Py_None) return void(out_ += "null");
        // True and False must be tested before PyLong_Check, since bool is a subclass of int and
        // would otherwise be written as a number.
        if (v == Py_True) return void(out_ += "true");
        if (v == Py_False) return void(out_ += "false");
        if (PyLong_Check(v)) return append_int(out_, v);
        if (PyFloat_Check(v)) return append_float(out_, PyFloat_AS_DOUBLE(v));
        if (PyList_Check(v) || PyTuple_Check(v)) return array(v);
        if (PyDict_Check(v)) return object(v);
        // default=str: the text form, written as a string.
        nb::object text = nb::steal(PyObject_Str(v));
        if (!text.is_valid()) throw nb::python_error();
        rt::RecursionGuard guard(kEncoding);
        // PyObject_Str yields a str or fails, so this second call ends in append_string and goes
        // no deeper.
        value(text.ptr());
    }

private:
    // Holds a container on path_ for as long as it is being written. Comparison is by identity and
    // against ancestors only, so [b, b] is fine while a list inside itself is an error. The check
    // throws before the push, and a constructor that throws runs no destructor, so path_ stays
    // balanced.
    struct Mark {
        Writer &w;
        Mark(Writer &writer, PyObject *v) : w(writer) {
            for (PyObject *seen : w.path_)
                if (seen == v) rt::raise_text(PyExc_ValueError, "Circular reference detected");
            w.path_.push_back(v);
        }
        ~Mark() { w.path_.pop_back(); }
    };

    void open(char bracket) {
        out_ += bracket;
        if (indented_) {
            ++depth_;
            newline();
        }
    }
    void close(char bracket) {
        if (indented_) {
            // The depth drops before the line break so that the closing bracket lines up with the
            // line that opened it.
            --depth_;
            newline();
        }
        out_ += bracket;
    }
    // The indented layout has no space after the comma, because the line break follows it
    // directly; the other layout writes a comma and a space.
    void separator() {
        out_ += ',';
        if (indented_) newline();
        else out_ += ' ';
    }
    void newline() {
        out_ += '\n';
        out_.append(static_cast<size_t>(2 * depth_), ' ');
    }

    template <class Each>
    void elements(PyObject *v, Each &&each) {
        if (PyList_CheckExact(v)) {
            // The size is read again on each round and each item is held, because writing an item
            // may run Python code that changes the list. Subclasses take the iterator path below,
            // so their own __iter__ is respected.
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) each(nb::borrow(PyList_GET_ITEM(v, i)));
        } else if (PyTuple_CheckExact(v)) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(v); ++i) each(nb::borrow(PyTuple_GET_ITEM(v, i)));
        } else {
            nb::object it = nb::steal(PyObject_GetIter(v));
            if (!it.is_valid()) throw nb::python_error();
            while (PyObject *item = PyIter_Next(it.ptr())) each(nb::steal(item));
            if (PyErr_Occurred()) throw nb::python_error();
        }
    }

    void array(PyObject *v) {
        // Truth is asked of the object, so a subclass's own __len__ or __bool__ counts. An empty
        // container is written as [] without a line break, even when indented.
        int full = PyObject_IsTrue(v);
        if (full < 0) throw nb::python_error();
        if (!full) return void(out_ += "[]");
        rt::RecursionGuard guard(kEncoding);
        Mark mark(*this, v);
        open('[');
        bool first = true;
        elements(v, [&](nb::handle item) {
            if (!first) separator();
            first = false;
            value(item.ptr());
        });
        close(']');
    }

    // Keys that are not strings are written as quoted text: 1 becomes "1" and None becomes "null".
    // Bools come before ints for the same reason as in value(). Keys are not merged, so a dict
    // with both 1 and "1" yields two equal names.
    void key(PyObject *k) {
        if (PyUnicode_Check(k)) return append_string(out_, k);
        out_ += '"';
        if (PyFloat_Check(k)) append_float(out_, PyFloat_AS_DOUBLE(k));
        else if (k == Py_True) out_ += "true";
        else if (k == Py_False) out_ += "false";
        else if (k == Py_None) out_ += "null";
        else if (PyLong_Check(k)) append_int(out_, k);
        else {
            // The str() fallback covers values only; a key of another type, such as a tuple, is an
            // error.
            PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s", Py_TYPE(k)->tp_name);
            throw nb::python_error();
        }
        out_ += '"';
    }

    void member(bool &first, PyObject *k, PyObject *item) {
        if (!first) separator();
        first = false;
        key(k);
        out_ += ": ";
        value(item);
    }

    void object(PyObject *v) {
        int full = PyObject_IsTrue(v);
        if (full < 0) throw nb::python_error();
        if (!full) return void(out_ += "{}");
        rt::RecursionGuard guard(kEncoding);
        Mark mark(*this, v);
        open('{');
        bool first = true;
        // An exact dict is walked in place, while a subclass goes through its items() so that an
        // override takes effect.
        if (PyDict_CheckExact(v)) {
            Py_ssize_t pos = 0;
            PyObject *k, *item;
            while (PyDict_Next(v, &pos, &k, &item)) {
                nb::object hold_k = nb::borrow(k), hold_v = nb::borrow(item);  // default=str may run any code
                member(first, k, item);
            }
        } else {
            nb::object items = nb::steal(PyMapping_Items(v));
            if (!items.is_valid()) throw nb::python_error();
            elements(items.ptr(), [&](nb::handle pair) {
                nb::object k = nb::steal(PySequence_GetItem(pair.ptr(), 0));
                // The second item is fetched only if the first succeeded, so that no Python call
                // runs with an exception pending.
                nb::object item = k.is_valid() ? nb::steal(PySequence_GetItem(pair.ptr(), 1)) : nb::object();
                if (!item.is_valid()) throw nb::python_error();
                member(first, k.ptr(), item.ptr());
            });
        }
        close('}');
    }

    std::string &out_;
    bool indented_;
    int depth_ = 0;
    std::vector<PyObject *> path_;  // containers being written, for the cycle check
};

}  // namespace

// Appends to out without clearing it. If a value raises, the text written up to that point stays
// in out, so the caller must discard it.
void json_append(std::string &out, nb::handle v, Layout layout) {
    Writer(out, layout).value(v.ptr());
}

}  // namespace taloma::sink
