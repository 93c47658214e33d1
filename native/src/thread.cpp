/*
 * Runs C++ functions on Python `threading.Thread` objects and gets them stopped before the
 * interpreter ends. A function is wrapped in a capsule, which a Python callable carries as its
 * self argument, and that callable becomes the thread's target or one round of a loop driven by
 * Python's C iterators. Threads registered for exit share one process-wide list, which an atexit
 * callback first signals and then joins. `wait_without_gil` stands apart: it gives up the GIL
 * around a native wait and takes it back, or parks the thread if the interpreter is shutting down.
 */
#include "taloma/rt/thread.hpp"

#include <cxxabi.h>

#include <chrono>
#include <thread>

#include "pyerr.hpp"
#include "taloma/rt/errors.hpp"
#include "taloma/rt/py.hpp"

namespace taloma::rt {

namespace {

// The capsule keeps this pointer without copying the text, so it has to outlive every capsule;
// `PyCapsule_GetPointer` fails when the names differ.
constexpr const char *kCapsule = "taloma.rt.thread_callable";

using Callable = std::function<nb::object()>;

// A plain C function, not a nanobind one: nanobind's dispatcher catches everything,
// and a forced unwind that it swallowed would abort the process.
PyObject *call_callable(PyObject *capsule, PyObject *) {
    auto *fn = static_cast<Callable *>(PyCapsule_GetPointer(capsule, kCapsule));
    if (!fn) return nullptr;
    try {
        // The interpreter expects a new reference from a C function, hence `release()`.
        return (*fn)().release().ptr();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        // A C++ exception must not cross the interpreter's C frames, so it becomes the Python
        // error that a null return announces.
        set_python_error_from_current_exception();
        return nullptr;
    }
}

// Function objects keep a pointer to this definition, so it needs static storage.
PyMethodDef callable_def = {"taloma_thread_callable", (PyCFunction) call_callable, METH_NOARGS, nullptr};

void delete_callable(PyObject *capsule) { delete static_cast<Callable *>(PyCapsule_GetPointer(capsule, kCapsule)); }

nb::object make_callable(Callable fn) {
    auto *held = new Callable(std::move(fn));
    PyObject *capsule = PyCapsule_New(held, kCapsule, delete_callable);
    // Until the capsule exists nothing else owns `held`; afterwards its destructor does the
    // delete.
    if (!capsule) {
        delete held;
        throw nb::python_error();
    }
    nb::object owner = nb::steal(capsule);
    // The function object takes its own reference to the capsule, so the callable lives as long as
    // the function.
    PyObject *f = PyCFunction_NewEx(&callable_def, owner.ptr(), nullptr);
    if (!f) throw nb::python_error();
    return nb::steal(f);
}

nb::object new_thread(const std::string &name, bool daemon, nb::handle target) {
    static nb::handle threading = cached_import("threading");
    // With None, `threading` picks a name itself.
    nb::object py_name = name.empty() ? nb::none() : nb::object(nb::str(name.c_str(), name.size()));
    nb::object thread = threading.attr("Thread")(nb::arg("target") = target, nb::arg("name") = py_name,
                                                 nb::arg("daemon") = daemon);
    thread.attr("start")();
    return thread;
}

bool alive(nb::handle thread) { return nb::cast<bool>(thread.attr("is_alive")()); }

// Entries (thread, stop, join seconds) of threads to stop at exit; kept for good.
PyObject *exit_entries = nullptr;

void stop_registered() {
    nb::list entries = nb::steal<nb::list>(PySequence_List(exit_entries));
    // Emptied before any stop runs, so the passes below work on a fixed snapshot.
    if (PyList_SetSlice(exit_entries, 0, PY_SSIZE_T_MAX, nullptr) < 0) throw nb::python_error();
    for (nb::handle e : entries) {
        try {
            if (alive(e[0])) e[1]();
        } catch (nb::python_error &err) {
            err.discard_as_unraisable(e[0]);
        }
    }
    // Joined in a second pass, after all stops were signalled, so the threads wind down side by
    // side: three that need 2 s each take about 2 s together, not 6.
    for (nb::handle e : entries) {
        try {
            if (alive(e[0])) e[0].attr("join")(e[2]);  // threading waits with the GIL released
        } catch (nb::python_error &err) {
            err.discard_as_unraisable(e[0]);
        }
    }
}

[[noreturn]] void park() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void take_gil_back(PyThreadState *state) {
    // Taking the GIL during finalisation ends this thread by a forced unwind, which
    // would run its callers' destructors without the GIL: it stays here instead, without
    // the GIL, until the process ends. Also when finalisation starts while it waits.
    if (detail::interpreter_finalizing()) park();
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind &) {
        park();
    }
}

}  // namespace

