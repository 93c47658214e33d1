// The synchronizer's re-entrant lock. It serves Python (`with s._lock:`) like
// threading.RLock, and the C++ paths take it without a Python call: they do so for every
// result and record.
#include <chrono>
#include <mutex>

#include "common.hpp"

namespace taloma::synchronizer {

using namespace nb::literals;

namespace {

PyTypeObject *lock_type = nullptr;

unsigned long me() { return PyThread_get_thread_ident(); }

}  // namespace

bool ReentrantLock::acquire(double timeout) {
    unsigned long self = me();
    if (owner_.load(std::memory_order_relaxed) == self) {
        ++count_;
        return true;
    }
    if (!mutex_.try_lock()) {
        if (timeout == 0.0) return false;
        using Clock = std::chrono::steady_clock;
        Clock::time_point start = Clock::now();
        // A deadline past the clock's range (a length near threading.TIMEOUT_MAX counted
        // in nanoseconds from now) is never reached: such a wait has no bound.
        double room = std::chrono::duration<double>(Clock::time_point::max() - start).count();
        bool unbounded = timeout < 0 || timeout >= room;
        bool got;
        // Waiting with the GIL released: the holder may need it to finish.
        Py_BEGIN_ALLOW_THREADS
        if (unbounded) {
            mutex_.lock();
            got = true;
        } else {
            auto length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
            got = mutex_.try_lock_until(start + length);
        }
        Py_END_ALLOW_THREADS
        if (!got) return false;
    }
    owner_.store(self, std::memory_order_relaxed);
    count_ = 1;
    return true;
}

void ReentrantLock::release() {
    if (owner_.load(std::memory_order_relaxed) != me())
        rt::raise_text(PyExc_RuntimeError, "cannot release un-acquired lock");
    if (--count_ > 0) return;
    owner_.store(0, std::memory_order_relaxed);
    mutex_.unlock();
}

nb::object new_lock() { return nb::steal(PyObject_CallNoArgs((PyObject *) lock_type)); }

ReentrantLock *native_lock(nb::handle lock) {
    return Py_TYPE(lock.ptr()) == lock_type ? nb::inst_ptr<ReentrantLock>(lock) : nullptr;
}

Held::Held(nb::handle lock) : lock_(nb::borrow(lock)), native_(native_lock(lock)) {
    if (native_) {
        native_->acquire(-1.0);
        return;
    }
    PyObject *args[] = {lock_.ptr()};
    PyObject *r = PyObject_VectorcallMethod(SY_NAME("acquire"), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

Held::~Held() {
    // The error indicator may hold a failure on its way out; releasing must not eat it.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (native_) {
        try {
            native_->release();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable(lock_);
        }
    } else {
        PyObject *args[] = {lock_.ptr()};
        PyObject *r = PyObject_VectorcallMethod(SY_NAME("release"), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(lock_.ptr());
    }
    PyErr_Restore(type, value, tb);
}

void bind_lock(nb::module_ &m) {
    nb::class_<ReentrantLock> cls(m, "_ReentrantLock", "The synchronizer's re-entrant lock.");
    cls.def(nb::init<>())
        .def("acquire",
             [](ReentrantLock &l, bool blocking, nb::handle timeout_arg) {
                 // Any length past what a timed lock holds is a wait without bound (infinity).
                 double timeout = rt::wait_seconds(timeout_arg, "timeout");
                 if (!blocking && timeout != -1.0)
                     rt::raise_text(PyExc_ValueError, "can't specify a timeout for a non-blocking call");
                 if (timeout < 0 && timeout != -1.0)
                     rt::raise_text(PyExc_ValueError, "timeout value must be a non-negative number");
                 return l.acquire(blocking ? timeout : 0.0);
             },
             "blocking"_a = true, "timeout"_a.none() = -1.0)
        .def("release", &ReentrantLock::release)
        .def("__enter__", [](ReentrantLock &l) { return l.acquire(-1.0); })
        .def("__exit__", [](ReentrantLock &l, nb::args) { l.release(); });
    lock_type = (PyTypeObject *) cls.ptr();
}

}  // namespace taloma::synchronizer
