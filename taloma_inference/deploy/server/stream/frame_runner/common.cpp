// Look-ups, errors, the loop's clock, queue hand-offs, image codecs and the deadline.
#include <time.h>

#include <memory>

#include "worker.hpp"

namespace taloma::frames {

// A real dict is read directly, past any get or __missing__ a subclass defines; other mappings are
// asked through their own get. A stored None comes back as None, not as dflt.
nb::object get(nb::handle mapping, nb::handle key, nb::handle dflt) {
    if (!PyDict_Check(mapping.ptr())) return mapping.attr("get")(key, dflt);
    PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    // Null means either a missing key or a failed hash or comparison. The error flag tells them
    // apart, so a failure does not pass for a missing key.
    if (!v && PyErr_Occurred()) throw_current();
    return nb::borrow(v ? v : dflt.ptr());
}

// One dict is shared by all callers for the life of the process, so nothing may write to it.
nb::handle empty_map() {
    static PyObject *d = PyDict_New();
    return d;
}

bool is_word(nb::handle v, const char *word) {
    return PyUnicode_Check(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), word) == 0;
}

std::string text(nb::handle v) { return rt::str(v); }

std::string length_text(nb::handle v) {
    if (!rt::truthy(v)) return "0";
    Py_ssize_t n = PyObject_Length(v.ptr());
    if (n < 0) throw_current();
    return std::to_string(n);
}

std::string yes_no(bool v) { return v ? "yes" : "no"; }

// Must be called inside a catch block: the bare throw passes on the exception in flight, so an
// error that is_ordinary rejects leaves the caller's handler unchanged.
nb::object ordinary_error() {
    nb::object e = rt::current_exception_object();
    if (!rt::is_ordinary(e)) throw;
    return e;
}

void reraise(nb::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw_current();
}

bool is_timeout(nb::handle exc) { return PyErr_GivenExceptionMatches(exc.ptr(), PyExc_TimeoutError); }

