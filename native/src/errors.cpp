/*
 * Carries errors between C++ exceptions and Python's error indicator. The raising functions set
 * the indicator and throw nb::python_error, which takes the error over as it is constructed;
 * set_python_error_from_current_exception goes the opposite way. That function and
 * current_exception_object rethrow the exception being handled, so both may be called only while a
 * catch block is active.
 */
#include "taloma/rt/errors.hpp"

#include <new>
#include <stdexcept>

#include "pyerr.hpp"

namespace taloma::rt {

// KeyboardInterrupt and SystemExit derive from BaseException directly, so they give false here.
bool is_ordinary(nb::handle exc) noexcept {
    return PyErr_GivenExceptionMatches(exc.ptr(), PyExc_Exception) != 0;
}

[[noreturn]] void raise_text(PyObject *type, std::string_view text) {
    nb::object msg = nb::str(text.data(), text.size());
    PyErr_SetObject(type, msg.ptr());
    throw nb::python_error();
}

[[noreturn]] void raise_exception(nb::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

[[noreturn]] void raise_with_cause(PyObject *type, std::string_view text, nb::handle cause) {
    nb::object msg = nb::str(text.data(), text.size());
    // The exception is instantiated by hand because the cause can only be attached to an existing
    // object.
    PyObject *exc = PyObject_CallOneArg(type, msg.ptr());
    if (!exc) throw nb::python_error();
    // Both setters steal a reference, so each gets a new one and the caller's cause stays
    // untouched.
    PyException_SetCause(exc, Py_NewRef(cause.ptr()));
    PyException_SetContext(exc, Py_NewRef(cause.ptr()));
    detail::raise_error(exc);
    throw nb::python_error();
}

nb::object current_exception_object() {
    try {
        throw;
    } catch (nb::python_error &e) {
        return nb::borrow(e.value());
    } catch (...) {
        set_python_error_from_current_exception();
        return nb::steal(detail::take_error());
    }
}

namespace {

// asyncio.CancelledError, held for good.
PyObject *cancelled_error() {
    // If the import throws, the static stays uninitialised and the next call tries again.
    static PyObject *cancelled = [] {
        nb::object asyncio = nb::module_::import_("asyncio");
        return nb::object(asyncio.attr("CancelledError")).release().ptr();
    }();
    return cancelled;
}

}  // namespace

bool is_cancelled(const nb::python_error &e) { return e.matches(cancelled_error()); }

void raise_cancelled() {
    PyErr_SetNone(cancelled_error());
    throw nb::python_error();
}

void set_python_error_from_current_exception() noexcept {
    // The order of the handlers matters: the specific types derive from std::exception, so they
    // would all end as RuntimeError if that handler came first.
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (nb::builtin_exception &e) {
        PyObject *type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            // Kinds without a case of their own keep RuntimeError.
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::invalid_argument &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (std::out_of_range &e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

}  // namespace taloma::rt
