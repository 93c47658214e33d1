// C++ work on a Python `threading.Thread`, so it shows in threading.enumerate() with
// its name and follows the interpreter's daemon rules.
//
// Exit safety. CPython 3.11/3.12 end a thread that still runs when the interpreter
// finalises where it next takes the GIL, by a forced unwind (pthread_exit) that aborts
// the process when it meets a noexcept frame or a catch(...) that swallows it, and that
// runs destructors without the GIL. So: the target is a plain C function that lets the
// unwind pass; long pauses run outside any C++ frame (`start_loop`); C++ waits go through
// `wait_without_gil`; and threads registered with `stop_at_exit` are stopped and joined
// by an `atexit` hook, before finalisation starts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <nanobind/nanobind.h>

namespace taloma::rt {

namespace nb = nanobind;

class PyThread {
public:
    PyThread() = default;
    // The body runs holding the GIL; wait through `wait_without_gil`. An empty name
    // leaves the naming to `threading` ("Thread-N"). An error leaving the body goes to
    // threading.excepthook.
    static PyThread start(const std::string &name, bool daemon, std::function<void()> body);

    // A loop that holds `owner` weakly: `step(owner)` runs with a strong reference and
    // answers the pause before the next step (seconds) or nothing to end the loop. The
    // pauses are `stop_event.wait(pause)` called from C, so a host that ends meanwhile
    // never meets a C++ frame here; an owner that is freed ends the loop at its next
    // step. Stopped at exit: `stop_event` set, then joined up to `exit_join_s`.
    using Step = std::function<std::optional<double>(nb::handle owner)>;
    static PyThread start_loop(const std::string &name, bool daemon, nb::handle owner, nb::handle stop_event,
                               double exit_join_s, Step step);

    // A thread made elsewhere (already started), to register it with stop_at_exit.
    static PyThread adopt(nb::object thread);

    // At interpreter exit (atexit, before finalisation), while this thread still runs:
    // `stop()` is called, then the thread is joined up to `join_s` seconds.
    void stop_at_exit(nb::handle stop, double join_s) const;
    // The same with `owner.<method>()`, the owner held weakly.
    void stop_at_exit(nb::handle owner, const char *method, double join_s) const;

    // Waits up to `timeout_s` seconds (GIL released); true when the thread has ended.
    bool join(double timeout_s) const;
    bool is_alive() const;
    bool started() const { return thread_.is_valid(); }
    nb::handle py() const { return thread_; }

private:
    nb::object thread_;
};

// A `threading.Thread` target running `body` that lets the forced unwind at exit pass
// (a plain C function; errors go to threading.excepthook). For threads a module makes
// and starts itself; `PyThread::start` uses the same.
nb::object thread_target(std::function<void()> body);

// Runs `wait` (plain C++, no Python) with the GIL released. Once the interpreter
// finalises, this thread parks for good there, without the GIL, instead of ending by an
// unwind through its callers (the process is ending).
void wait_without_gil(const std::function<void()> &wait);

}  // namespace taloma::rt
