// Test-only module exercising the shared runtime from Python.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <thread>

#include "taloma/rt.hpp"

namespace nb = nanobind;
namespace rt = taloma::rt;

namespace {

// Goes up and down with Guard objects, so Python can compare readings to see whether a coroutine
// frame has been destroyed.
int live_guards = 0;
struct Guard {
    Guard() { ++live_guards; }
    ~Guard() { --live_guards; }
    // Copying is disabled because a copy would skip the counting constructor yet still decrement
    // on destruction.
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
};

// Taking the object by value puts a reference in the coroutine frame, which keeps the awaitable
// alive across suspension.
rt::Coro echo_after_impl(nb::object awaitable) {
    nb::object v = co_await rt::py_await(awaitable);
    co_return v;
}

rt::Coro guarded_impl(nb::object awaitable) {
    // Lives in the frame across the await, so it is released on return, on an exception, or when a
    // suspended frame is destroyed.
    Guard g;
    nb::object v = co_await rt::py_await(awaitable);
    co_return v;
}

// The ValueError comes only after the await succeeds; if the awaitable itself raises, that
// exception propagates instead. The message is owned by the frame because it is needed after
// suspension.
rt::Coro raise_after_impl(nb::object awaitable, std::string msg) {
    co_await rt::py_await(awaitable);
    throw nb::value_error(msg.c_str());
}

rt::Coro catch_impl(nb::object awaitable) {
    try {
        nb::object v = co_await rt::py_await(awaitable);
        co_return v;
    } catch (nb::python_error &e) {
        // Cancellation must keep propagating, otherwise the coroutine would finish normally with a
        // string. Other Python errors become text: ValueError("x") gives "caught: x".
        if (rt::is_cancelled(e)) throw;
        co_return nb::str(("caught: " + rt::str(e.value())).c_str());
    }
}

// Declared early because chain and chain_impl call each other.
rt::Coro chain_impl(int depth, nb::object awaitable);

nb::object chain(int depth, nb::object awaitable) {
    return rt::to_python(chain_impl(depth, std::move(awaitable)), "chain");
}

// Every level is wrapped as a Python awaitable and awaited again, so depth sets how many times a
// value crosses the bridge. With depth 2 and an awaitable yielding 5, the levels return 5, 6 and
// 7. Depth must not be negative, since recursion stops only at exactly 0.
rt::Coro chain_impl(int depth, nb::object awaitable) {
    // The innermost level returns its value untouched, so at depth 0 it may be of any type; at
    // greater depths it must convert to long.
    if (depth == 0) {
        nb::object v = co_await rt::py_await(awaitable);
        co_return v;
    }
    nb::object v = co_await rt::py_await(chain(depth - 1, awaitable));
    co_return nb::int_(nb::cast<long>(v) + 1);
}

rt::Coro yield_then_impl(nb::object value) {
    co_await rt::yield_now();
    co_return value;
}

rt::Coro sum_impl(nb::list awaitables) {
    long total = 0;
    // Awaitables run one after another in list order, not concurrently. Results of 1, 2 and 3 give
    // 6, an empty list gives 0, and the first failure ends the sum.
    for (nb::handle a : awaitables) total += nb::cast<long>(co_await rt::py_await(a));
    co_return nb::int_(total);
}

rt::Coro loop_impl(nb::object make, long n) {
    // Calls make on every turn because an awaited coroutine cannot be awaited again. Results are
    // dropped. With n at 0 or below, make is not called and n is returned as it came.
    for (long i = 0; i < n; ++i) co_await rt::py_await(make());
    co_return nb::int_(n);
}

// Finishes without suspending, which covers a coroutine that has no await at all.
rt::Coro kwargs_impl(nb::dict kwargs) { co_return kwargs; }

// A plain parameter struct whose objects the collector is told about.
struct Kept {
    nb::object kept, awaitable;
    // Ties references to the members, not copies. An object field added to the struct has to be
    // listed here too, or the collector will not be told about it.
    friend auto coro_fields(const Kept &k) { return std::tie(k.kept, k.awaitable); }
};

// The body does not read k.kept; the frame merely holds it until the coroutine is destroyed.
rt::Coro kept_impl(Kept k) {
    nb::object v = co_await rt::py_await(k.awaitable);
    co_return v;
}

// The parameter is emptied by the move: only the awaiter holds the awaitable.
rt::Coro moved_impl(nb::object awaitable) {
    nb::object mine = std::move(awaitable);
    nb::object v = co_await rt::py_await(std::move(mine));
    co_return v;
}

// Swallows any Python error raised at the first await, cancellation included, then suspends once
// more. A coroutine told to stop there therefore yields again instead of ending.
rt::Coro ignore_exit_impl(nb::object awaitable) {
    try {
        co_await rt::py_await(awaitable);
    } catch (nb::python_error &) {
    }
    co_await rt::yield_now();
    co_return nb::none();
}

struct FastProbe {};
// Null until module initialisation fills it, which happens before the method using it is attached.
const rt::FastParams *fast_probe_params;

PyObject *fast_probe_call(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return rt::fast_call([&] {
        // One slot per declared parameter name; the array size has to follow the name list given
        // to FastParams.
        PyObject *v[4];
        fast_probe_params->bind(args, nargs, kwnames, v);
        nb::list out;
        // A null slot means the argument was omitted and shows as None, so call(1, 2, d=4) gives
        // [1, 2, None, 4]. An omitted c and an explicit None look the same.
        for (PyObject *a : v) out.append(a ? nb::borrow(a) : nb::none());
        return nb::object(out);
    });
}

// The bridge's benchmark subject, bound the way modules bind their per-request
// coroutine entries (a plain C function, no generic dispatch).
PyObject *echo_after_fast(PyObject *, PyObject *awaitable) {
    // The argument is only borrowed from the caller, so a reference is taken for the coroutine,
    // which can outlive this call.
    return rt::fast_call([&] { return rt::to_python(echo_after_impl(nb::borrow(awaitable)), "echo_after"); });
}

// METH_O fits the two-parameter C signature: exactly one positional argument. The definition has
// static storage because the function object keeps a pointer to it.
PyMethodDef echo_after_def = {"echo_after", (PyCFunction) echo_after_fast, METH_O, nullptr};

// The flags have to match the four-parameter signature. The middle cast through a generic function
// pointer avoids a compiler warning about incompatible function types.
PyMethodDef fast_probe_def = {"call", (PyCFunction) (void (*)()) fast_probe_call, METH_FASTCALL | METH_KEYWORDS,
                              nullptr};

}  // namespace

