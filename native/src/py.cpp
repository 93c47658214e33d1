/*
 * Collects the runtime's small helpers around the Python C API: text conversion, interned names, a
 * lock guard, unpacking, UTC times, identifiers, JSON and record state. A failed Python call
 * leaves them as nb::python_error, except in the lock guard's destructor. Times travel as
 * microseconds since the Unix epoch, and utc_fields splits them for both the datetime object and
 * the ISO text. Interned names and the json functions are looked up once and kept in statics.
 */
#include "taloma/rt/py.hpp"

#include <datetime.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <chrono>
#include <random>
#include <unordered_map>

#include "taloma/rt/args.hpp"
#include "taloma/rt/errors.hpp"

namespace taloma::rt {

namespace {
// Takes over the reference to s and drops it on each path. A null s means that the call producing
// it failed, which lets callers pass a C API result straight in.
std::string utf8(PyObject *s) {
    if (!s) throw nb::python_error();
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) {
        Py_DECREF(s);
        throw nb::python_error();
    }
    std::string out(p, static_cast<size_t>(n));
    Py_DECREF(s);
    return out;
}
}  // namespace

std::string str(nb::handle v) { return utf8(PyObject_Str(v.ptr())); }
std::string repr(nb::handle v) { return utf8(PyObject_Repr(v.ptr())); }
std::string type_name(nb::handle v) { return utf8(PyObject_GetAttrString((PyObject *) Py_TYPE(v.ptr()), "__name__")); }

nb::handle literal_str(const char *literal) {
    // The key is the address, not the text, so the argument must be a string that stays in place
    // unchanged; a reused buffer would get the name stored for its earlier content.
    static std::unordered_map<const char *, PyObject *> known;
    auto it = known.find(literal);
    if (it != known.end()) return it->second;
    PyObject *o = PyUnicode_InternFromString(literal);
    if (!o) throw nb::python_error();
    known.emplace(literal, o);
    return o;
}

HeldLock::HeldLock(nb::handle lock) : lock_(nb::borrow(lock)) {
    // If acquire fails, the constructor throws and the destructor does not run, so a lock that was
    // not obtained is not released.
    PyObject *r = PyObject_CallMethodNoArgs(lock_.ptr(), TALOMA_RT_NAME("acquire"));
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

HeldLock::~HeldLock() {
    PyObject *type, *value, *trace;
    // The guard may be destroyed while a Python error is set. It is put aside so that release runs
    // with a clear indicator, and restored afterwards.
    PyErr_Fetch(&type, &value, &trace);
    PyObject *r = PyObject_CallMethodNoArgs(lock_.ptr(), TALOMA_RT_NAME("release"));
    if (r) Py_DECREF(r);
    else PyErr_WriteUnraisable(lock_.ptr());
    PyErr_Restore(type, value, trace);
}

nb::handle cached_import(const char *name) {
    // Modules stay in sys.modules anyway; the extra reference just spares a lookup.
    PyObject *m = PyImport_ImportModule(name);
    if (!m) throw nb::python_error();
    return m;
}

// out must have room for n objects. When an iterator fails or runs short, the items already read
// stay in out.
void unpack(nb::handle value, nb::object *out, size_t n) {
    PyObject *v = value.ptr();
    // Subclasses may define their own iteration, so only exact tuples and lists are read directly.
    if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {  // the common case, no iterator
        size_t size = static_cast<size_t>(PySequence_Fast_GET_SIZE(v));
        if (size == n) {
            for (size_t i = 0; i < n; ++i) out[i] = nb::borrow(PySequence_Fast_GET_ITEM(v, i));
            return;
        }
        if (size < n) PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, size);
        else PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
        throw nb::python_error();
    }
    nb::object it = nb::steal(PyObject_GetIter(value.ptr()));
    if (!it.is_valid()) {
        // Only a TypeError is reworded; another error raised by __iter__ passes through as it is.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
    }
    for (size_t i = 0; i < n; ++i) {
        out[i] = nb::steal(PyIter_Next(it.ptr()));
        if (out[i].is_valid()) continue;
        if (PyErr_Occurred()) throw nb::python_error();
        // For n = 2 and an iterator with one item, the loop stops at i = 1 and reports "expected
        // 2, got 1".
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, i);
        throw nb::python_error();
    }
    // One item more is requested to tell an exact fit from a surplus. Null stands for both the end
    // and a failure, hence the error check before the result is used.
    nb::object extra = nb::steal(PyIter_Next(it.ptr()));
    if (PyErr_Occurred()) throw nb::python_error();
    if (extra.is_valid()) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
        throw nb::python_error();
    }
}

double unix_time() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

