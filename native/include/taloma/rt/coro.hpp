// C++20 coroutines that Python sees as coroutine objects.
//
//   rt::Coro run(nb::object x) { nb::object v = co_await rt::py_await(x); co_return v; }
//   nb::object op(...) { check arguments; return rt::to_python(run(...), "Owner.op"); }
//
// The body starts on the first send(), as a Python coroutine's does. Parameters are
// copied into the frame: take nb::object and values, never references.
//
// The cycle collector sees the parameter copies that own objects (nb::object and its
// subclasses, and structs naming their object fields with a `coro_fields` function
// found by ADL returning std::tie(...) of them) and what the frame awaits. Locals are
// invisible to it: await a temporary or std::move a local into py_await rather than
// keeping a second reference across the suspension.
#pragma once

#include <concepts>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>
#include <nanobind/nanobind.h>

#include "taloma/rt/errors.hpp"

namespace taloma::rt {

namespace nb = nanobind;

struct CoroPromise;

namespace detail {
// The frame lives inside its Python coroutine object, allocated with it (GIL held).
void *coro_frame_alloc(std::size_t n);
void coro_frame_free(void *frame) noexcept;
// Whether `p` lies inside the frame that holds `promise`: parameter copies do; the
// object of a member coroutine and what reference parameters refer to do not.
bool coro_frame_holds(const CoroPromise *promise, const void *p) noexcept;

template <class T>
concept CoroFields = requires(const T &t) { coro_fields(t); };

template <class T>
constexpr std::size_t owned_objects() {
    if constexpr (std::is_base_of_v<nb::object, T>)
        return 1;
    else if constexpr (CoroFields<T>)
        return std::tuple_size_v<decltype(coro_fields(std::declval<const T &>()))>;
    else
        return 0;
}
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
    // Parameter copies owning a reference, shown to the cycle collector. They are read
    // through their place in the frame: one moved from in the body reads as null.
    static constexpr std::size_t kMaxParams = 12;
    const nb::object *params[kMaxParams] = {};
    std::size_t param_count = 0;
    // The awaitable held by the awaiter the frame is suspended in.
    const nb::object *awaited = nullptr;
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

    CoroPromise() noexcept = default;
    // Chosen by the compiler with the coroutine's own parameter copies.
    template <class... Args>
    explicit CoroPromise(Args &...args) noexcept {
        static_assert((detail::owned_objects<std::remove_cv_t<Args>>() + ... + 0) <= kMaxParams,
                      "too many object parameters for one coroutine: group them in a struct?");
        (hold(args), ...);
    }
    CoroPromise(const CoroPromise &) = delete;
    CoroPromise &operator=(const CoroPromise &) = delete;

    Coro get_return_object() noexcept {
        return Coro(std::coroutine_handle<CoroPromise>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(nb::object v) noexcept { result = v.release().ptr(); }
    void unhandled_exception() noexcept;
    ~CoroPromise();

private:
    template <class T>
    void hold(const T &arg) noexcept {
        if constexpr (std::is_base_of_v<nb::object, T>) {
            if (detail::coro_frame_holds(this, &arg)) params[param_count++] = &arg;
        } else if constexpr (detail::CoroFields<T>) {
            if (!detail::coro_frame_holds(this, &arg)) return;
            std::apply([this](const auto &...field) { ((params[param_count++] = &field), ...); },
                       coro_fields(arg));
        }
    }
};

// Awaiter for any Python awaitable. Completes without suspending when the awaitable
// finishes on its first step.
class PyAwaiter {
public:
    explicit PyAwaiter(nb::handle awaitable) : awaitable_(nb::borrow(awaitable)) {}
    explicit PyAwaiter(nb::object &&awaitable) noexcept : awaitable_(std::move(awaitable)) {}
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
// A temporary or moved object is held by the awaiter alone, which the collector sees.
template <class T>
    requires(std::is_base_of_v<nb::object, T> && !std::is_lvalue_reference_v<T>)
PyAwaiter py_await(T &&awaitable) {
    return PyAwaiter(nb::object(std::move(awaitable)));
}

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
