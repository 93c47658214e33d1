/*
 * Tells native code whether the asyncio task it runs in has been asked to cancel. A watch notes
 * the current task once, when built, and later checks call that task's cancelling() through a weak
 * reference, so the watch does not keep the task alive. Built outside a task, or outliving it, a
 * watch reports nothing pending.
 */
#include "taloma/rt/cancel.hpp"

#include "taloma/rt/errors.hpp"
#include "taloma/rt/py.hpp"

namespace taloma::rt {

namespace {

nb::handle asyncio_name(const char *name) {
    // Held for good: no Python object in a static with a destructor.
    return nb::object(cached_import("asyncio").attr(name)).release();
}

}  // namespace

bool cancel_requested(nb::handle task) {
    if (!task.is_valid() || task.is_none()) return false;
    PyObject *count = PyObject_CallMethodNoArgs(task.ptr(), TALOMA_RT_NAME("cancelling"));
    if (!count) {
        // A task type without cancelling(), as asyncio's own before Python 3.11, counts as not
        // cancelled; other errors go to the caller.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    int more = PyObject_IsTrue(count);
    Py_DECREF(count);
    if (more < 0) throw nb::python_error();
    return more == 1;
}

CancelWatch::CancelWatch() {
    static nb::handle get_running_loop = asyncio_name("_get_running_loop");
    static nb::handle current_task = asyncio_name("current_task");
    nb::object loop = get_running_loop();
    if (loop.is_none()) return;
    nb::object task = current_task(loop);
    if (task.is_none()) return;
    PyObject *ref = PyWeakref_NewRef(task.ptr(), nullptr);
    if (!ref) throw nb::python_error();
    ref_ = nb::steal(ref);
}

bool CancelWatch::pending() const {
    if (!ref_.is_valid()) return false;
#if PY_VERSION_HEX >= 0x030D0000
    // A strong reference holds the task through the call; a dead one leaves this null.
    PyObject *task = nullptr;
    if (PyWeakref_GetRef(ref_.ptr(), &task) < 0) throw nb::python_error();
    nb::object held = nb::steal(task);
    return held.is_valid() && cancel_requested(held);
#else
    return cancel_requested(PyWeakref_GET_OBJECT(ref_.ptr()));
#endif
}

void CancelWatch::raise_if_pending() const {
    if (pending()) raise_cancelled();
}

}  // namespace taloma::rt
