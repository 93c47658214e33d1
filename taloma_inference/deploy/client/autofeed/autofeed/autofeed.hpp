// Auto streaming: one client streaming engine per streaming gateway, each started and
// watched by a worker thread of its own. The object keeps its state in its own
// attributes; everything else it uses is bound when the module loads.
#pragma once

#include <string>

#include <nanobind/nanobind.h>

#include "taloma/rt.hpp"

namespace taloma::autofeed {

namespace nb = nanobind;
namespace rt = taloma::rt;

struct AutoStreaming {};

// A name bound at load, read from the module at each use so a host replacing it is heard.
nb::object bound(const char *name);

inline std::string text(nb::handle v) { return rt::str(v); }
inline nb::str py_text(const std::string &s) { return nb::str(s.data(), s.size()); }

using Held = rt::HeldLock;

// AutoStreamingUtils.<operation>(args...), on the class itself.
template <class... Args>
nb::object utils_call(const char *operation, const Args &...args) {
    return bound("AutoStreamingUtils").attr(operation)(args...);
}

// A gateway's failure: the line at error, then, under the statistics lock, the error
// counted and the gateway's failed_streams entry.
void report_failure(nb::handle stats, nb::handle stats_lock, nb::handle gateway_id, const std::string &message,
                    nb::handle failure);

// Ordinary failures (Exceptions) are reported by `on_error` with their text; others go on.
template <class Body, class OnError>
void guarded(Body &&body, OnError &&on_error) {
    try {
        body();
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        on_error(nb::borrow(e.value()));
    }
}

void bind_construction(nb::class_<AutoStreaming> &cls);
void bind_setup(nb::class_<AutoStreaming> &cls);
void bind_run(nb::module_ &m, nb::class_<AutoStreaming> &cls);
void bind_runtime(nb::class_<AutoStreaming> &cls);

}  // namespace taloma::autofeed