nb::object thread_target(std::function<void()> body) {
    return make_callable([body = std::move(body)] {
        body();
        return nb::none();
    });
}

PyThread PyThread::start(const std::string &name, bool daemon, std::function<void()> body) {
    PyThread t;
    t.thread_ = new_thread(name, daemon, thread_target(std::move(body)));
    return t;
}

PyThread PyThread::adopt(nb::object thread) {
    PyThread t;
    t.thread_ = std::move(thread);
    return t;
}

PyThread PyThread::start_loop(const std::string &name, bool daemon, nb::handle owner, nb::handle stop_event,
                              double exit_join_s, Step step) {
    static nb::handle builtins = cached_import("builtins"), functools = cached_import("functools"),
                      collections = cached_import("collections");
    // Held weakly, so the running loop does not keep its owner alive.
    nb::object owner_ref = nb::weakref(owner);
    nb::object next = make_callable([owner_ref, step = std::move(step)]() -> nb::object {
        nb::object self = owner_ref();
        if (self.is_none()) return nb::none();
        std::optional<double> pause = step(self);
        // None is the sentinel that ends `iter`. Setting the stop event merely cuts a pause short,
        // so the loop goes on until the step returns no pause or the owner is gone; a pause of 0.0
        // continues it.
        return pause ? nb::object(nb::float_(*pause)) : nb::none();
    });
    // deque(map(stop_event.wait, iter(next, None)), 0): C drives the loop and the pauses.
    nb::object pauses = builtins.attr("map")(stop_event.attr("wait"), builtins.attr("iter")(next, nb::none()));
    PyThread t;
    // A deque of length 0 consumes the iterator and stores nothing.
    t.thread_ = new_thread(name, daemon, functools.attr("partial")(collections.attr("deque"), pauses, 0));
    t.stop_at_exit(stop_event.attr("set"), exit_join_s);
    return t;
}

void PyThread::stop_at_exit(nb::handle stop, double join_s) const {
    if (!exit_entries) {
        exit_entries = PyList_New(0);
        if (!exit_entries) throw nb::python_error();
        cached_import("atexit").attr("register")(make_callable([] {
            stop_registered();
            return nb::none();
        }));
    }
    nb::list kept;  // ended threads leave the list
    for (nb::handle e : nb::borrow<nb::list>(exit_entries))
        if (alive(e[0])) kept.append(e);
    // `stop_registered` reads these by position.
    kept.append(nb::make_tuple(thread_, stop, join_s));
    if (PyList_SetSlice(exit_entries, 0, PY_SSIZE_T_MAX, kept.ptr()) < 0) throw nb::python_error();
}

void PyThread::stop_at_exit(nb::handle owner, const char *method, double join_s) const {
    // The exit list outlives most owners, so it holds a weak reference; once the owner is gone the
    // stop does nothing, but a live thread is still joined.
    nb::object ref = nb::weakref(owner);
    stop_at_exit(make_callable([ref, name = std::string(method)] {
                     nb::object self = ref();
                     if (!self.is_none()) self.attr(name.c_str())();
                     return nb::none();
                 }),
                 join_s);
}

bool PyThread::join(double timeout_s) const {
    if (!thread_.is_valid()) return true;
    thread_.attr("join")(timeout_s);  // threading releases the GIL while it waits
    // `join` returns normally on a time-out, so false here means the thread is still running.
    return !is_alive();
}

bool PyThread::is_alive() const { return thread_.is_valid() && alive(thread_); }

void wait_without_gil(const std::function<void()> &wait) {
    PyThreadState *state = PyEval_SaveThread();
    try {
        wait();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        // The exception travels on into code that may touch Python, so the GIL comes back first.
        take_gil_back(state);
        throw;
    }
    take_gil_back(state);
}

}  // namespace taloma::rt
