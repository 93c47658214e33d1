// C++ work on a Python `threading.Thread`, so it shows in threading.enumerate() with
// its name and follows the interpreter's daemon rules.
#pragma once

#include <functional>
#include <string>
#include <nanobind/nanobind.h>

namespace taloma::rt {

namespace nb = nanobind;

class PyThread {
public:
    PyThread() = default;
    // The body runs holding the GIL; release it around blocking waits. An empty name
    // leaves the naming to `threading` ("Thread-N").
    static PyThread start(const std::string &name, bool daemon, std::function<void()> body);

    // Waits up to `timeout_s` seconds (GIL released); true when the thread has ended.
    bool join(double timeout_s) const;
    bool is_alive() const;
    bool started() const { return thread_.is_valid(); }
    nb::handle py() const { return thread_; }

private:
    nb::object thread_;
};

}  // namespace taloma::rt
