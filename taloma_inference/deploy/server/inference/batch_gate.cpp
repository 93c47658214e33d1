// Dynamic batching on the host's event loop: requests queue as BatchRequest records and
// a detached batch task takes up to batch_size of them after each collection window,
// runs them through one batch_inference call and answers each through its future.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <string>
#include <vector>

#include "taloma/rt.hpp"

namespace nb = nanobind;
namespace rt = taloma::rt;

namespace {

// Control starts in add_request, which appends to batch_queue, schedules a batch task if
// processing_batch is clear, and then awaits the request's future. The task waits out the window,
// slices the front off the queue and schedules a successor if requests remain, before run_batch
// calls the model and post-processes the requests in order. The model call is synchronous and
// holds the event loop, while post-processing is awaited, so a successor can collect meanwhile.
// Shared state is the queue, the lock and the processing_batch flag. Errors that is_ordinary
// accepts end up on request futures, and others, such as cancellation, propagate.
constexpr const char *kModuleName = "taloma_inference.deploy.server.inference.batch_gate";

// Set once at module init and compared by exact type in field(), so a subclass instance takes the
// attribute path there.
PyTypeObject *batch_request_type = nullptr;

// release() gives up ownership without a decref, so the static handles filled from here stay valid
// and run no destructor at process exit, when the interpreter may already be gone.
nb::handle asyncio_attr(const char *name) {
    return nb::object(rt::cached_import("asyncio").attr(name)).release();  // kept for good, like the module
}

// get_running_loop raises RuntimeError outside a running loop, so building a BatchRequest without
// a future needs one.
nb::object running_loop() {
    static nb::handle get = asyncio_attr("get_running_loop");
    return get();
}

// loop.create_future(), without the Python frame when the loop keeps the stock one.
nb::object new_future(nb::handle loop) {
    static nb::handle stock = nb::object(rt::cached_import("asyncio.base_events")
                                             .attr("BaseEventLoop").attr("create_future")).release();
    static nb::handle future_type = asyncio_attr("Future");
    static nb::handle create_name = nb::str("create_future").release();
    static nb::handle loop_kwname = nb::make_tuple("loop").release();
    // The type lookup searches the class and its bases without binding a method. A loop class that
    // overrides create_future yields a different function here, fails the identity test and is
    // called normally at the end.
    PyObject *method = _PyType_Lookup(Py_TYPE(loop.ptr()), create_name.ptr());  // borrowed
    if (method == stock.ptr()) {
        // With zero positional arguments and the name tuple ("loop",), the single array entry is
        // the keyword value: this is Future(loop=loop).
        PyObject *args[] = {loop.ptr()};
        PyObject *f = PyObject_Vectorcall(future_type.ptr(), args, 0, loop_kwname.ptr());
        if (!f) throw nb::python_error();
        return nb::steal(f);
    }
    return loop.attr("create_future")();
}

// Builds the exception without raising it, since a future's set_exception takes an instance.
nb::object make_error(PyObject *type, const std::string &msg) {
    nb::object exc = nb::steal(PyObject_CallOneArg(type, nb::str(msg.c_str(), msg.size()).ptr()));
    if (!exc) throw nb::python_error();
    return exc;
}

// `a, b = value`, with Python's errors.
void unpack_pair(nb::handle value, nb::object &a, nb::object &b) {
    PyObject *v = value.ptr();
    // An exact tuple of two needs no iterator. A tuple of another length falls through, so the
    // code below produces the length error.
    if (PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == 2) {
        a = nb::borrow(PyTuple_GET_ITEM(v, 0));
        b = nb::borrow(PyTuple_GET_ITEM(v, 1));
        return;
    }
    nb::object it = nb::steal(PyObject_GetIter(v));
    if (!it) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
        throw nb::python_error();
    }
    // Results collect here first, so a and b keep their old values if the iterable turns out too
    // short, too long or raises midway. A one-element list fails at i = 1 and reports "expected 2,
    // got 1".
    nb::object items[2];
    for (int i = 0; i < 2; ++i) {
        items[i] = nb::steal(PyIter_Next(it.ptr()));
        if (!items[i]) {
            if (PyErr_Occurred()) throw nb::python_error();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw nb::python_error();
        }
    }
    // A third pull is the way to tell exactly two from more. A null result can mean the end or an
    // error raised by the iterator, so the error state is checked afterwards.
    nb::object extra = nb::steal(PyIter_Next(it.ptr()));
    if (extra) throw nb::value_error("too many values to unpack (expected 2)");
    if (PyErr_Occurred()) throw nb::python_error();
    a = std::move(items[0]);
    b = std::move(items[1]);
}

// ---------------------------------------------------------------------------------------
// BatchRequest