namespace {

struct Asyncio {
    // Each pointer owns a reference that is not given back, so it stays valid between calls.
    PyObject *get_running_loop, *current_task, *Queue, *QueueEmpty, *QueueFull, *base_time;
    Asyncio() {
        nb::handle m = rt::cached_import("asyncio");
        get_running_loop = m.attr("get_running_loop").inc_ref().ptr();
        current_task = m.attr("current_task").inc_ref().ptr();
        Queue = m.attr("Queue").inc_ref().ptr();
        QueueEmpty = m.attr("QueueEmpty").inc_ref().ptr();
        QueueFull = m.attr("QueueFull").inc_ref().ptr();
        base_time = nb::getattr(m.attr("BaseEventLoop"), "time").inc_ref().ptr();
    }
};
const Asyncio &aio() {
    static const Asyncio a;
    return a;
}

// A subclass fails this test, since it may replace the put and get methods that the short cuts
// below rely on.
bool exact_queue(nb::handle q) { return reinterpret_cast<PyObject *>(Py_TYPE(q.ptr())) == aio().Queue; }

double monotonic() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

nb::object asyncio_attr(const char *name) { return rt::cached_import("asyncio").attr(name); }

nb::object running_loop() { return own(PyObject_CallNoArgs(aio().get_running_loop)); }

double loop_time(nb::handle loop) {
    // The standard loops read time.monotonic(); ask any other loop itself.
    if (_PyType_Lookup(Py_TYPE(loop.ptr()), K("time").ptr()) == aio().base_time) return monotonic();
    return nb::cast<double>(loop.attr("time")());
}

// A null result means the item is already in the queue; otherwise the caller must await the
// returned object to deliver it.
nb::object put_or_awaitable(nb::handle queue, nb::handle item) {
    if (exact_queue(queue)) {
        PyObject *r = PyObject_CallMethodOneArg(queue.ptr(), K("put_nowait").ptr(), item.ptr());
        if (r) {
            Py_DECREF(r);
            return nb::object();
        }
        // QueueFull merely selects the waiting path below; other errors go to the caller.
        if (!PyErr_ExceptionMatches(aio().QueueFull)) throw_current();
        PyErr_Clear();
    }
    return queue.attr("put")(item);
}

// A null result means nothing was taken: the queue is empty or is not a plain asyncio.Queue, and
// the caller must await get. A queued None is a valid object, so test is_valid, not is_none.
nb::object get_now(nb::handle queue) {
    if (!exact_queue(queue)) return nb::object();
    PyObject *r = PyObject_CallMethodNoArgs(queue.ptr(), K("get_nowait").ptr());
    if (r) return nb::steal(r);
    if (!PyErr_ExceptionMatches(aio().QueueEmpty)) throw_current();
    PyErr_Clear();
    return nb::object();
}

std::string qsize_text(nb::handle queue) { return text(queue.attr("qsize")()); }

nb::object jpeg95(nb::handle frame) {
    nb::object result = rt::imencode_jpg(frame, nb::int_(95));
    nb::object buf = result[1];
    return buf.attr("tobytes")();
}

// An ordinary failure is stored and reported as ready, so await_resume hands it back as a value
// instead of throwing.
bool Handoff::await_ready() {
    try {
        nb::object wait = put_or_awaitable(queue_, item_);
        if (!wait.is_valid()) return true;
        // Waiting for room can last for ever: not with a cancellation pending that an
        // earlier await of the handler swallowed.
        if (rt::CancelWatch().pending()) {
            if (nb::hasattr(wait, "close")) wait.attr("close")();  // never begun: no warning
            rt::raise_cancelled();
        }
        // The put holds the queue and the item now; kept here too, the queue (whose
        // waiters lead back to this task) would be hidden from the collector.
        queue_.reset();
        item_.reset();
        inner_.emplace(std::move(wait));
        return inner_->await_ready();
    } catch (...) {
        error_ = ordinary_error();
    }
    return true;
}

nb::object Handoff::await_resume() {
    // With no error and no inner_, the put succeeded at once, and the null object returned is the
    // sign of success.
    if (error_.is_valid() || !inner_) return error_;
    try {
        inner_->await_resume();
    } catch (...) {
        return ordinary_error();
    }
    return nb::object();
}

// What the timer callback shares with the awaiter. The frame keeps it: a strong
// reference to the frame's own task would hide a cycle from the collector.
struct Deadline::State {
    nb::object task, handle;  // task: a weak reference
    // The task's count of cancel requests when the timer was set, the baseline settle compares
    // with.
    long cancelling = 0;
    bool fired = false;
};

void Deadline::arm() {
    nb::object task = own(PyObject_CallNoArgs(aio().current_task));
    if (task.is_none()) return;  // not inside a task: nothing to cancel
    // The state holds the timer handle and the timer's callback holds the state, a cycle that
    // settle breaks by dropping the handle.
    auto shared = std::make_shared<State>();
    shared->task = nb::weakref(task);
    shared->cancelling = nb::cast<long>(task.attr("cancelling")());
    nb::object expire = nb::cpp_function([shared] {
        if (!shared->task.is_valid()) return;
        nb::object alive = shared->task();
        if (alive.is_none()) return;
        // Set before the cancel, so settle knows that one of the task's cancel requests is the
        // timer's.
        shared->fired = true;
        alive.attr("cancel")();
    });
    nb::object loop = running_loop();
    shared->handle = loop.attr("call_at")(at_, expire);
    holder_ = std::move(shared);
}

// This matters when the frame is destroyed before await_resume has run. Settling calls Python, so
// a pending error is set aside and restored, and no exception may leave a destructor.
Deadline::~Deadline() {
    if (!holder_) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        settle(false);
    } catch (...) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
}

bool Deadline::await_ready() {
    if (inner_.await_ready()) return true;
    arm();
    return false;
}

// Moving holder_ out makes a second call do nothing. True means the timer alone caused the
// cancellation: from a baseline of 0 its cancel makes 1, uncancel gives 0, and 0 <= 0. With an
// outside cancel too, uncancel leaves 1 and the cancellation stands.
bool Deadline::settle(bool cancelled) {
    std::shared_ptr<State> s = std::move(holder_);
    if (!s) return false;
    nb::object task = s->task.is_valid() ? s->task() : nb::none();
    s->task = nb::object();
    if (s->handle.is_valid()) s->handle.attr("cancel")();
    s->handle = nb::object();
    if (!s->fired || task.is_none()) return false;  // no task left to uncancel
    long left = nb::cast<long>(task.attr("uncancel")());
    return cancelled && left <= s->cancelling;
}

nb::object Deadline::await_resume() {
    nb::object error;
    try {
        nb::object v = inner_.await_resume();
        // The timer may have fired although the result arrived; settling takes its cancel request
        // back before the value is returned.
        settle(false);
        return v;
    } catch (nb::python_error &e) {
        error = nb::borrow(e.value());
    }
    // settle runs whatever the error is, so the timer is also stopped when the awaited work failed
    // by itself.
    if (settle(PyErr_GivenExceptionMatches(error.ptr(), asyncio_attr("CancelledError").ptr())))
        rt::raise_with_cause(PyExc_TimeoutError, "", error);
    reraise(error);
}

}  // namespace taloma::frames
