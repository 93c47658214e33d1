// Base64 and MD5 for frame bytes; Python-faithful where Python's own modules define
// the behaviour.
#include "taloma/rt/codec.hpp"

#include <string>

#include "taloma/rt/py.hpp"

namespace taloma::rt {

namespace {

// Maps a byte to its 6-bit value, or to 0xFF outside the alphabet. Valid values stay below 64, so
// the two top bits alone mark an invalid byte; "=" is invalid here and handled apart.
struct B64Table {
    unsigned char v[256];
    constexpr B64Table() : v() {
        for (int i = 0; i < 256; ++i) v[i] = 0xFF;
        const char *a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(a[i])] = static_cast<unsigned char>(i);
    }
};
constexpr B64Table kTable;

[[noreturn]] void raise_binascii(const std::string &msg) {
    // The added reference is kept for good, so no destructor touches Python at exit.
    static nb::handle err = cached_import("binascii").attr("Error").inc_ref();
    PyErr_SetString(err.ptr(), msg.c_str());
    throw nb::python_error();
}

// Same state machine as CPython's a2b_base64 in non-strict mode, with a fast path over
// runs of four alphabet characters.
nb::bytes decode_span(const unsigned char *p, size_t n) {
    // Room for the longest result, cut to size at the end: n = 7 reserves 6 bytes, and seven data
    // characters fill 5. Skipped characters and padding only make the result shorter.
    PyObject *out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n / 4 * 3 + 3));
    if (!out) throw nb::python_error();
    nb::object guard = nb::steal(out);
    unsigned char *start = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(out));
    unsigned char *o = start;
    const unsigned char *t = kTable.v;
    int quad = 0, pads = 0;
    unsigned left = 0;
    size_t i = 0;
    while (i < n) {
        if (quad == 0) {
            bool any = false;
            while (i + 4 <= n) {
                unsigned a = t[p[i]], b = t[p[i + 1]], c = t[p[i + 2]], d = t[p[i + 3]];
                // One test for four lookups: an invalid byte among them sets a top bit, and the
                // slow path below takes over from the same position, one character at a time.
                if ((a | b | c | d) & 0xC0) break;
                o[0] = static_cast<unsigned char>(a << 2 | b >> 4);
                o[1] = static_cast<unsigned char>((b & 0xF) << 4 | c >> 2);
                o[2] = static_cast<unsigned char>((c & 0x3) << 6 | d);
                o += 3;
                i += 4;
                any = true;
            }
            if (any) pads = 0;
            if (i >= n) break;
        }
        unsigned char ch = p[i++];
        if (ch == '=') {
            // Padding counts only after two data characters, and ends the input once the group is
            // full. "QUI=" holds 16, 20, 8: the first two give 65, the third 66, then 3 + 1
            // reaches 4 and the result is "AB". Whatever follows is ignored.
            if (quad >= 2 && quad + ++pads >= 4) goto done;
            continue;
        }
        unsigned v = t[ch];
        // Characters outside the alphabet, line breaks among them, are skipped.
        if (v >= 64) continue;
        pads = 0;
        switch (quad) {
            case 0: quad = 1; left = v; break;
            case 1: quad = 2; *o++ = static_cast<unsigned char>(left << 2 | v >> 4); left = v & 0xF; break;
            case 2: quad = 3; *o++ = static_cast<unsigned char>(left << 4 | v >> 2); left = v & 0x3; break;
            default: quad = 0; *o++ = static_cast<unsigned char>(left << 6 | v); left = 0; break;
        }
    }
    // Input ran out inside a group. With one character over, the bytes written are whole groups of
    // three, so "QUJDR" has 3 bytes out and reports 3 / 3 * 4 + 1 = 5 characters.
    if (quad != 0) {
        if (quad == 1)
            raise_binascii("Invalid base64-encoded string: number of data characters (" +
                           std::to_string((o - start) / 3 * 4 + 1) + ") cannot be 1 more than a multiple of 4");
        raise_binascii("Incorrect padding");
    }
done:
    // The resize may move or free the object, so the guard must let go of its old pointer on both
    // outcomes, or it would drop a reference it no longer owns.
    if (_PyBytes_Resize(&out, o - start) < 0) {
        guard.release();  // _PyBytes_Resize freed it
        throw nb::python_error();
    }
    guard.release();
    return nb::steal<nb::bytes>(out);
}

}  // namespace

