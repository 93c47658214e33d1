// The Python object behind rt::Coro: a coroutine that drives a C++20 frame and
// delegates to awaited Python iterators the way `yield from` does.
#include "taloma/rt/coro.hpp"

#include <cstdint>
#include <new>

#include <structmember.h>

#include "pyerr.hpp"
#include "taloma/rt/py.hpp"

namespace taloma::rt {

using detail::optional_attr;
using detail::raise_error;
using detail::take_error;

namespace {

// The C++ frame follows the header in the same block (kFrameOffset); ob_size is its size.
struct CoroObject {
    // The object size is the frame's length in bytes, as the type's item size is 1.
    PyObject_VAR_HEAD
    std::coroutine_handle<CoroPromise> handle;  // null once the frame is gone
    const char *qualname;  // a literal; its Python text is made when asked for
    PyObject *weakrefs;
    bool started;
    bool running;
    bool wrapped;  // handed to Python by to_python: its dealloc frees the block
};

constexpr std::size_t kFrameAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
// Rounds the header up to the frame's alignment: 56 bytes at alignment 16 give (56 + 15) / 16 * 16
// = 64. The type's basic size uses the same number, so the two must change together.
constexpr std::size_t kFrameOffset = (sizeof(CoroObject) + kFrameAlign - 1) / kFrameAlign * kFrameAlign;

CoroObject *owner_of(void *frame) {
    return reinterpret_cast<CoroObject *>(static_cast<char *>(frame) - kFrameOffset);
}

// Returns a new reference, or null with the Python error set: the callers are C slots, through
// which no C++ exception may pass.
PyObject *qualname_of(CoroObject *self) {
    try {
        return Py_NewRef(literal_str(self->qualname).ptr());
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

PyTypeObject *coro_type();

// Clears the handle first, so code run by the frame's destructors finds the coroutine finished and
// cannot destroy it twice. A second call does nothing. The object's block outlives the frame,
// because coro_frame_free leaves wrapped blocks alone.
void destroy_frame(CoroObject *self) noexcept {
    if (!self->handle) return;
    auto h = self->handle;
    self->handle = {};
    h.destroy();  // may run Python destructors: callers keep their pending error aside
}

// Python turns a StopIteration escaping a coroutine body into a RuntimeError.
PyObject *guard_stop_iteration(PyObject *err) noexcept {
    // Takes over the caller's reference to err and returns an owned exception: err itself, or a
    // RuntimeError with err as both cause and context. Both setters steal, hence the one extra
    // reference.
    if (!PyErr_GivenExceptionMatches(err, PyExc_StopIteration)) return err;
    PyObject *rt = PyObject_CallFunction(PyExc_RuntimeError, "s", "coroutine raised StopIteration");
    if (!rt) {
        Py_DECREF(err);
        return take_error();
    }
    PyException_SetCause(rt, Py_NewRef(err));
    PyException_SetContext(rt, err);
    return rt;
}

// Ends a coroutine whose frame has run to its final suspension. The outcome is moved out of the
// promise before the frame goes, as the promise's destructor would drop it, and the error is
// raised only after that, so destructors that run Python code do not meet it as pending.
PySendResult finish(CoroObject *self, PyObject **presult) noexcept {
    auto &p = self->handle.promise();
    PyObject *result = p.result;
    PyObject *err = p.final_error;
    p.result = p.final_error = nullptr;
    destroy_frame(self);
    if (err) {
        Py_XDECREF(result);
        raise_error(guard_stop_iteration(err));
        *presult = nullptr;
        return PYGEN_ERROR;
    }
    *presult = result ? result : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// Runs the frame to its next suspension or its end. Callers first put what the pending await
// should deliver into the promise, as sent_value or error; await_resume picks it up there.
PySendResult resume_frame(CoroObject *self, PyObject **presult) noexcept {
    if (Py_EnterRecursiveCall(" while resuming a coroutine")) {
        *presult = nullptr;
        return PYGEN_ERROR;
    }
    self->started = true;
    // Marks the frame busy: a send, throw or close reaching this object from inside is refused,
    // and the garbage collector does not look into the frame.
    self->running = true;
    self->handle.resume();
    self->running = false;
    Py_LeaveRecursiveCall();
    if (self->handle.done()) return finish(self, presult);
    auto &p = self->handle.promise();
    *presult = p.yielded ? p.yielded : Py_NewRef(Py_None);
    // The yielded reference now belongs to the caller, so the promise must forget it.
    p.yielded = nullptr;
    return PYGEN_NEXT;
}

bool refuse_reentry(CoroObject *self) {
    if (!self->running) return false;
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return true;
}

// One step of the coroutine. While a delegate is set, values go to it and what it yields goes
// straight out, without waking the C++ frame; only when it returns or fails does the frame resume
// with that outcome.
PySendResult coro_am_send(PyObject *obj, PyObject *arg, PyObject **presult) {
    auto *self = reinterpret_cast<CoroObject *>(obj);
    *presult = nullptr;
    if (refuse_reentry(self)) return PYGEN_ERROR;
    if (!self->handle) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (!self->started) {
        // No await is waiting for a value before the first step, so only None is accepted, as with
        // Python's own coroutines.
        if (arg != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        return resume_frame(self, presult);
    }
    auto &p = self->handle.promise();
    if (p.delegate) {
        PyObject *res = nullptr;
        self->running = true;
        PySendResult r = PyIter_Send(p.delegate, arg, &res);
        self->running = false;
        if (r == PYGEN_NEXT) {
            *presult = res;
            return r;
        }
        // The delegate is finished: drop it before resuming, since the frame may install another
        // one during this same step.
        Py_CLEAR(p.delegate);
        if (r == PYGEN_RETURN)
            p.sent_value = res;
        else
            p.error = take_error();
    }
    return resume_frame(self, presult);
}

// Shapes the outcome of a step as the send()/__next__ protocol wants it.
PyObject *as_call_result(PySendResult r, PyObject *res, bool next) {
    if (r == PYGEN_NEXT) return res;
    if (r == PYGEN_ERROR) return nullptr;
    // A null without an exception is how __next__ signals the end with None; send() has to raise
    // StopIteration instead.
    if (res == Py_None && next) {
        Py_DECREF(res);
        return nullptr;  // plain exhaustion
    }
    if (!PyTuple_Check(res) && !PyExceptionInstance_Check(res)) {
        // Before 3.12 this leaves the value unwrapped, sparing an exception object per
        // finished await (3.11's SEND reaches us through __next__).
        PyErr_SetObject(PyExc_StopIteration, res);
        Py_DECREF(res);
        return nullptr;
    }
    // Given a tuple, PyErr_SetObject would spread it into the constructor's arguments, so a result
    // of (1, 2) would arrive as the value 1; an exception instance would be raised in place of
    // being carried. Building the StopIteration first keeps either one whole.
    PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, res);
    Py_DECREF(res);
    if (stop) PyErr_SetObject(PyExc_StopIteration, stop);
    Py_XDECREF(stop);
    return nullptr;
}

PyObject *coro_send(PyObject *self, PyObject *arg) {
    PyObject *res = nullptr;
    PySendResult r = coro_am_send(self, arg, &res);
    return as_call_result(r, res, false);
}

PyObject *coro_iternext(PyObject *self) {
    PyObject *res = nullptr;
    PySendResult r = coro_am_send(self, Py_None, &res);
    return as_call_result(r, res, true);
}

// Takes the pending StopIteration away and returns its value as a new reference, None when there
// is none to read.
PyObject *stop_iteration_value() noexcept {
    PyObject *stop = take_error();
    PyObject *v = stop ? optional_attr(stop, "value") : nullptr;
    Py_XDECREF(stop);
    return v ? v : Py_NewRef(Py_None);
}

// Throws `exc` (stolen) into the coroutine: into the delegate first, as `yield from` does.
PySendResult throw_into(CoroObject *self, PyObject *exc, PyObject **presult) {
    *presult = nullptr;
    if (refuse_reentry(self)) {
        Py_DECREF(exc);
        return PYGEN_ERROR;
    }
    // With no await to raise at, the body does not run: an unstarted frame is dropped and the
    // exception goes straight back to the caller.
    if (!self->handle || !self->started) {
        destroy_frame(self);
        raise_error(exc);
        return PYGEN_ERROR;
    }
    auto &p = self->handle.promise();
    if (p.delegate) {
        PyObject *d = p.delegate;
        // Detached for the duration of the call, so this function owns the reference and must
        // either put it back or drop it on each path below.
        p.delegate = nullptr;
        // GeneratorExit closes the delegate rather than being thrown into it, and is then raised
        // at the await. If close() itself fails, or looking it up does, that error takes its
        // place.
        if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
            PyObject *close = optional_attr(d, "close");
            if (close) {
                self->running = true;
                PyObject *r = PyObject_CallNoArgs(close);
                self->running = false;
                Py_DECREF(close);
                if (r) {
                    Py_DECREF(r);
                } else {
                    Py_DECREF(exc);
                    exc = take_error();
                }
            } else if (PyErr_Occurred()) {
                Py_DECREF(exc);
                exc = take_error();
            }
            Py_DECREF(d);
            p.error = exc;
            return resume_frame(self, presult);
        }
        PyObject *thrower = optional_attr(d, "throw");
        if (thrower) {
            self->running = true;
            PyObject *r = PyObject_CallOneArg(thrower, exc);
            self->running = false;
            Py_DECREF(thrower);
            Py_DECREF(exc);
            if (r) {  // the delegate handled it and yielded again
                p.delegate = d;
                *presult = r;
                return PYGEN_NEXT;
            }
            Py_DECREF(d);
            // StopIteration means the delegate caught the exception and returned, so its value
            // becomes the result of the await; other errors are raised there.
            if (PyErr_ExceptionMatches(PyExc_StopIteration))
                p.sent_value = stop_iteration_value();
            else
                p.error = take_error();
            return resume_frame(self, presult);
        }
        Py_DECREF(d);
        // Reached when the delegate has no throw(): the exception is raised at the await itself,
        // or the lookup's own error if there was one.
        if (PyErr_Occurred()) {
            Py_DECREF(exc);
            exc = take_error();
        }
    }
    p.error = exc;
    return resume_frame(self, presult);
}

// throw(value) or the legacy throw(type[, value[, traceback]]).
PyObject *make_thrown(PyObject *const *args, Py_ssize_t n) {
    // Returns an owned exception instance, or null with an error set. A class is instantiated from
    // the value: none calls it bare, a tuple is spread into arguments, an instance of that class
    // is used as it is, and anything else is the single argument.
    if (n < 1 || n > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return nullptr;
    }
    PyObject *typ = args[0];
    PyObject *val = n > 1 ? args[1] : Py_None;
    PyObject *tb = n > 2 ? args[2] : Py_None;
    if (tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject *exc = nullptr;
    if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        if (val == Py_None)
            exc = PyObject_CallNoArgs(typ);
        else if (PyExceptionInstance_Check(val) && PyObject_IsInstance(val, typ) == 1)
            exc = Py_NewRef(val);
        else if (PyTuple_Check(val))
            exc = PyObject_Call(typ, val, nullptr);
        else
            exc = PyObject_CallOneArg(typ, val);
        if (!exc) return nullptr;
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb != Py_None) PyException_SetTraceback(exc, tb);
    return exc;
}

PyObject *coro_throw(PyObject *obj, PyObject *const *args, Py_ssize_t n) {
    PyObject *exc = make_thrown(args, n);
    if (!exc) return nullptr;
    PyObject *res = nullptr;
    PySendResult r = throw_into(reinterpret_cast<CoroObject *>(obj), exc, &res);
    return as_call_result(r, res, false);
}

PyObject *coro_close(PyObject *obj, PyObject *) {
    auto *self = reinterpret_cast<CoroObject *>(obj);
    if (refuse_reentry(self)) return nullptr;
    // Closing before the first step runs nothing of the body. With the frame gone, the finaliser
    // no longer has a reason to warn that the coroutine was not awaited.
    if (!self->handle || !self->started) {
        destroy_frame(self);
        Py_RETURN_NONE;
    }
    PyObject *res = nullptr;
    PySendResult r = throw_into(self, PyObject_CallNoArgs(PyExc_GeneratorExit), &res);
    // The body awaited something that suspended again instead of ending, which Python reports as
    // an error; the coroutine stays suspended.
    if (r == PYGEN_NEXT) {
        Py_DECREF(res);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN) {
        Py_DECREF(res);
        Py_RETURN_NONE;
    }
    // GeneratorExit coming back out is the normal end of a close; other errors belong to the
    // caller.
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// The object is its own iterator, so awaiting it from Python or from another native coroutine
// steps it directly.
PyObject *coro_await(PyObject *self) { return Py_NewRef(self); }

PyObject *coro_get_running(PyObject *self, void *) {
    return PyBool_FromLong(reinterpret_cast<CoroObject *>(self)->running);
}

PyObject *coro_get_qualname(PyObject *self, void *) { return qualname_of(reinterpret_cast<CoroObject *>(self)); }

PyObject *coro_get_name(PyObject *self, void *) {
    PyObject *q = qualname_of(reinterpret_cast<CoroObject *>(self));
    if (!q) return nullptr;
    Py_ssize_t n = PyUnicode_GetLength(q);
    // Searches from the right: "Pool.acquire" gives "acquire", and a name without a dot is
    // returned whole.
    Py_ssize_t dot = PyUnicode_FindChar(q, '.', 0, n, -1);
    if (dot < 0) return q;
    PyObject *name = PyUnicode_Substring(q, dot + 1, n);
    Py_DECREF(q);
    return name;
}

PyObject *coro_repr(PyObject *self) {
    PyObject *q = qualname_of(reinterpret_cast<CoroObject *>(self));
    if (!q) return nullptr;
    PyObject *r = PyUnicode_FromFormat("<coroutine object %U at %p>", q, self);
    Py_DECREF(q);
    return r;
}

// What CPython says of its own coroutine dropped before its first step, through the
// warnings machinery so filters apply (the object is the warning's source, as there).
// Nothing can raise here: a filter's error goes to the unraisable hook. At shutdown
// the machinery may be gone, so it stays quiet.
void warn_never_awaited(PyObject *obj) {
    if (detail::interpreter_finalizing()) return;
    // A pending error is set aside and restored at the end, as Python code must not be run with
    // one set.
    PyObject *saved = take_error();
    PyObject *warn = nullptr, *msg = nullptr, *r = nullptr;
    if (PyObject *module = PyImport_ImportModule("_warnings")) {
        warn = PyObject_GetAttrString(module, "warn");
        Py_DECREF(module);
    }
    if (PyObject *q = warn ? qualname_of(reinterpret_cast<CoroObject *>(obj)) : nullptr) {
        msg = PyUnicode_FromFormat("coroutine '%U' was never awaited", q);
        Py_DECREF(q);
    }
    if (msg) r = PyObject_CallFunction(warn, "OOiO", msg, PyExc_RuntimeWarning, 1, obj);
    // Any step that failed above leaves r null with its error still set, and this one place
    // reports it.
    if (r)
        Py_DECREF(r);
    else
        PyErr_WriteUnraisable(obj);
    Py_XDECREF(msg);
    Py_XDECREF(warn);
    if (saved) raise_error(saved);
}

// Runs before the memory goes, from the dealloc or the garbage collector. An unstarted coroutine
// only warns; a suspended one is closed so that its body can unwind. The error pending on entry is
// restored, and one from closing goes to the unraisable hook.
void coro_finalize(PyObject *obj) {
    auto *self = reinterpret_cast<CoroObject *>(obj);
    if (self->handle && !self->started) return warn_never_awaited(obj);
    if (!self->handle || !self->started || self->handle.done()) return;
    PyObject *saved = take_error();
    PyObject *r = coro_close(obj, nullptr);
    if (r)
        Py_DECREF(r);
    else
        PyErr_WriteUnraisable(obj);
    if (saved) raise_error(saved);
}

int coro_traverse(PyObject *obj, visitproc visit, void *arg) {
    auto *self = reinterpret_cast<CoroObject *>(obj);
    // Instances of a heap type own a reference to it, so the collector has to be told.
    Py_VISIT(Py_TYPE(obj));
    // A running frame may be changing what it holds; the stack driving it keeps it
    // and all it holds alive meanwhile, so hiding them is safe.
    if (!self->handle || self->running) return 0;
    auto &p = self->handle.promise();
    // Reports the references the frame and its promise own. One left out keeps a cycle through it
    // from being collected; one reported without being owned upsets the collector's counts. A new
    // owning field in the promise needs a line here.
    for (std::size_t i = 0; i < p.param_count; ++i) Py_VISIT(p.params[i]->ptr());
    if (p.awaited) Py_VISIT(p.awaited->ptr());
    Py_VISIT(p.delegate);
    Py_VISIT(p.yielded);
    Py_VISIT(p.sent_value);
    Py_VISIT(p.error);
    Py_VISIT(p.result);
    Py_VISIT(p.final_error);
    return 0;
}

// Breaks a cycle by destroying the whole frame, which drops its references together; afterwards
// the coroutine counts as finished.
int coro_clear(PyObject *obj) {
    destroy_frame(reinterpret_cast<CoroObject *>(obj));
    return 0;
}

void coro_dealloc(PyObject *obj) {
    auto *self = reinterpret_cast<CoroObject *>(obj);
    PyObject_GC_UnTrack(obj);
    if (self->handle) {
        // A suspended frame needs closing, an unstarted one its warning: the finaliser
        // does either, with the object tracked again as it may come back to life.
        PyObject_GC_Track(obj);
        if (PyObject_CallFinalizerFromDealloc(obj) < 0) return;  // resurrected
        PyObject_GC_UnTrack(obj);
        PyObject *saved = take_error();
        // The frame can still be there after the finaliser, which only warns for an unstarted
        // coroutine and cannot force out a body that suspended again.
        destroy_frame(self);
        if (saved) raise_error(saved);
    }
    if (self->weakrefs) PyObject_ClearWeakRefs(obj);
    PyTypeObject *tp = Py_TYPE(obj);
    tp->tp_free(obj);
    // Gives back the reference each instance holds on its type, after tp_free has used it.
    Py_DECREF(tp);
}

PyMethodDef coro_methods[] = {
    {"send", (PyCFunction) coro_send, METH_O, "send(arg) -> send 'arg' into coroutine"},
    {"throw", (PyCFunction) (void (*)()) coro_throw, METH_FASTCALL,
     "throw(value) -> raise exception in coroutine"},
    {"close", (PyCFunction) coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine"},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef coro_getset[] = {
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {"__qualname__", coro_get_qualname, nullptr, nullptr, nullptr},
    {"__name__", coro_get_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyTypeObject *coro_type() {
    // Built on first use and kept for the life of the process. If creation throws, the static
    // stays uninitialised and the next call tries again.
    static PyTypeObject *type = [] {
        PyType_Slot slots[] = {
            {Py_am_await, (void *) coro_await},
            {Py_am_send, (void *) coro_am_send},
            {Py_tp_iternext, (void *) coro_iternext},
            {Py_tp_methods, coro_methods},
            {Py_tp_getset, coro_getset},
            {Py_tp_members, coro_members},
            {Py_tp_repr, (void *) coro_repr},
            {Py_tp_finalize, (void *) coro_finalize},
            {Py_tp_traverse, (void *) coro_traverse},
            {Py_tp_clear, (void *) coro_clear},
            {Py_tp_dealloc, (void *) coro_dealloc},
            {0, nullptr}};
        PyType_Spec spec = {"taloma.native_coroutine", (int) kFrameOffset, 1,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
        auto *t = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
        if (!t) throw nb::python_error();
        return t;
    }();
    return type;
}

// A generator made awaitable by types.coroutine (its code is flagged as an iterable
// coroutine), which `await` drives as it is.
bool is_iterable_coroutine(PyObject *o) {
    if (!PyGen_CheckExact(o)) return false;
#if PY_VERSION_HEX >= 0x030C0000
    // From 3.12 on, PyGen_GetCode returns a new reference, which has to be dropped; the branch
    // below reads a borrowed field.
    PyCodeObject *code = PyGen_GetCode(reinterpret_cast<PyGenObject *>(o));
    bool flagged = (code->co_flags & CO_ITERABLE_COROUTINE) != 0;
    Py_DECREF(code);
    return flagged;
#else
    return (reinterpret_cast<PyGenObject *>(o)->gi_code->co_flags & CO_ITERABLE_COROUTINE) != 0;
#endif
}

// Mirrors CPython's rule for what `await obj` iterates over.
PyObject *awaitable_iter(PyObject *o) {
    // Coroutines and flagged generators are stepped as they are. Other objects need an __await__
    // whose result is an iterator and not a coroutine, so a bad awaitable fails with a TypeError
    // before anything is driven.
    if (PyCoro_CheckExact(o) || is_iterable_coroutine(o)) return Py_NewRef(o);
    unaryfunc am_await = Py_TYPE(o)->tp_as_async ? Py_TYPE(o)->tp_as_async->am_await : nullptr;
    if (!am_await) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                     Py_TYPE(o)->tp_name);
        return nullptr;
    }
    PyObject *it = am_await(o);
    if (!it) return nullptr;
    if (PyCoro_CheckExact(it)) {
        Py_DECREF(it);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return nullptr;
    }
    if (!PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(it)->tp_name);
        Py_DECREF(it);
        return nullptr;
    }
    return it;
}

// Steals exc and makes it the pending error, which the nb::python_error constructor then takes up.
[[noreturn]] void throw_instance(PyObject *exc) {
    raise_error(exc);
    throw nb::python_error();
}

}  // namespace

namespace detail {

// Allocates header and frame as one Python object, so a coroutine costs a single allocation. The
// object is not yet tracked by the garbage collector, and its handle stays null until to_python
// fills it in.
void *coro_frame_alloc(std::size_t n) {
    CoroObject *self = PyObject_GC_NewVar(CoroObject, coro_type(), (Py_ssize_t) n);
    if (!self) {
        // A frame allocation reports failure as a C++ exception, so the Python MemoryError is
        // cleared to keep the two from both being in flight.
        PyErr_Clear();
        throw std::bad_alloc();
    }
    // The allocator sets up only the object header; the remaining fields hold garbage until
    // written here.
    self->handle = {};
    self->qualname = "";
    self->weakrefs = nullptr;
    self->started = self->running = self->wrapped = false;
    return reinterpret_cast<char *>(self) + kFrameOffset;
}

void coro_frame_free(void *frame) noexcept {
    CoroObject *self = owner_of(frame);
    // A frame never handed to Python takes its block with it; a wrapped one leaves the
    // block to its object's dealloc.
    if (!self->wrapped) Py_DECREF(reinterpret_cast<PyObject *>(self));
}

// Tells whether p points into the coroutine's own frame. The frame's start comes from the promise
// and its length from the object size; subtracting before comparing avoids an overflow in start +
// size.
bool coro_frame_holds(const CoroPromise *promise, const void *p) noexcept {
    void *frame = std::coroutine_handle<CoroPromise>::from_promise(*const_cast<CoroPromise *>(promise)).address();
    auto size = static_cast<std::uintptr_t>(Py_SIZE(owner_of(frame)));
    auto start = reinterpret_cast<std::uintptr_t>(frame), at = reinterpret_cast<std::uintptr_t>(p);
    return at >= start && at - start < size;
}

}  // namespace detail

// Covers a coroutine not handed to Python: destroying its frame also frees the block through
// coro_frame_free. Its object's handle is still null, so the dealloc runs no finaliser and gives
// no warning.
Coro::~Coro() {
    if (handle_) handle_.destroy();
}

// Drops what is left when a frame dies early, such as the delegate of a suspended await. The
// fields are owned references, so code that moves one out must null it.
CoroPromise::~CoroPromise() {
    Py_XDECREF(delegate);
    Py_XDECREF(yielded);
    Py_XDECREF(sent_value);
    Py_XDECREF(error);
    Py_XDECREF(result);
    Py_XDECREF(final_error);
}

// Keeps the error in the promise rather than pending in the interpreter; finish raises it once the
// frame is gone.
void CoroPromise::unhandled_exception() noexcept {
    set_python_error_from_current_exception();
    final_error = take_error();
}

// Takes the awaitable's first step at once. One that completes without yielding leaves its value
// or error here and the coroutine does not suspend; otherwise the iterator and its first yield
// wait for await_suspend.
bool PyAwaiter::await_ready() {
    PyObject *it = awaitable_iter(awaitable_.ptr());
    if (!it) throw nb::python_error();
    PyObject *res = nullptr;
    PySendResult r = PyIter_Send(it, Py_None, &res);
    if (r == PYGEN_NEXT) {
        iter_ = nb::steal(it);
        first_yield_ = res;
        return false;
    }
    Py_DECREF(it);
    if (r == PYGEN_RETURN)
        value_ = nb::steal(res);
    else
        error_ = nb::steal(take_error());
    return true;
}

void PyAwaiter::await_suspend(std::coroutine_handle<CoroPromise> h) noexcept {
    // A set promise_ also tells await_resume that the await really suspended.
    promise_ = &h.promise();
    // Lets the garbage collector see the awaitable inside the frame; await_resume must reset the
    // pointer before the awaitable is moved away.
    promise_->awaited = &awaitable_;
    // From here the promise owns the iterator, and coro_am_send or throw_into drives it.
    promise_->delegate = iter_.release().ptr();
    promise_->yielded = first_yield_;
    first_yield_ = nullptr;
}

nb::object PyAwaiter::await_resume() {
    if (!promise_) {
        if (error_) throw_instance(error_.release().ptr());
        return std::move(value_);
    }
    CoroPromise &p = *promise_;
    p.awaited = nullptr;
    // Dropped now rather than with the awaiter, which may outlive the next suspension
    // unseen (another await in the same expression).
    nb::object done = std::move(awaitable_);
    // The error wins over a value, which is dropped so that the next await does not receive it.
    if (p.error) {
        PyObject *e = p.error;
        p.error = nullptr;
        Py_CLEAR(p.sent_value);
        throw_instance(e);
    }
    PyObject *v = p.sent_value;
    p.sent_value = nullptr;
    return v ? nb::steal(v) : nb::none();
}

// Suspends once without a delegate, yielding None as a bare yield does; an asyncio task answers
// that by stepping the coroutine again on a later loop pass.
void YieldNow::await_suspend(std::coroutine_handle<CoroPromise> h) noexcept {
    promise = &h.promise();
    promise->yielded = Py_NewRef(Py_None);
}

void YieldNow::await_resume() {
    // A value sent in is discarded, while an exception thrown in during the pause is raised here.
    Py_CLEAR(promise->sent_value);
    if (promise->error) {
        PyObject *e = promise->error;
        promise->error = nullptr;
        throw_instance(e);
    }
}

nb::object to_python(Coro &&c, const char *qualname) {
    // Ownership moves from the Coro to the Python object, and the reference made by
    // coro_frame_alloc becomes the caller's. The name is kept as a pointer, so it must outlive the
    // object.
    auto h = c.release();
    CoroObject *self = owner_of(h.address());
    self->handle = h;
    self->qualname = qualname;
    self->wrapped = true;
    PyObject *obj = reinterpret_cast<PyObject *>(self);
    // Tracking comes last, as the collector may visit the object from here on and needs its handle
    // and flags in place.
    PyObject_GC_Track(obj);
    return nb::steal(obj);
}

}  // namespace taloma::rt