TALOMA_MODULE(_taloma_rt_probe, m, "Test-only module exercising the shared runtime.") {
    // call(self, a, b, c=None, *, d=None), bound by hand.
    fast_probe_params = new rt::FastParams("FastProbe.call", {"a", "b", "c", "d"}, 2, 3);
    auto fast_probe = nb::class_<FastProbe>(m, "FastProbe").def(nb::init<>());
    rt::add_method(fast_probe, &fast_probe_def);

    // The null self reaches echo_after_fast as its unused first parameter, and the module name
    // becomes the function's __module__. PyCFunction_NewEx returns a new reference, hence steal.
    m.attr("echo_after") = nb::steal(PyCFunction_NewEx(&echo_after_def, nullptr, m.attr("__name__").ptr()));
    // The Coro is destroyed at the end of the lambda without becoming a Python object, exercising
    // cleanup of a coroutine nobody awaits.
    m.def("drop_unwrapped", [](nb::object a) { rt::Coro dropped = guarded_impl(std::move(a)); });
    m.def("guarded", [](nb::object a) { return rt::to_python(guarded_impl(a), "guarded"); });
    m.def("live_guards", [] { return live_guards; });
    m.def("raise_after", [](nb::object a, std::string msg) {
        return rt::to_python(raise_after_impl(a, std::move(msg)), "raise_after");
    });
    m.def("catch_errors", [](nb::object a) { return rt::to_python(catch_impl(a), "catch_errors"); });
    m.def("chain", &chain);
    m.def("yield_then", [](nb::object v) { return rt::to_python(yield_then_impl(v), "yield_then"); });
    m.def("sum_awaits", [](nb::list l) { return rt::to_python(sum_impl(l), "sum_awaits"); });
    m.def("await_loop", [](nb::object make, long n) { return rt::to_python(loop_impl(make, n), "await_loop"); });
    m.def("kept_after", [](nb::object kept, nb::object a) {
        // Both objects are moved into the struct, so this lambda keeps no references of its own to
        // them.
        return rt::to_python(kept_impl(Kept{std::move(kept), std::move(a)}), "kept_after");
    });
    m.def("moved_after", [](nb::object a) { return rt::to_python(moved_impl(std::move(a)), "moved_after"); });
    m.def("ignore_exit", [](nb::object a) { return rt::to_python(ignore_exit_impl(a), "ignore_exit"); });

    // Kind checks happen at the call, before any coroutine exists.
    m.def("checked", [](nb::object text, nb::object mapping, nb::object integer, nb::object number) {
        rt::require_text(text, "text");
        rt::require_map(mapping, "mapping");
        rt::require_int(integer, "integer");
        rt::optional_number(number, "number");
        nb::dict d;
        // Only text goes into the result; the other three arguments are checked and then dropped.
        d["text"] = text;
        return rt::to_python(kwargs_impl(d), "checked");
    }, nb::arg("text"), nb::arg("mapping"), nb::arg("integer"), nb::arg("number") = nb::none());
    m.def("check_kind", [](nb::object v, std::string kind, bool none_ok) {
        static const std::pair<const char *, rt::Kind> kinds[] = {
            {"text", rt::Kind::text}, {"map", rt::Kind::map}, {"list", rt::Kind::list},
            {"integer", rt::Kind::integer}, {"float", rt::Kind::floating},
            {"number", rt::Kind::number}, {"bytes", rt::Kind::bytes}, {"bool", rt::Kind::boolean}};
        // With none_ok the result is whatever optional reports. Otherwise require either throws or
        // the comma expression yields true. A kind missing from the table falls through to the
        // ValueError.
        for (auto &[name, k] : kinds)
            if (kind == name) return none_ok ? rt::optional(v, k, "value") : (rt::require(v, k, "value"), true);
        throw nb::value_error("unknown kind");
    }, nb::arg("v").none(), nb::arg("kind"), nb::arg("none_ok"));

    m.def("log", [](std::string name, int level, std::string msg) { rt::Logger(name.c_str()).log(level, msg); });
    m.def("log_lazy", [](std::string name, int level) {
        // Counts runs of the message builder, so 0 tells the caller that the logger skipped
        // building the text.
        int made = 0;
        rt::Logger(name.c_str()).lazy(level, [&] { ++made; return std::string("made lazily"); });
        return made;
    });
    m.def("log_exc", [](std::string name, std::string msg, nb::object exc) {
        rt::Logger(name.c_str()).log_exc(rt::ERROR, msg, exc);
    });

    m.def("py_str", [](nb::object v) { return rt::str(v); }, nb::arg("v").none());
    m.def("py_repr", [](nb::object v) { return rt::repr(v); }, nb::arg("v").none());
    m.def("url_host", [](std::string host) { return rt::url_host(host); });
    m.def("loggable_url", [](std::string url) { return rt::loggable_url(url); });
    m.def("url_secret", [](std::string url) { return rt::url_secret(url); });
    m.def("redacted", [](std::string text, std::string secret) { return rt::redacted(text, {secret}); });
    m.def("without_userinfo", [](nb::object url) { return rt::without_userinfo(url); });
    m.def("utc_now_iso", &rt::utc_now_iso);
    m.def("utc_iso", &rt::utc_iso);
    m.def("utc_datetime", &rt::utc_datetime);
    m.def("b64encode", &rt::b64encode, nb::arg("data").none());
    m.def("uuid4_hex", &rt::uuid4_hex);
    m.def("json_dumps", [](nb::object v) { return rt::json_dumps(v); });
    m.def("json_loads", [](nb::object v) { return rt::json_loads(v); });

    m.def("start_sleeper", [](std::string name, bool daemon, double seconds) {
        // Seconds is captured by value in both lambdas because the thread goes on after this call
        // has returned.
        auto t = rt::PyThread::start(name, daemon, [seconds] {
            // Sleeping without the GIL lets other Python threads run meanwhile.
            rt::wait_without_gil([seconds] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
        });
        return nb::borrow(t.py());
    });
    m.def("start_raiser", [](std::string text) {
        // The exception leaves the thread's body on purpose, to show how PyThread deals with it;
        // text is copied because the thread may outlive the call.
        return nb::borrow(rt::PyThread::start("", true, [text] { throw nb::value_error(text.c_str()); }).py());
    });
    // Each step adds one to owner.steps; the loop ends when owner.done is true.
    m.def("start_counting_loop", [](nb::handle owner, nb::handle stop_event, double pause) {
        auto t = rt::PyThread::start_loop("counting", true, owner, stop_event, 5.0,
                                          [pause](nb::handle self) -> std::optional<double> {
                                              // Checked before the step, so an owner that is
                                              // already done gets no step; the empty optional ends
                                              // the loop.
                                              if (nb::cast<bool>(self.attr("done"))) return std::nullopt;
                                              self.attr("steps") = nb::cast<int>(self.attr("steps")) + 1;
                                              return pause;
                                          });
        return nb::borrow(t.py());
    });
    m.def("join_thread", [](nb::object thread, double timeout) {
        thread.attr("join")(timeout);
        // Python's join returns None whether or not it timed out, so is_alive is what tells the
        // cases apart: true here means the thread has ended.
        return !nb::cast<bool>(thread.attr("is_alive")());
    });

    m.def("make_endpoint", [](nb::object signature) {
        nb::object impl = nb::cpp_function([](nb::kwargs kw) {
            nb::dict d;
            // Copies the keywords into a plain dict, which becomes the coroutine's result, so the
            // caller sees exactly what the endpoint received.
            for (auto [k, v] : kw) d[k] = v;
            return rt::to_python(kwargs_impl(d), "endpoint");
        });
        // The implementation itself accepts only keywords; the signature supplied by the caller is
        // attached to the wrapper here.
        return rt::coroutine_function(impl, "endpoint", "probe.endpoint", signature);
    });
}