nb::bytes b64decode(nb::handle data) {
    PyObject *d = data.ptr();
    // An ASCII str stores one byte per character, so its buffer is decoded in place without
    // encoding it first.
    if (PyUnicode_Check(d)) {
        if (!PyUnicode_IS_ASCII(d)) throw nb::value_error("string argument should contain only ASCII characters");
        return decode_span(PyUnicode_1BYTE_DATA(d), static_cast<size_t>(PyUnicode_GET_LENGTH(d)));
    }
    if (PyBytes_Check(d))
        return decode_span(reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(d)),
                           static_cast<size_t>(PyBytes_GET_SIZE(d)));
    if (PyObject_CheckBuffer(d)) {
        // Any bytes-like object, contiguous or not, as memoryview(data).tobytes().
        nb::object flat = nb::steal(PyMemoryView_FromObject(d));
        if (!flat.is_valid()) throw nb::python_error();
        nb::object raw = flat.attr("tobytes")();
        return decode_span(reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(raw.ptr())),
                           static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
    }
    std::string msg = "argument should be a bytes-like object or ASCII string, not '" + rt::type_name(data) + "'";
    throw nb::type_error(msg.c_str());
}


namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

nb::str encode_span(const unsigned char *p, size_t n) {
    // Each started group of three bytes takes four characters: 4 bytes give 8, and empty input
    // gives 0.
    size_t len = (n + 2) / 3 * 4;
    // A maximum of 127 makes a compact ASCII string, so the loop can write its data as plain
    // bytes.
    PyObject *out = PyUnicode_New(static_cast<Py_ssize_t>(len), 127);
    if (!out) throw nb::python_error();
    auto *o = static_cast<unsigned char *>(PyUnicode_DATA(out));
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        unsigned v = unsigned(p[i]) << 16 | unsigned(p[i + 1]) << 8 | p[i + 2];
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = kAlphabet[(v >> 6) & 63];
        o[3] = kAlphabet[v & 63];
        o += 4;
    }
    // One or two bytes are left. The single byte 65 gives 16 and 16, then two pads: "QQ==".
    if (i < n) {
        unsigned v = unsigned(p[i]) << 16 | (i + 1 < n ? unsigned(p[i + 1]) << 8 : 0u);
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        o[3] = '=';
    }
    return nb::steal<nb::str>(out);
}
}  // namespace

nb::str b64encode(nb::handle data) {
    PyObject *d = data.ptr();
    if (PyBytes_Check(d))
        return encode_span(reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(d)),
                           static_cast<size_t>(PyBytes_GET_SIZE(d)));
    Py_buffer view;
    if (PyObject_GetBuffer(d, &view, PyBUF_C_CONTIGUOUS) != 0) {
        // A wrong type or a non-contiguous buffer becomes one TypeError; other errors, such as a
        // failed allocation, pass unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_BufferError))
            throw nb::python_error();
        PyErr_Clear();
        std::string msg = "a bytes-like object is required, not '" + rt::type_name(data) + "'";
        throw nb::type_error(msg.c_str());
    }
    // Releases the buffer after encoding, also when encode_span throws.
    struct Release {
        Py_buffer *v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    return encode_span(static_cast<const unsigned char *>(view.buf), static_cast<size_t>(view.len));
}

nb::str md5_hex(nb::handle data) {
    static PyObject *md5 = cached_import("hashlib").attr("md5").inc_ref().ptr();
    static PyObject *kw = [] {
        PyObject *t = PyTuple_New(1);
        PyTuple_SET_ITEM(t, 0, PyUnicode_InternFromString("usedforsecurity"));
        return t;
    }();
    // One positional argument, then the value for the keyword named in kw: md5(data,
    // usedforsecurity=False). This declares a non-security use, which restricted OpenSSL builds
    // may require before they offer MD5.
    PyObject *args[] = {data.ptr(), Py_False};
    PyObject *h = PyObject_Vectorcall(md5, args, 1, kw);
    if (!h) throw nb::python_error();
    nb::object hash = nb::steal(h);
    return nb::borrow<nb::str>(hash.attr("hexdigest")());
}

}  // namespace taloma::rt
