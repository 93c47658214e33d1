// C++20 coroutines that Python sees as coroutine objects.
//
//   rt::Coro run(nb::object x) { nb::object v = co_await rt::py_await(x); co_return v; }
//   nb::object op(...) { check arguments; return rt::to_python(run(...), "Owner.op"); }
//
// The body starts on the first send(), as a Python coroutine's does. Parameters are
// copied into the frame: take nb::object and values, never references.
#pragma once

#include <coroutine>
#include <exception>
#include <new>
#include <nanobind/nanobind.h>

#include "taloma/rt/errors.hpp"

namespace taloma::rt {

namespace nb = nanobind;

struct CoroPromise;

namespace detail {
// The frame lives inside its Python coroutine object, allocated with it (GIL held).
void *coro_frame_alloc(std::size_t n);
void coro_frame_free(void *frame) noexcept;
}  // namespace detail

// Owning handle to a not-yet-wrapped coroutine frame.
class Coro {
public:
    using promise_type = CoroPromise;
    explicit Coro(std::coroutine_handle<CoroPromise> h) noexcept : handle_(h) {}
    Coro(Coro &&o) noexcept : handle_(o.handle_) { o.handle_ = {}; }
    Coro(const Coro &) = delete;
    Coro &operator=(const Coro &) = delete;
    Coro &operator=(Coro &&) = delete;
    ~Coro();

    std::coroutine_handle<CoroPromise> release() noexcept {
        auto h = handle_;
        handle_ = {};
        return h;
    }

private:
    std::coroutine_handle<CoroPromise> handle_;
};

struct CoroPromise {
    // Python iterator we are delegating to while suspended (like `yield from`).
    PyObject *delegate = nullptr;
    // Value the delegate yielded last; handed to the event loop by send().
    PyObject *yielded = nullptr;
    // What the awaited object finished with, read by the awaiter on resume.
    PyObject *sent_value = nullptr;
    PyObject *error = nullptr;  // exception instance
    // Outcome of the body.
    PyObject *result = nullptr;
    PyObject *final_error = nullptr;

    // One allocation per coroutine, as CPython's own: the frame is placed inside the
    // Python object that will carry it (frames come and go with the GIL held).
    static void *operator new(std::size_t n) { return detail::coro_frame_alloc(n); }
    static void operator delete(void *p) noexcept { detail::coro_frame_free(p); }

    Coro get_return_object() noexcept {
        return Coro(std::coroutine_handle<CoroPromise>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(nb::object v) noexcept { result = v.release().ptr(); }
    void unhandled_exception() noexcept;
    ~CoroPromise();
};

// Awaiter for any Python awaitable. Completes without suspending when the awaitable
// finishes on its first step.
class PyAwaiter {
public:
    explicit PyAwaiter(nb::handle awaitable) : awaitable_(nb::borrow(awaitable)) {}
    bool await_ready();
    void await_suspend(std::coroutine_handle<CoroPromise> h) noexcept;
    nb::object await_resume();

private:
    nb::object awaitable_;
    nb::object iter_;
    nb::object value_;
    nb::object error_;  // exception instance when the first step failed
    PyObject *first_yield_ = nullptr;
    CoroPromise *promise_ = nullptr;
};

inline PyAwaiter py_await(nb::handle awaitable) { return PyAwaiter(awaitable); }

// Bare yield to the event loop (like `await asyncio.sleep(0)`).
struct YieldNow {
    CoroPromise *promise = nullptr;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<CoroPromise> h) noexcept;
    void await_resume();
};
inline YieldNow yield_now() { return {}; }

// Wraps the frame into the Python coroutine object; qualname (a string literal, kept
// by its address) shows in reprs.
nb::object to_python(Coro &&c, const char *qualname);

}  // namespace taloma::rt
