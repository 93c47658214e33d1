// Python-faithful text helpers: where the system needs exact text, Python makes it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <nanobind/nanobind.h>

namespace taloma::rt {

namespace nb = nanobind;

std::string str(nb::handle v);   // str(v)
std::string repr(nb::handle v);  // repr(v)
std::string type_name(nb::handle v);  // type(v).__name__

double unix_time();                // time.time()
nb::object utc_now();              // datetime.now(timezone.utc)
std::string utc_now_iso();         // its isoformat()
int64_t unix_us();                 // microseconds since the epoch, for the two below
nb::object utc_datetime(int64_t us);   // that instant as an aware UTC datetime
std::string utc_iso(int64_t us);       // its isoformat()
std::string uuid4_hex();           // uuid.uuid4().hex

nb::str json_dumps(nb::handle v);      // json.dumps(v)
nb::object json_loads(nb::handle text);  // json.loads(text)

// The interned Python text of a string literal, made once per literal (keyed by its
// address) and kept for good; borrowed. Call with string literals only, under the GIL.
nb::handle literal_str(const char *literal);

// literal_str's text, made once per call site (no look-up at all): for per-message paths.
#define TALOMA_RT_NAME(text)                                                  \
    ([]() -> PyObject * {                                                     \
        static PyObject *interned = PyUnicode_InternFromString(text);         \
        return interned;                                                      \
    }())

// The module, with a reference kept for good: meant for function-level statics.
nb::handle cached_import(const char *name);

// Holds a Python lock (anything with acquire() and release()) for a scope. A contended
// acquire waits as the lock's own acquire does (threading's release the GIL). The
// release keeps a Python error that is on its way out and reports its own failure as
// unraisable. `adopt` takes a lock the caller already acquired (an awaited acquire).
class HeldLock {
public:
    struct Adopt {};
    static constexpr Adopt adopt{};
    explicit HeldLock(nb::handle lock);
    HeldLock(nb::handle lock, Adopt) : lock_(nb::borrow(lock)) {}
    ~HeldLock();
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;

private:
    nb::object lock_;
};

// `out[0], ..., out[n-1] = value`, with the errors Python's unpacking raises.
void unpack(nb::handle value, nb::object *out, size_t n);
// `a, b = value`: unpack with two targets.
std::pair<nb::object, nb::object> unpack2(nb::handle value);

// Copy and pickle state of a plain record (its `__getstate__`): the fields by name, as
// a dataclass's __dict__ would be; a null field (deleted) is left out. `names` are
// Python texts.
nb::dict record_state(PyObject *const *names, PyObject *const *fields, size_t n);
// Its `__setstate__` side: each named field's value in `state` (borrowed), or null
// where the state has none. A state that is no dict is a TypeError naming "state".
void read_record_state(nb::handle state, PyObject *const *names, PyObject **out, size_t n);

}  // namespace taloma::rt
