// Exact-kind argument checks. A subclass is refused like any other kind, and a bool is
// no integer. The TypeError names the argument, the kind expected and the kind received.
#pragma once

#include <nanobind/nanobind.h>

namespace taloma::rt {

namespace nb = nanobind;

enum class Kind { text, map, list, integer, floating, number, bytes, boolean };

// True when `v` is exactly of `kind` (a number is an int or a float, never a bool).
// Inline: it runs for every argument of every per-request call.
inline bool is_kind(nb::handle v, Kind kind) noexcept {
    PyObject *o = v.ptr();
    switch (kind) {
        case Kind::text: return PyUnicode_CheckExact(o);
        case Kind::map: return PyDict_CheckExact(o);
        case Kind::list: return PyList_CheckExact(o);
        case Kind::integer: return PyLong_CheckExact(o);
        case Kind::floating: return PyFloat_CheckExact(o);
        case Kind::number: return PyLong_CheckExact(o) || PyFloat_CheckExact(o);
        case Kind::bytes: return PyBytes_CheckExact(o);
        case Kind::boolean: return PyBool_Check(o);
    }
    return false;
}
const char *kind_name(Kind kind) noexcept;

[[noreturn]] void raise_kind_error(const char *arg, Kind kind, nb::handle got, bool none_ok = false);

inline void require(nb::handle v, Kind kind, const char *arg) {
    if (!is_kind(v, kind)) raise_kind_error(arg, kind, v);
}
// Returns false for None, which is allowed.
inline bool optional(nb::handle v, Kind kind, const char *arg) {
    if (v.is_none()) return false;
    if (!is_kind(v, kind)) raise_kind_error(arg, kind, v, true);
    return true;
}

inline void require_text(nb::handle v, const char *arg) { require(v, Kind::text, arg); }
inline void require_map(nb::handle v, const char *arg) { require(v, Kind::map, arg); }
inline void require_list(nb::handle v, const char *arg) { require(v, Kind::list, arg); }
inline void require_int(nb::handle v, const char *arg) { require(v, Kind::integer, arg); }
inline void require_float(nb::handle v, const char *arg) { require(v, Kind::floating, arg); }
inline void require_number(nb::handle v, const char *arg) { require(v, Kind::number, arg); }
inline void require_bytes(nb::handle v, const char *arg) { require(v, Kind::bytes, arg); }
inline void require_bool(nb::handle v, const char *arg) { require(v, Kind::boolean, arg); }
inline bool optional_text(nb::handle v, const char *arg) { return optional(v, Kind::text, arg); }
inline bool optional_map(nb::handle v, const char *arg) { return optional(v, Kind::map, arg); }
inline bool optional_list(nb::handle v, const char *arg) { return optional(v, Kind::list, arg); }
inline bool optional_int(nb::handle v, const char *arg) { return optional(v, Kind::integer, arg); }
inline bool optional_float(nb::handle v, const char *arg) { return optional(v, Kind::floating, arg); }
inline bool optional_number(nb::handle v, const char *arg) { return optional(v, Kind::number, arg); }
inline bool optional_bytes(nb::handle v, const char *arg) { return optional(v, Kind::bytes, arg); }

// Every real setting follows one rule. A number of any kind is taken as float() converts
// it (int, float, their numpy kinds, Decimal, Fraction: whatever has __float__ or
// __index__); text is never parsed. NaN and infinities are refused with ValueError
// "<arg> must be a finite number". A finite number past the float range (10**400) never
// raises OverflowError: it is refused like an infinity, except by wait_seconds, where it
// is a wait without bound.

// `v` as float(v) converts a number, a bool included (other kinds: TypeError "<arg> must
// be a number convertible to float, not <kind>"), refused when not finite.
nb::object finite_float(nb::handle v, const char *arg);
// The same refusal of NaN and infinities for a value already converted.
void require_finite(double v, const char *arg);

// A number argument converted as float() converts it; a value past the float range is
// an infinity of its sign. Text, bytes, None and other kinds are refused with the kind
// error, and so is a bool (numpy.bool_ too): a flag given where a length belongs.
nb::object float_of(nb::handle v, const char *arg);

// Which values at and below zero a setting may take.
enum class Floor { any, not_negative, positive };
// A wait, time-out, interval or other bounded real setting, as float_of converts it; NaN,
// infinities and values past the float range refused as require_finite refuses them,
// and by `floor` a value below zero (ValueError "<arg> must not be negative") or at or
// below it ("<arg> must be positive").
double finite_number(nb::handle v, const char *arg, Floor floor = Floor::any);

// finite_number for a setting that None leaves as it is: false for None (the kind error
// then says that None is taken too).
bool optional_finite_number(nb::handle v, const char *arg, double &out, Floor floor = Floor::any);

// A wait in seconds, checked as finite_number checks it, where a wait longer than the
// platform's timed waits hold (threading.TIMEOUT_MAX less a second of clock arithmetic,
// or any number past the float range) has no bound: the result is then +infinity. A
// negative one past the float range gives the floor's error, or -infinity when any
// value is taken.
double wait_seconds(nb::handle v, const char *arg, Floor floor = Floor::any);

// The longest wait a timed lock can take, in seconds (threading.TIMEOUT_MAX).
double timeout_max();

// Python truth value ("empty" values are false); raises what __bool__ raises.
bool truthy(nb::handle v);

}  // namespace taloma::rt