struct BatchRequest {
    // The order matters: construct_request fills the struct by position, and the names in
    // request_params and the indexes in request_vectorcall follow it too. A new field also has to
    // be added to the traverse list, or the collector cannot see the reference it holds.
    nb::object input1, input2, extra_params, apply_post_processing, post_processing_config, future,
        timestamp, stream_key, stream_info, input_hash, camera_info;
};

void construct_request(BatchRequest *self, nb::object input1, nb::object input2, nb::object extra_params,
                       nb::object apply_post_processing, nb::object post_processing_config,
                       nb::object future, nb::object timestamp, nb::object stream_key,
                       nb::object stream_info, nb::object input_hash, nb::object camera_info) {
    // The default future belongs to the loop running at construction, and that is where the batch
    // task must complete it.
    if (future.is_none()) future = new_future(running_loop());
    if (timestamp.is_none()) {
        auto now = std::chrono::system_clock::now().time_since_epoch();
        timestamp = nb::float_(std::chrono::duration<double>(now).count());
    }
    // The memory is allocated but not yet constructed, hence placement new. Creating the future
    // and the time stamp comes first because both can throw, and a throw then leaves no half-built
    // record.
    new (self) BatchRequest{std::move(input1), std::move(input2), std::move(extra_params),
                            std::move(apply_post_processing), std::move(post_processing_config),
                            std::move(future), std::move(timestamp), std::move(stream_key),
                            std::move(stream_info), std::move(input_hash), std::move(camera_info)};
}

// BatchRequest(...) is called once per request: the type's own vectorcall binds the
// arguments by hand (Python's argument errors) instead of the generic __init__ dispatch.
// Subclasses do not inherit it and go through __init__.
const rt::FastParams *request_params;

PyObject *request_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return rt::fast_call([&] {
        PyObject *v[11];
        request_params->bind(args, PyVectorcall_NARGS(nargsf), kwnames, v);
        // A null slot means the caller did not pass that argument. The defaults given below must
        // match those of the bound __init__, which subclasses use: False for
        // apply_post_processing, None for the other optional ones.
        auto arg = [&](int i, PyObject *dflt) { return nb::borrow(v[i] ? v[i] : dflt); };
        nb::object self = nb::inst_alloc(type);
        construct_request(nb::inst_ptr<BatchRequest>(self), arg(0, Py_None), arg(1, Py_None), arg(2, Py_None),
                          arg(3, Py_False), arg(4, Py_None), arg(5, Py_None), arg(6, Py_None), arg(7, Py_None),
                          arg(8, Py_None), arg(9, Py_None), arg(10, Py_None));
        // Marking comes last: if construct_request throws, self is dropped while not ready, and
        // nanobind does not run the destructor over unbuilt fields.
        nb::inst_mark_ready(self);
        return self;
    });
}

// A field of a queued request: read directly from our own records, by attribute from
// anything else the host queues.
nb::object field(nb::handle request, nb::object BatchRequest::*member, const char *name) {
    // inst_ptr does no type check, so the exact type test must come first. The member is returned
    // by value, which gives the caller its own reference even if the field is reassigned later.
    if (Py_TYPE(request.ptr()) == batch_request_type) return nb::inst_ptr<BatchRequest>(request)->*member;
    return request.attr(name);
}

// Clearing keeps the plain values (flags, time stamp, keys): only what can hold a cycle goes.
using BR = BatchRequest;
// Traverse has to report each reference the record owns, or the collector cannot recognise a cycle
// through it. Clear may drop fewer, because breaking one link is enough to free a cycle.
PyType_Slot request_slots[] = {
    {Py_tp_traverse, (void *) rt::traverse_fields<BR, &BR::input1, &BR::input2, &BR::extra_params,
                                                  &BR::apply_post_processing, &BR::post_processing_config, &BR::future,
                                                  &BR::timestamp, &BR::stream_key, &BR::stream_info, &BR::input_hash,
                                                  &BR::camera_info>},
    {Py_tp_clear, (void *) rt::clear_fields<BR, &BR::input1, &BR::input2, &BR::extra_params,
                                            &BR::post_processing_config, &BR::future, &BR::stream_info,
                                            &BR::camera_info>},
    {0, nullptr}};

// ---------------------------------------------------------------------------------------
// DynamicBatchManager

struct DynamicBatchManager {
    // Python code can replace these objects at any time through the properties, so the coroutines
    // copy batch_lock into a local before awaiting it and release the same lock they acquired.
    nb::object logger, batch_size, max_batch_wait_time, model_pool, post_processing_fn, batch_queue, batch_lock;
    // True means a batch task is scheduled to come for the queue, so enqueuing code need not start
    // another. It goes back to false when a task finds or leaves the queue empty, or when
    // fail_batch runs.
    bool processing_batch = false;
};