int64_t unix_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {
struct tm utc_fields(int64_t us, int &micro) {
    int64_t secs = us / 1000000, frac = us % 1000000;
    // Division truncates towards zero, so times before 1970 need a borrow: us = -1 gives secs 0
    // and frac -1, corrected to secs -1 and frac 999999, which is 23:59:59.999999 on the last day
    // of 1969.
    if (frac < 0) {
        frac += 1000000;
        secs -= 1;
    }
    micro = static_cast<int>(frac);
    time_t t = static_cast<time_t>(secs);
    struct tm fields;
    gmtime_r(&t, &fields);
    return fields;
}
}  // namespace

// Built through the C API: datetime.now(timezone.utc) costs several times more.
nb::object utc_datetime(int64_t us) {
    // PyDateTime_IMPORT fills this pointer; if it is still null afterwards, the import failed and
    // left a Python error.
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw nb::python_error();
    }
    int micro = 0;
    struct tm f = utc_fields(us, micro);
    PyObject *r = PyDateTimeAPI->DateTime_FromDateAndTime(f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour,
                                                          f.tm_min, f.tm_sec, micro, PyDateTime_TimeZone_UTC,
                                                          PyDateTimeAPI->DateTimeType);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

std::string utc_iso(int64_t us) {
    int micro = 0;
    struct tm f = utc_fields(us, micro);
    // isoformat(): the fraction only when it is not zero.
    char buf[40];
    // The longest text has 32 characters: 19 for date and time, 7 for the fraction and 6 for the
    // offset.
    char *p = buf;
    auto put = [&p](int v, int width) {
        // Digits are written from the right, which pads with zeros: put(7, 2) gives 07.
        for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
        p += width;
    };
    put(f.tm_year + 1900, 4), *p++ = '-', put(f.tm_mon + 1, 2), *p++ = '-', put(f.tm_mday, 2);
    *p++ = 'T', put(f.tm_hour, 2), *p++ = ':', put(f.tm_min, 2), *p++ = ':', put(f.tm_sec, 2);
    // The fraction has six digits whenever it appears, so 5000 microseconds become .005000.
    if (micro) *p++ = '.', put(micro, 6);
    for (const char *z = "+00:00"; *z; ++z) *p++ = *z;
    return std::string(buf, static_cast<size_t>(p - buf));
}

nb::object utc_now() { return utc_datetime(unix_us()); }

std::string utc_now_iso() { return utc_iso(unix_us()); }

std::string uuid4_hex() {
    // Each thread has its own generator, seeded once, so no locking is needed.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    std::array<unsigned char, 16> b;
    for (size_t i = 0; i < 16; i += 8) {
        uint64_t r = gen();
        for (size_t j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(r >> (8 * j));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static const char *hex = "0123456789abcdef";
    std::string out(32, '0');
    // The result has no hyphens. Byte 6 fills positions 12 and 13, so out[12] is 4, and byte 8
    // makes out[16] one of 8, 9, a or b.
    for (size_t i = 0; i < 16; ++i) {
        out[2 * i] = hex[b[i] >> 4];
        out[2 * i + 1] = hex[b[i] & 0xf];
    }
    return out;
}

nb::str json_dumps(nb::handle v) {
    static PyObject *dumps = cached_import("json").attr("dumps").inc_ref().ptr();
    PyObject *r = PyObject_CallOneArg(dumps, v.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

nb::object json_loads(nb::handle text) {
    static PyObject *loads = cached_import("json").attr("loads").inc_ref().ptr();
    PyObject *r = PyObject_CallOneArg(loads, text.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

std::pair<nb::object, nb::object> unpack2(nb::handle value) {
    nb::object out[2];
    unpack(value, out, 2);
    return {std::move(out[0]), std::move(out[1])};
}

// A null field is left out of the dict, and read_record_state turns the absent key back into null.
nb::dict record_state(PyObject *const *names, PyObject *const *fields, size_t n) {
    nb::dict state;
    for (size_t i = 0; i < n; ++i)
        if (fields[i] && PyDict_SetItem(state.ptr(), names[i], fields[i]) < 0) throw nb::python_error();
    return state;
}

void read_record_state(nb::handle state, PyObject *const *names, PyObject **out, size_t n) {
    require_map(state, "state");
    for (size_t i = 0; i < n; ++i) {
        // The references are borrowed from the dict, so the caller must take its own before state
        // can change or go away. Keys not in names are ignored.
        out[i] = PyDict_GetItemWithError(state.ptr(), names[i]);
        if (!out[i] && PyErr_Occurred()) throw nb::python_error();
    }
}

}  // namespace taloma::rt
