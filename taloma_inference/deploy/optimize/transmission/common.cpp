#include "common.hpp"

#include <cstring>
#include <string>

namespace taloma::transmission {

const rt::Logger &logger() {
    static const rt::Logger lg("taloma_inference.deploy.optimize.transmission");
    return lg;
}

nb::handle text(const char *s) { return rt::literal_str(s); }

nb::object get(nb::handle mapping, nb::handle key, nb::handle dflt) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(dflt);
    }
    return mapping.attr("get")(key, dflt);
}

nb::handle lookup_default() {
    static PyObject *d = PyDict_New();
    return d;
}

bool contains(nb::handle mapping, nb::handle key) {
    int r = PySequence_Contains(mapping.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool is_word(nb::handle value, const char *word) {
    if (!PyUnicode_Check(value.ptr())) return false;
    return PyUnicode_CompareWithASCIIString(value.ptr(), word) == 0;
}

namespace {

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
    static nb::handle err = rt::cached_import("binascii").attr("Error").inc_ref();
    PyErr_SetString(err.ptr(), msg.c_str());
    throw nb::python_error();
}

// Same state machine as CPython's a2b_base64 in non-strict mode, with a fast path over
// runs of four alphabet characters.
nb::bytes decode_span(const unsigned char *p, size_t n) {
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
            if (quad >= 2 && quad + ++pads >= 4) goto done;
            continue;
        }
        unsigned v = t[ch];
        if (v >= 64) continue;
        pads = 0;
        switch (quad) {
            case 0: quad = 1; left = v; break;
            case 1: quad = 2; *o++ = static_cast<unsigned char>(left << 2 | v >> 4); left = v & 0xF; break;
            case 2: quad = 3; *o++ = static_cast<unsigned char>(left << 4 | v >> 2); left = v & 0x3; break;
            default: quad = 0; *o++ = static_cast<unsigned char>(left << 6 | v); left = 0; break;
        }
    }
    if (quad != 0) {
        if (quad == 1)
            raise_binascii("Invalid base64-encoded string: number of data characters (" +
                           std::to_string((o - start) / 3 * 4 + 1) + ") cannot be 1 more than a multiple of 4");
        raise_binascii("Incorrect padding");
    }
done:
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
struct Cv {
    nb::handle frombuffer, uint8, imdecode, imencode, color, jpeg_quality, jpg, md5;
    Cv() {
        nb::handle np = rt::cached_import("numpy");
        nb::handle cv2 = rt::cached_import("cv2");
        frombuffer = np.attr("frombuffer").inc_ref();
        uint8 = np.attr("uint8").inc_ref();
        imdecode = cv2.attr("imdecode").inc_ref();
        imencode = cv2.attr("imencode").inc_ref();
        color = cv2.attr("IMREAD_COLOR").inc_ref();
        jpeg_quality = cv2.attr("IMWRITE_JPEG_QUALITY").inc_ref();
        jpg = nb::str(".jpg").inc_ref();
        md5 = rt::cached_import("hashlib").attr("md5").inc_ref();
    }
};
const Cv &cv() {
    static const Cv c;
    return c;
}
}  // namespace

nb::object decode_image(nb::handle data) {
    const Cv &c = cv();
    nb::object buf = c.frombuffer(data, nb::arg("dtype") = c.uint8);
    return c.imdecode(buf, c.color);
}

nb::object imencode_jpg(nb::handle image, nb::handle quality) {
    const Cv &c = cv();
    if (quality.is_none()) return c.imencode(c.jpg, image);
    nb::list params;
    params.append(c.jpeg_quality);
    params.append(quality);
    return c.imencode(c.jpg, image, params);
}

nb::bytes encoded_bytes(nb::handle result, const char *what) {
    nb::object ok = result[0];
    nb::object buf = result[1];
    if (!rt::truthy(ok)) throw nb::value_error((std::string("Failed to encode ") + what + " as JPEG").c_str());
    nb::object raw = buf.attr("tobytes")();
    if (!PyBytes_Check(raw.ptr()) || PyBytes_GET_SIZE(raw.ptr()) == 0)
        throw nb::value_error((std::string("Failed to encode ") + what + " as JPEG").c_str());
    return nb::borrow<nb::bytes>(raw);
}

nb::str md5_hex(nb::handle data) {
    nb::object h = cv().md5(data, nb::arg("usedforsecurity") = false);
    return nb::borrow<nb::str>(h.attr("hexdigest")());
}

}  // namespace taloma::transmission