// The pointer lives inside the Python instance, so each coroutine also holds self as an owned
// parameter to keep it valid across awaits.
DynamicBatchManager *manager(nb::handle self) { return nb::inst_ptr<DynamicBatchManager>(self); }

// A method of `obj` called by its interned name, with Python's lookup (no bound method).
nb::object call_method(nb::handle obj, nb::handle name, nb::handle arg = nb::handle()) {
    // Without an argument the count is 1 and the null second slot is not read. The offset flag
    // lets the callee change args[0] temporarily, which is fine for a local array.
    PyObject *args[] = {obj.ptr(), arg.ptr()};
    PyObject *r = PyObject_VectorcallMethod(name.ptr(), args,
                                            (arg.is_valid() ? 2 : 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Sections under batch_lock never suspend, so while nobody holds the lock a section
// cannot interleave with a holder and runs without taking it; the lock is awaited only
// when other code holds it.
bool lock_is_held(nb::handle lock) {
    // asyncio.Lock.locked() answers its `_locked` field: read it directly from a plain
    // lock, call the method on anything else.
    static nb::handle lock_type = asyncio_attr("Lock");
    // The shortcut needs the exact type, since a subclass may override locked(). If the instance
    // dictionary is absent or the entry is not a real bool, control falls through to the method
    // call.
    if (Py_TYPE(lock.ptr()) == (PyTypeObject *) lock_type.ptr()) {
        PyObject **dict = _PyObject_GetDictPtr(lock.ptr());
        PyObject *v = dict && *dict ? PyDict_GetItemWithError(*dict, rt::literal_str("_locked").ptr()) : nullptr;
        if (v == Py_True || v == Py_False) return v == Py_True;
        // A null from PyDict_GetItemWithError means either a missing key or a failed lookup, and
        // the error state alone tells them apart.
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return rt::truthy(call_method(lock, rt::literal_str("locked")));
}

// Runs `body`, then releases the lock when this code took it, also when `body` throws.
template <class F>
void run_then_release(nb::handle lock, bool held, F &&body) {
    // Here held means that the caller found the lock taken and then acquired it, so it must be
    // released exactly once on either path. The body is a plain callable and cannot suspend, which
    // is what the uncontended case relies on.
    try {
        body();
    } catch (...) {
        if (held) lock.attr("release")();
        throw;
    }
    if (held) lock.attr("release")();
}

// Declared ahead because start_batch_task and process_batch_impl refer to each other: a run that
// leaves requests behind starts the next one.
rt::Coro process_batch_impl(nb::object self);

void start_batch_task(nb::handle self) {
    // The borrowed reference becomes the coroutine's own, which keeps the manager alive until the
    // task ends even if the host drops it.
    nb::object coro = rt::to_python(process_batch_impl(nb::borrow(self)), "DynamicBatchManager._process_batch");
    running_loop().attr("create_task")(coro);
}

// Completes the request's future once: a future already done (its caller stopped
// waiting) is left as it is.
void complete_request(nb::handle request, const char *method, nb::handle value) {
    static nb::handle done = rt::literal_str("done");
    nb::object future = field(request, &BatchRequest::future, "future");
    // asyncio raises InvalidStateError when a finished or cancelled future is set again. Nothing
    // suspends between the check and the set, so the answer of done() still holds. This also lets
    // fail_batch go over requests that were already answered.
    if (!rt::truthy(call_method(future, done))) call_method(future, rt::literal_str(method), value);
}

void fail_request(nb::handle request, nb::handle exc) { complete_request(request, "set_exception", exc); }
void answer_request(nb::handle request, nb::handle value) { complete_request(request, "set_result", value); }

// Distinct keys as Python shows a set: {'a', None}.
std::string render_key_set(const std::vector<nb::object> &keys) {
    // A real Python set supplies Python's own equality and formatting, so duplicates collapse by
    // ==. An unhashable key makes PySet_Add fail, and that error leaves this function.
    nb::object s = nb::steal(PySet_New(nullptr));
    if (!s) throw nb::python_error();
    for (const nb::object &k : keys)
        if (PySet_Add(s.ptr(), k.ptr()) < 0) throw nb::python_error();
    return rt::repr(s);
}

bool equal(nb::handle a, nb::handle b) {
    // Identical objects count as equal without calling __eq__, so a NaN object equals itself here.
    // A negative result is an error raised by the comparison, not "unequal".
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// One map of extra parameters for the whole batch.
nb::object merge_extra_params(const std::vector<nb::object> &params) {
    // Nothing is combined: one request's map is chosen for the whole batch. Equal values return
    // the first, so [None, None] gives None. Otherwise the first non-empty dict wins: [{}, {"a":
    // 1}, {"b": 2}] gives {"a": 1}, and "b" is not passed on. With [None, {}] no dict has entries,
    // so a new empty one is returned. The list must not be empty, as params[0] is read.
    bool all_equal = true;
    for (size_t i = 1; i < params.size() && all_equal; ++i) all_equal = equal(params[i], params[0]);
    if (all_equal) return params[0];
    for (const nb::object &p : params)
        if (PyDict_Check(p.ptr()) && PyDict_GET_SIZE(p.ptr()) > 0) return p;
    return nb::dict();
}

// Fails every taken request with what broke the run, then lets the next run start.
rt::Coro fail_batch(nb::object self, nb::list current_batch, nb::object unexpected) {
    DynamicBatchManager *m = manager(self);
    if (rt::logger_enabled(m->logger, rt::ERROR))
        m->logger.attr("error")("Batch processing failed: " + rt::str(unexpected));
    for (nb::handle r : current_batch) {
        // One request whose future cannot be set must not keep the others from being answered, so
        // ordinary errors are dropped per request.
        try {
            fail_request(r, unexpected);
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e.value())) throw;
        }
    }
    nb::object lock = m->batch_lock;
    // Clearing the flag is what lets the next add_request or flush_queue start a task. The direct
    // write is enough when the lock is free, because nothing suspends between the check and the
    // write.
    if (lock_is_held(lock)) {
        co_await rt::py_await(lock.attr("acquire")());
        m->processing_batch = false;
        lock.attr("release")();
    } else {
        m->processing_batch = false;
    }
    co_return nb::none();
}

// Runs the model over the taken requests: their results and how many there are, or a
// null object when the whole batch failed (each request then failed with the error).
nb::object infer_batch(DynamicBatchManager *m, const nb::list &current_batch, Py_ssize_t &result_count) {
    const Py_ssize_t count = (Py_ssize_t) current_batch.size();
    // Needs at least one request; process_batch_impl returns before this point when the slice was
    // empty.
    nb::object first = current_batch[0];
    nb::list batch_input1;
    std::vector<nb::object> input2s, extra_params, stream_keys;
    input2s.reserve(count);
    extra_params.reserve(count);
    stream_keys.reserve(count);
    bool any_input2 = false;
    for (nb::handle r : current_batch) {
        batch_input1.append(field(r, &BatchRequest::input1, "input1"));
        input2s.push_back(field(r, &BatchRequest::input2, "input2"));
        any_input2 = any_input2 || !input2s.back().is_none();
        extra_params.push_back(field(r, &BatchRequest::extra_params, "extra_params"));
        stream_keys.push_back(field(r, &BatchRequest::stream_key, "stream_key"));
    }
    nb::object batch_input2 = nb::none();
    // With no second input in the batch the model gets None, not a list of Nones. If at least one
    // request has it, the list keeps one slot per request, for example [None, x, None], so
    // positions still match batch_input1.
    if (any_input2) {
        nb::list l;
        for (nb::object &v : input2s) l.append(v);
        batch_input2 = l;
    }
    // One key, info and hash go to the model for the whole batch, taken from the oldest request.
    // Differing keys are logged but do not split the batch.
    nb::object stream_key = stream_keys[0];
    nb::object stream_info = field(first, &BatchRequest::stream_info, "stream_info");
    nb::object input_hash = field(first, &BatchRequest::input_hash, "input_hash");

    nb::object logger = m->logger;
    bool same_key = true;
    for (Py_ssize_t i = 1; i < count && same_key; ++i) same_key = equal(stream_keys[i], stream_key);
    if (same_key) {
        if (rt::logger_enabled(logger, rt::DEBUG))
            logger.attr("debug")("Processing batch size=" + std::to_string(count) +
                                 " stream_key=" + rt::str(stream_key));
    } else if (rt::logger_enabled(logger, rt::WARNING)) {
        logger.attr("warning")("Batch contains requests with different stream keys: " +
                               render_key_set(stream_keys) + ". Using first request's stream key: " +
                               rt::str(stream_key) +
                               " for model inference, but individual stream keys for post-processing.");
    }

    // This runs outside the try below, so an error from comparing the maps goes to run_batch's
    // handler and from there to fail_batch, which logs it.
    nb::object merged = merge_extra_params(extra_params);

    // The model call: any failure here is the whole batch's failure.
    nb::object results;
    bool batch_failed = false;
    try {
        nb::object answer = m->model_pool.attr("batch_inference")(batch_input1, batch_input2, merged,
                                                                  stream_key, stream_info, input_hash);
        nb::object success;
        unpack_pair(answer, results, success);
        if (!rt::truthy(success)) rt::raise_text(PyExc_RuntimeError, "Batch inference failed");
        // run_batch fetches results by index and needs their count up front, so a generator or a
        // dict is refused here and the whole batch fails with this TypeError.
        if (!PySequence_Check(results.ptr()))
            throw nb::type_error(("Batch inference results must be a sequence, not " +
                                  rt::type_name(results)).c_str());
        result_count = PySequence_Size(results.ptr());
        if (result_count < 0) throw nb::python_error();
    } catch (...) {
        nb::object exc = rt::current_exception_object();
        if (!rt::is_ordinary(exc)) throw;
        for (nb::handle r : current_batch) fail_request(r, exc);
        batch_failed = true;
    }
    // The futures already carry the error, and processing_batch was settled when the batch was
    // taken, so nothing else needs undoing.
    if (batch_failed) return nb::object();

    if (rt::logger_enabled(logger, rt::DEBUG))
        logger.attr("debug")("Batch inference executed items=" + std::to_string(count) +
                             " stream_key=" + rt::str(stream_key));

    return results;
}

// Returns what the host's function returns, which run_batch then awaits. The key and stream info
// here are the request's own, unlike in the model call.
nb::object start_post_processing(DynamicBatchManager *m, nb::handle request, nb::handle result) {
    return m->post_processing_fn(result, field(request, &BatchRequest::input1, "input1"),
                                 field(request, &BatchRequest::post_processing_config, "post_processing_config"),
                                 field(request, &BatchRequest::stream_key, "stream_key"),
                                 field(request, &BatchRequest::stream_info, "stream_info"),
                                 field(request, &BatchRequest::camera_info, "camera_info"));
}

// The taken requests are a parameter here, seen by the collector: their futures lead to
// the callers' tasks and on to this manager. Nothing else that leads to a request is
// kept across an await.
rt::Coro run_batch(nb::object self, nb::list current_batch) {
    DynamicBatchManager *m = manager(self);
    nb::object unexpected;  // a failure outside the per-request and batch handling
    try {
        const Py_ssize_t count = (Py_ssize_t) current_batch.size();
        Py_ssize_t result_count = 0;
        nb::object results = infer_batch(m, current_batch, result_count);
        if (!results.is_valid()) co_return nb::none();
        // The smaller count bounds the pairing. With 4 requests and 3 results, three are answered
        // and the fourth fails in the loop after this one; with 5 results, the fifth is ignored.
        const Py_ssize_t paired = result_count < count ? result_count : count;
        for (Py_ssize_t k = 0; k < paired; ++k) {
            // Declared outside the inner block because they must outlive it: pending is awaited,
            // and pair or failure is delivered at the end of the iteration.
            nb::object pair, failure, pending;
            {  // the request and its result stay out of the suspended frame
                nb::object request = current_batch[k];
                nb::object result = nb::steal(PySequence_GetItem(results.ptr(), k));
                if (!result) throw nb::python_error();
                if (!rt::truthy(field(request, &BatchRequest::apply_post_processing, "apply_post_processing"))) {
                    // Callers receive a pair in either case, so a request without post-processing
                    // gets None as the second half.
                    answer_request(request, nb::make_tuple(result, nb::none()));
                    continue;
                }
                // The host's function can raise before it returns anything to await. The error is
                // kept and fails this request alone, and the loop goes on to the next.
                try {
                    pending = start_post_processing(m, request, result);
                } catch (...) {
                    failure = rt::current_exception_object();
                    if (!rt::is_ordinary(failure)) throw;
                }
            }
            if (!failure) {
                try {
                    // Requests are post-processed one after another, so a slow one delays those
                    // behind it in the same batch. A result that does not unpack into two values
                    // fails its own request.
                    nb::object processed = co_await rt::py_await(std::move(pending));
                    nb::object processed_result, post_processing_result;
                    unpack_pair(processed, processed_result, post_processing_result);
                    pair = nb::make_tuple(processed_result, post_processing_result);
                } catch (...) {
                    failure = rt::current_exception_object();
                    if (!rt::is_ordinary(failure)) throw;
                }
            }
            if (failure)
                fail_request(current_batch[k], failure);
            else
                answer_request(current_batch[k], pair);
        }
        for (Py_ssize_t k = paired; k < count; ++k)
            fail_request(current_batch[k],
                         make_error(PyExc_RuntimeError, "Batch inference returned " + std::to_string(result_count) +
                                                            " results for " + std::to_string(count) + " requests"));
        co_return nb::none();
    } catch (...) {
        // C++ does not allow co_await inside a catch handler, so the error is stored and
        // fail_batch is awaited after the handler ends.
        unexpected = rt::current_exception_object();
        if (!rt::is_ordinary(unexpected)) throw;
    }

    co_return co_await rt::py_await(rt::to_python(fail_batch(self, std::move(current_batch), std::move(unexpected)),
                                                  "DynamicBatchManager._process_batch"));
}

rt::Coro process_batch_impl(nb::object self) {
    DynamicBatchManager *m = manager(self);
    nb::list current_batch;
    nb::object unexpected;  // a failure outside the per-request and batch handling
    try {
        // The window is read when the task starts, so a change to max_batch_wait_time affects
        // later tasks, not one already sleeping.
        nb::object wait = m->max_batch_wait_time;
        if (PyFloat_CheckExact(wait.ptr()) && PyFloat_AS_DOUBLE(wait.ptr()) <= 0.0) {
            co_await rt::yield_now();  // what asyncio.sleep does for no delay
        } else {
            static nb::handle sleep = asyncio_attr("sleep");
            co_await rt::py_await(sleep(wait));
        }

        nb::object lock = m->batch_lock;
        bool held = lock_is_held(lock);
        if (held) co_await rt::py_await(lock.attr("acquire")());
        bool empty = false;
        run_then_release(lock, held, [&] {
            nb::object queue = m->batch_queue;
            // Clearing the flag here matters: if it stayed true with no task pending, later
            // requests would queue without anyone coming for them.
            if (nb::len(queue) == 0) {
                m->processing_batch = false;
                empty = true;
            } else {
                int overflow = 0;
                // A Python int can exceed 64 bits. For 2**70 overflow is 1 and end becomes the
                // largest index, which takes the whole queue because slices clamp. The value -1 is
                // also the error return, hence the PyErr_Occurred check.
                long long n = PyLong_AsLongLongAndOverflow(m->batch_size.ptr(), &overflow);
                if (n == -1 && PyErr_Occurred()) throw nb::python_error();
                // The setter keeps the field at 1 or more; a slice from the end would
                // take the wrong requests, so never trust it here.
                if (overflow < 0 || (overflow == 0 && n < 1)) throw nb::value_error("batch_size must be at least 1");
                Py_ssize_t end = overflow > 0 ? PY_SSIZE_T_MAX : (Py_ssize_t) n;
                // Copy first, then delete the same range; with no suspension in between, no append
                // can slip in. With batch_size 8 and 11 queued, this takes the oldest 8 and leaves
                // 3 for the next task.
                nb::object taken = nb::steal(PySequence_GetSlice(queue.ptr(), 0, end));
                if (!taken) throw nb::python_error();
                if (PySequence_DelSlice(queue.ptr(), 0, end) < 0) throw nb::python_error();
                // Stored before the next task is started, so if that step throws, fail_batch still
                // has the taken requests and can answer them.
                current_batch = nb::list(taken);
                if (nb::len(queue) == 0)
                    m->processing_batch = false;
                else
                    start_batch_task(self);  // runs once this run gives up the loop
            }
        });
        if (empty || current_batch.size() == 0) co_return nb::none();  // a host's queue may slice to nothing
    } catch (...) {
        unexpected = rt::current_exception_object();
        if (!rt::is_ordinary(unexpected)) throw;
    }

    // If the failure came before the slice, current_batch is empty: fail_batch then logs the error
    // and clears the flag, and the requests stay queued.
    if (unexpected.is_valid())
        co_return co_await rt::py_await(rt::to_python(fail_batch(self, std::move(current_batch), std::move(unexpected)),
                                                      "DynamicBatchManager._process_batch"));
    // Moving the list leaves this suspended frame without a reference to the requests, which
    // run_batch's parameter now holds.
    co_return co_await rt::py_await(
        rt::to_python(run_batch(self, std::move(current_batch)), "DynamicBatchManager._process_batch"));
}

rt::Coro add_request_impl(nb::object self, nb::object request) {
    DynamicBatchManager *m = manager(self);
    nb::object lock = m->batch_lock;
    bool held = lock_is_held(lock);
    if (held) co_await rt::py_await(lock.attr("acquire")());
    run_then_release(lock, held, [&] {
        nb::object queue = m->batch_queue;
        // The shortcut is for an exact list; a subclass or another queue type gets its own append
        // called.
        if (PyList_CheckExact(queue.ptr())) {
            if (PyList_Append(queue.ptr(), request.ptr()) < 0) throw nb::python_error();
        } else {
            queue.attr("append")(request);
        }
        // The first of several requests arriving within one window starts the task, and the others
        // find the flag set and just join the queue. The flag is set before scheduling, in the
        // same uninterrupted section.
        if (!m->processing_batch) {
            m->processing_batch = true;
            start_batch_task(self);
        }
    });

    nb::object failure;
    try {
        // Cancelling the caller does not take its request out of the queue: it still goes through
        // the model, and complete_request skips the finished future.
        nb::object value = co_await rt::py_await(field(request, &BatchRequest::future, "future"));
        co_return value;
    } catch (...) {
        failure = rt::current_exception_object();
        if (!rt::is_ordinary(failure)) throw;  // a cancelled caller stays cancelled
    }
    // Each ordinary failure reaches the caller as a RuntimeError with the original message
    // appended and the original exception attached as its cause.
    rt::raise_with_cause(PyExc_RuntimeError, "Dynamic batch inference failed: " + rt::str(failure), failure);
}

rt::Coro flush_queue_impl(nb::object self) {
    DynamicBatchManager *m = manager(self);
    nb::object lock = m->batch_lock;
    bool held = lock_is_held(lock);
    if (held) co_await rt::py_await(lock.attr("acquire")());
    Py_ssize_t remaining_items = 0;
    run_then_release(lock, held, [&] {
        // The count is taken at this moment and returned without waiting for any batch. A task
        // started here still sleeps through the usual window and takes at most batch_size
        // requests, chaining further tasks for the rest.
        remaining_items = nb::len(m->batch_queue);
        if (remaining_items > 0 && !m->processing_batch) {
            m->processing_batch = true;
            start_batch_task(self);
        }
    });
    co_return nb::int_(remaining_items);
}

void check_batch_size(nb::handle batch_size) {
    rt::require_int(batch_size, "batch_size");
    // Below 1 no request would ever be taken and batch tasks would chain forever.
    if (PyObject_RichCompareBool(batch_size.ptr(), nb::int_(1).ptr(), Py_LT) == 1)
        throw nb::value_error("batch_size must be at least 1");
}

void set_batch_size(DynamicBatchManager &m, nb::object value) {
    // Validation precedes the assignment, so a rejected value leaves the old size in force. A new
    // size applies from the next slice.
    check_batch_size(value);
    m.batch_size = std::move(value);
}

void set_max_batch_wait_time(DynamicBatchManager &m, nb::object value) {
    m.max_batch_wait_time = rt::finite_float(value, "max_batch_wait_time");
}

void construct_manager(DynamicBatchManager *self, nb::object batch_size, nb::object max_batch_wait_time,
                       nb::object model_pool, nb::object post_processing_fn) {
    // Both settings are checked before the placement new below, so bad arguments raise while the
    // instance is still unconstructed.
    check_batch_size(batch_size);
    nb::object wait = rt::finite_float(max_batch_wait_time, "max_batch_wait_time");
    static nb::handle get_logger = nb::object(rt::cached_import("logging").attr("getLogger")).release();
    nb::object logger = get_logger(kModuleName);
    static nb::handle lock_type = asyncio_attr("Lock");
    nb::object lock = lock_type();
    new (self) DynamicBatchManager{std::move(logger), std::move(batch_size), std::move(wait),
                                   std::move(model_pool), std::move(post_processing_fn), nb::list(),
                                   std::move(lock), false};
}

// add_request runs once per request: a plain fast-call method.
const rt::FastParams *add_request_params;

PyObject *add_request_fast(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return rt::fast_call([&] {
        PyObject *v[1];
        add_request_params->bind(args, nargs, kwnames, v);
        // This method bypasses nanobind's dispatcher, so it has to check for itself that __init__
        // has run; an instance made through __new__ alone holds unconstructed fields.
        if (!nb::inst_ready(self)) rt::raise_text(PyExc_TypeError, "DynamicBatchManager is not initialised");
        return rt::to_python(add_request_impl(nb::borrow(self), nb::borrow(v[0])), "DynamicBatchManager.add_request");
    });
}

// The cast through a plain function pointer type avoids a mismatch warning, and the METH flags
// tell Python the real signature. The text before "--" in the docstring becomes the signature
// shown by inspect.
PyMethodDef add_request_def = {
    "add_request", (PyCFunction) (void (*)()) add_request_fast, METH_FASTCALL | METH_KEYWORDS,
    "add_request($self, /, batch_request)\n--\n\nQueues the request and answers its result pair once its "
    "batch has run (a coroutine)."};

using DBM = DynamicBatchManager;
// The pool, the callback and the queue are what Clear drops; the queued requests lead through
// their futures to callers' tasks and back to this manager.
PyType_Slot manager_slots[] = {
    {Py_tp_traverse, (void *) rt::traverse_fields<DBM, &DBM::logger, &DBM::batch_size, &DBM::max_batch_wait_time,
                                                  &DBM::model_pool, &DBM::post_processing_fn, &DBM::batch_queue,
                                                  &DBM::batch_lock>},
    {Py_tp_clear, (void *) rt::clear_fields<DBM, &DBM::model_pool, &DBM::post_processing_fn, &DBM::batch_queue>},
    {0, nullptr}};

}  // namespace

TALOMA_MODULE(batch_gate, m,
              "Dynamic batching: queues inference requests on the event loop and runs them as batches.") {
    auto request_cls =
        nb::class_<BatchRequest>(m, "BatchRequest", nb::type_slots(request_slots))
            .def("__init__", &construct_request, nb::arg("input1").none(), nb::arg("input2").none() = nb::none(),
                 nb::arg("extra_params").none() = nb::none(), nb::arg("apply_post_processing").none() = false,
                 nb::arg("post_processing_config").none() = nb::none(), nb::arg("future").none() = nb::none(),
                 nb::arg("timestamp").none() = nb::none(), nb::arg("stream_key").none() = nb::none(),
                 nb::arg("stream_info").none() = nb::none(), nb::arg("input_hash").none() = nb::none(),
                 nb::arg("camera_info").none() = nb::none())
            .def_rw("input1", &BatchRequest::input1, nb::arg("value").none())
            .def_rw("input2", &BatchRequest::input2, nb::arg("value").none())
            .def_rw("extra_params", &BatchRequest::extra_params, nb::arg("value").none())
            .def_rw("apply_post_processing", &BatchRequest::apply_post_processing, nb::arg("value").none())
            .def_rw("post_processing_config", &BatchRequest::post_processing_config, nb::arg("value").none())
            .def_rw("future", &BatchRequest::future, nb::arg("value").none())
            .def_rw("timestamp", &BatchRequest::timestamp, nb::arg("value").none())
            .def_rw("stream_key", &BatchRequest::stream_key, nb::arg("value").none())
            .def_rw("stream_info", &BatchRequest::stream_info, nb::arg("value").none())
            .def_rw("input_hash", &BatchRequest::input_hash, nb::arg("value").none())
            .def_rw("camera_info", &BatchRequest::camera_info, nb::arg("value").none());
    batch_request_type = reinterpret_cast<PyTypeObject *>(request_cls.ptr());
    // Allocated once and not freed, because the type may be called for as long as it exists. It
    // must be set before tp_vectorcall, whose function dereferences it.
    request_params = new rt::FastParams("BatchRequest.__init__", {"input1", "input2", "extra_params", "apply_post_processing",
                                                         "post_processing_config", "future", "timestamp", "stream_key",
                                                         "stream_info", "input_hash", "camera_info"},
                                        1);
    batch_request_type->tp_vectorcall = request_vectorcall;

    add_request_params = new rt::FastParams("DynamicBatchManager.add_request", {"batch_request"}, 1);
    // The two settings go through checking setters, while the other fields are plain read-write
    // attributes. That is why the coroutines handle queues and locks of other types.
    auto manager_cls = nb::class_<DynamicBatchManager>(m, "DynamicBatchManager", nb::type_slots(manager_slots))
        .def("__init__", &construct_manager, nb::arg("batch_size").none(), nb::arg("max_batch_wait_time").none(),
             nb::arg("model_pool").none(), nb::arg("post_processing_fn").none())
        .def_rw("logger", &DynamicBatchManager::logger, nb::arg("value").none())
        .def_prop_rw("batch_size", [](DynamicBatchManager &m) { return m.batch_size; }, &set_batch_size,
                     nb::arg("value").none())
        .def_prop_rw("max_batch_wait_time", [](DynamicBatchManager &m) { return m.max_batch_wait_time; },
                     &set_max_batch_wait_time, nb::arg("value").none())
        .def_rw("model_pool", &DynamicBatchManager::model_pool, nb::arg("value").none())
        .def_rw("post_processing_fn", &DynamicBatchManager::post_processing_fn, nb::arg("value").none())
        .def_rw("batch_queue", &DynamicBatchManager::batch_queue, nb::arg("value").none())
        .def_rw("batch_lock", &DynamicBatchManager::batch_lock, nb::arg("value").none())
        .def_rw("processing_batch", &DynamicBatchManager::processing_batch)
        .def("flush_queue",
             [](nb::pointer_and_handle<DynamicBatchManager> self) {
                 // The handle form of self is needed to take a Python reference for the coroutine,
                 // which a bare C++ pointer would not give.
                 return rt::to_python(flush_queue_impl(nb::borrow(self.h)), "DynamicBatchManager.flush_queue");
             })
        .def("_process_batch",
             [](nb::pointer_and_handle<DynamicBatchManager> self) {
                 return rt::to_python(process_batch_impl(nb::borrow(self.h)), "DynamicBatchManager._process_batch");
             })
        .def("get_stats", [](DynamicBatchManager &self) {
            nb::dict stats;
            stats["batch_size"] = self.batch_size;
            stats["max_batch_wait_time"] = self.max_batch_wait_time;
            // Counts waiting requests; those already taken by a running batch are not included. No
            // lock is needed for this snapshot, as it does not suspend.
            stats["current_queue_size"] = nb::len(self.batch_queue);
            stats["processing_batch"] = self.processing_batch;
            return stats;
        });
    rt::add_method(manager_cls, &add_request_def);
}
