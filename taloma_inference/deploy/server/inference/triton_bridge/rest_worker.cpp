// The REST client's own thread: every call of one HTTP-flavour client runs on it.
#include "bridge.hpp"

#include <cxxabi.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <vector>

namespace taloma::triton {

namespace {

constexpr double kExitJoinSeconds = 10.0;

}  // namespace

std::shared_ptr<RestWorker> RestWorker::start() {
    auto worker = std::make_shared<RestWorker>();
    rt::PyThread thread = rt::PyThread::start("TritonRestClient", true, [worker] { worker->run(); });
    // At exit the calls in flight end first, so no caller waits past the interpreter.
    std::weak_ptr<RestWorker> weak = worker;
    thread.stop_at_exit(nb::cpp_function([weak] {
                            if (auto w = weak.lock()) {
                                w->stop();
                                w->wait_for_callers(kExitJoinSeconds);
                            }
                        }),
                        kExitJoinSeconds);
    return worker;
}

void RestWorker::submit(std::function<void()> job) {
    bool refused;
    {
        std::lock_guard<std::mutex> lock(mu_);
        refused = stopping_;
        if (!refused) jobs_.push_back(std::move(job));
    }
    // A host's exit handler that runs after the exit stopped this thread: nobody would
    // ever run the job, and its caller would wait for good.
    if (refused)
        rt::raise_text(PyExc_RuntimeError, "The Triton REST client's thread has stopped (the interpreter is "
                                           "exiting); the call was not made");
    cv_.notify_all();  // the worker and an exit waiting for the callers share it
}

// Also from a client freed while the interpreter finalises: the worker, woken then,
// stays without the GIL (rt::wait_without_gil) instead of ending in a C++ frame.
void RestWorker::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();  // the worker and an exit waiting for the callers share it
}

void RestWorker::run() {
    try {
        serve();
    } catch (abi::__forced_unwind &) {
        throw;  // the interpreter is gone: nothing of Python may run
    } catch (...) {
        refuse_more();
        release();
        throw;
    }
    refuse_more();
    release();
}

void RestWorker::refuse_more() {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
}

void RestWorker::serve() {
    for (;;) {
        std::function<void()> job;
        rt::wait_without_gil([&] {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        });
        if (!job) break;
        job();
    }
}

namespace {

// The HTTP flavour's event library keeps one hub and loop per thread (an epoll and an
// eventfd descriptor) and frees neither when the thread ends; only their own thread
// may destroy them.
void destroy_event_hub() {
    PyObject *mod = PyImport_GetModule(nb::str("gevent._hub_local").ptr());
    if (!mod) {
        if (PyErr_Occurred()) throw nb::python_error();
        return;  // never loaded: no hub anywhere
    }
    nb::object hub = nb::steal(mod).attr("get_hub_if_exists")();
    if (!hub.is_none()) hub.attr("destroy")(nb::arg("destroy_loop") = true);
}

// Holds `count` descriptors, or raises OSError naming what they were for when none are
// left.
class Descriptors {
public:
    explicit Descriptors(int count) {
        for (int i = 0; i < count; ++i) {
            int fd = eventfd(0, EFD_CLOEXEC);
            if (fd < 0) {
                int err = errno;
                if (err != EMFILE && err != ENFILE) break;  // eventfd unsupported: left unchecked
                close_all();  // a constructor that throws runs no destructor
                nb::object exc = nb::handle(PyExc_OSError)(
                    err, "No free file descriptors for the Triton REST client's event loop");
                rt::raise_exception(exc);
            }
            fds_.push_back(fd);
        }
    }
    ~Descriptors() { close_all(); }
    Descriptors(const Descriptors &) = delete;
    Descriptors &operator=(const Descriptors &) = delete;

private:
    void close_all() {
        for (int fd : fds_) close(fd);
        fds_.clear();
    }
    std::vector<int> fds_;
};

}  // namespace

void RestWorker::open_event_hub() {
    PyObject *mod = PyImport_GetModule(nb::str("gevent._hub_local").ptr());
    if (!mod) {
        if (PyErr_Occurred()) throw nb::python_error();
        return;  // the HTTP library runs without the event library
    }
    nb::object hub_local = nb::steal(mod);
    if (!hub_local.attr("get_hub_if_exists")().is_none()) return;
    // The loop cannot fail cleanly when descriptors run out: it aborts the process or
    // logs without end. So the two it takes (epoll, eventfd) are taken first and given
    // back right before it is made, the GIL held throughout.
    {
        Descriptors reserved(2);
    }
    rt::cached_import("gevent").attr("get_hub")();
}

// Ordinary failures are dropped (the thread is ending anyway); each step runs even if
// the one before raised something else, which is re-raised afterwards.
void RestWorker::release() {
    std::exception_ptr pending;
    auto step = [&](auto &&body) {
        try {
            body();
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e) && !pending) pending = std::current_exception();
        }
    };
    // The connections go first, while the loop their sockets wait on still exists.
    step([&] {
        nb::object c = std::move(client);
        if (c.is_valid()) c.attr("close")();
    });
    step(destroy_event_hub);
    if (pending) std::rethrow_exception(pending);
}

void RestWorker::wait_for_callers(double seconds) {
    rt::wait_without_gil([&] {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return callers_ == 0; });
    });
}

nb::object RestWorker::call(std::function<nb::object()> job) {
    struct Slot {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        nb::object value, error;
    };
    auto slot = std::make_shared<Slot>();
    submit([slot, job] {
        nb::object value, error;
        try {
            value = job();
        } catch (abi::__forced_unwind &) {
            throw;  // the thread is ending with the interpreter
        } catch (...) {
            error = rt::current_exception_object();
        }
        {
            std::lock_guard<std::mutex> lock(slot->mu);
            slot->value = std::move(value);
            slot->error = std::move(error);
            slot->done = true;
        }
        slot->cv.notify_one();
    });
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++callers_;
    }
    rt::wait_without_gil([&] {
        std::unique_lock<std::mutex> lock(slot->mu);
        slot->cv.wait(lock, [&] { return slot->done; });
    });
    {
        std::lock_guard<std::mutex> lock(mu_);
        --callers_;
    }
    cv_.notify_all();  // an exit waiting for the callers
    if (slot->error.is_valid()) {
        rt::raise_exception(slot->error);
    }
    return std::move(slot->value);
}

}  // namespace taloma::triton
