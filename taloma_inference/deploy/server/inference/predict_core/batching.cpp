// Batch inference, the dynamic-batching hand-off, flush and statistics.
#include "interface.hpp"

namespace taloma::predict {

namespace {

nb::object running_loop() {
    // _get_running_loop answers None outside a loop, where get_running_loop would raise;
    // manager_for_running_loop depends on that.
    PyObject *loop = PyObject_CallNoArgs(rt::cached_import("asyncio").attr("_get_running_loop").ptr());
    if (!loop) throw_current();
    return nb::steal(loop);
}

// A loop that is gone or closed no longer holds on to a batch manager.
bool loop_alive(nb::handle ref) {
    // The result is borrowed, and is None once the loop has been collected.
    PyObject *loop = PyWeakref_GetObject(ref.ptr());
    if (loop == Py_None) return false;
    nb::object closed = own(PyObject_CallMethodNoArgs(loop, names().is_closed));
    return !rt::truthy(closed);
}

// Compares identity. A dead reference yields None, so callers must rule out a None loop first, as
// manager_for_running_loop does.
bool same_loop(nb::handle ref, nb::handle loop) { return PyWeakref_GetObject(ref.ptr()) == loop.ptr(); }

// Identical objects count as equal without calling __eq__. A comparison that raises, as with dicts
// holding NumPy arrays, is passed on as the Python error.
bool list_equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw_current();
    return r == 1;
}

}  // namespace

// Keeps one batch manager per event loop. The first loop to ask owns batch_gate; a second loop,
// while the first is alive, gets its own entry in loop_gates; once the owner is closed or
// collected, the next loop without an entry takes batch_gate over.
nb::object InferenceInterface::manager_for_running_loop(bool create) {
    if (batch_gate.is_none()) return nb::none();
    nb::object loop = running_loop();
    // Outside a loop the shared manager is returned without claiming it for anyone.
    if (loop.is_none()) return batch_gate;

    // Looks up this loop and drops dead entries on the way, releasing their managers. The walk
    // stops at a match, so dead entries behind it wait for a later call.
    for (auto it = loop_gates.begin(); it != loop_gates.end();) {
        if (same_loop(it->first, loop)) return it->second;
        if (!loop_alive(it->first)) {
            it = loop_gates.erase(it);
            continue;
        }
        ++it;
    }
    // Ownership counts only while gate_owned is the very object now in batch_gate; replacing
    // batch_gate voids the old claim.
    bool owned = gate_owned.is_valid() && gate_owned.ptr() == batch_gate.ptr() && gate_owner_ref.is_valid();
    if (owned && same_loop(gate_owner_ref, loop)) return batch_gate;
    // The claim is made even when create is false, so asking for statistics can be what binds
    // batch_gate to a loop.
    if (!owned || !loop_alive(gate_owner_ref)) {
        // A weak reference, so that owning the manager doesn't keep a finished loop alive.
        gate_owner_ref = own(PyWeakref_NewRef(loop.ptr(), nullptr));
        gate_owned = batch_gate;
        return batch_gate;
    }
    if (!create) return nb::none();
    // Another loop owns batch_gate: this loop gets a manager of its own.
    nb::object self = nb::borrow(PyWeakref_GetObject(self_weak.ptr()));
    // Fetched as a Python attribute, so an override in a subclass or on the instance is the one
    // the manager calls.
    nb::object fn = self.attr("_apply_post_processing");
    PyObject *args[] = {batch_size.ptr(), max_batch_wait_time.ptr(), model_pool.ptr(), fn.ptr()};
    // No positional arguments: the four values are matched by order with the names in
    // kw_batch_manager, and the two must change together.
    nb::object manager = own(PyObject_Vectorcall(outside().DynamicBatchManager, args, 0, names().kw_batch_manager));
    loop_gates.emplace_back(own(PyWeakref_NewRef(loop.ptr(), nullptr)), manager);
    return manager;
}

nb::object InferenceInterface::batch_stats() {
    nb::object stats = own(PyDict_New());
    if (PyDict_SetItemString(stats.ptr(), "dynamic_batching_enabled", dynamic_batching.ptr()) < 0 ||
        PyDict_SetItemString(stats.ptr(), "batch_size", batch_size.ptr()) < 0 ||
        PyDict_SetItemString(stats.ptr(), "max_batch_wait_time", max_batch_wait_time.ptr()) < 0)
        throw_current();
    if (batch_gate.is_none()) {
        if (PyDict_SetItemString(stats.ptr(), "current_queue_size", nb::int_(0).ptr()) < 0 ||
            PyDict_SetItemString(stats.ptr(), "processing_batch", Py_False) < 0)
            throw_current();
        return stats;
    }
    nb::object manager = manager_for_running_loop(false);
    // When another loop owns batch_gate and this one has no manager yet, the figures reported are
    // those of the owner's queue.
    if (manager.is_none()) manager = batch_gate;
    nb::object theirs = own(PyObject_CallMethodNoArgs(manager.ptr(), names().get_stats));
    // The manager's entries are merged last and replace any of the same name set above.
    if (PyDict_Update(stats.ptr(), theirs.ptr()) < 0) throw_current();
    return stats;
}

// Queues one request with this loop's manager and waits for its answer, which is returned as it
// comes.
rt::Coro dynamic_body(nb::object self, nb::object input1, nb::object input2, nb::object extra_params,
                      nb::object apply_pp, nb::object pp_config, nb::object stream_key,
                      nb::object stream_info, nb::object input_hash, nb::object camera_info) {
    nb::object waiting;
    {  // the manager and the request (whose future wakes this task) stay out of the suspended frame
        InferenceInterface &w = iface(self);
        nb::object manager = w.manager_for_running_loop(true);
        if (manager.is_none()) rt::raise_text(PyExc_RuntimeError, "Dynamic batching is not enabled: no batch manager");
        PyObject *args[] = {input1.ptr(),    input2.ptr(),      extra_params.ptr(), apply_pp.ptr(), pp_config.ptr(),
                            stream_key.ptr(), stream_info.ptr(), input_hash.ptr(),  camera_info.ptr()};
        // Nine keyword values, in the order of the names in kw_batch_request.
        nb::object request = own(PyObject_Vectorcall(outside().BatchRequest, args, 0, names().kw_batch_request));
        PyObject *margs[] = {manager.ptr(), request.ptr()};
        // The count of 2 includes the manager in slot 0, and the flag permits the callee to
        // overwrite that slot during the call.
        waiting = own(PyObject_VectorcallMethod(names().add_request, margs, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    nb::object r = co_await rt::py_await(std::move(waiting));
    co_return r;
}

// Answers 0 when batching is off or this loop has no manager; otherwise returns what flush_queue
// yields. Managers of other loops aren't touched.
rt::Coro flush_body(nb::object self) {
    InferenceInterface &w = iface(self);
    if (!rt::truthy(w.dynamic_batching) || w.batch_gate.is_none()) co_return nb::int_(0);
    nb::object manager = w.manager_for_running_loop(false);
    // A loop that never queued anything has nothing to flush.
    if (manager.is_none()) co_return nb::int_(0);
    nb::object waiting = own(PyObject_CallMethodNoArgs(manager.ptr(), names().flush_queue));
    manager.reset();  // held by self, which the collector sees
    nb::object r = co_await rt::py_await(std::move(waiting));
    co_return r;
}

rt::Coro batch_body(nb::object self, nb::object batch_input1, nb::object batch_input2,
                    nb::object batch_extra_params, nb::object apply_pp, nb::object configs,
                    nb::object stream_key, nb::object stream_info, nb::object input_hash,
                    nb::object camera_info) {
    (void) camera_info;
    // There is no co_await in this body, so the model call and post-processing run through without
    // giving the event loop a turn.
    InferenceInterface &w = iface(self);
    w.touch_latest();
    // Unchecked list access: the caller must pass real lists here, and lists or None for the
    // optional ones.
    Py_ssize_t n = PyList_GET_SIZE(batch_input1.ptr());
    if (n == 0) rt::raise_text(PyExc_ValueError, "Batch input cannot be empty");
    // None and an empty list both mean "not given". With three inputs, [] passes and a list of two
    // is refused.
    auto mismatched = [n](nb::handle list) {
        return !list.is_none() && PyList_GET_SIZE(list.ptr()) > 0 && PyList_GET_SIZE(list.ptr()) != n;
    };
    if (mismatched(batch_input2)) rt::raise_text(PyExc_ValueError, "batch_input2 must have the same length as batch_input1");
    if (mismatched(batch_extra_params))
        rt::raise_text(PyExc_ValueError, "batch_extra_params must have the same length as batch_input1");
    if (mismatched(configs))
        rt::raise_text(PyExc_ValueError, "post_processing_configs must have the same length as batch_input1");

    // One extra-parameters map serves the whole batch.
    nb::object merged;
    // Equal entries use the first; otherwise the first non-empty entry serves every input, so [{},
    // {"a": 1}, {"a": 2}] gives {"a": 1} and the last map is ignored. If all differ yet are empty,
    // a new dict is used.
    if (!batch_extra_params.is_none() && PyList_GET_SIZE(batch_extra_params.ptr()) > 0) {
        PyObject *list = batch_extra_params.ptr();
        nb::object first = nb::borrow(PyList_GET_ITEM(list, 0));
        bool all_equal = true;
        // The size is read again each round because a comparison can run Python code that alters
        // the list.
        for (Py_ssize_t i = 1; i < PyList_GET_SIZE(list) && all_equal; ++i)
            all_equal = list_equal(nb::borrow(PyList_GET_ITEM(list, i)), first);
        if (all_equal) {
            merged = first;
        } else {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
                nb::object entry = nb::borrow(PyList_GET_ITEM(list, i));
                if (rt::truthy(entry)) {
                    merged = entry;
                    break;
                }
            }
        }
    }
    // Tests for "nothing chosen", not for None: a list of only None entries has already put None
    // into merged, and that is what gets passed.
    if (!merged.is_valid()) merged = own(PyDict_New());

    try {
        // Slot 0 is the object the method is called on; the six after it are keyword values in the
        // order of kw_model_call.
        PyObject *args[] = {w.model_pool.ptr(), batch_input1.ptr(), batch_input2.ptr(), merged.ptr(),
                            stream_key.ptr(),   stream_info.ptr(),  input_hash.ptr()};
        nb::object outcome = own(PyObject_VectorcallMethod(names().batch_inference, args,
                                                           1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names().kw_model_call));
        auto [results, ok] = unpack2(outcome);
        if (!rt::truthy(ok)) rt::raise_text(PyExc_RuntimeError, "Batch inference failed");
        bool post = rt::truthy(apply_pp);
        bool per_item_configs = !configs.is_none() && PyList_GET_SIZE(configs.ptr()) > 0;
        nb::object out = own(PyList_New(0));
        nb::object iter = own(PyObject_GetIter(results.ptr()));
        Py_ssize_t i = 0;
        // Null means either the end or an error, which is why PyErr_Occurred is asked after the
        // loop, before the count is judged.
        while (PyObject *item_raw = PyIter_Next(iter.ptr())) {
            nb::object item = nb::steal(item_raw);
            // Guards the unchecked access below: for two inputs, a third result stops here with
            // IndexError. The size is re-read since post-processing runs between rounds.
            if (i >= PyList_GET_SIZE(batch_input1.ptr()))
                rt::raise_text(PyExc_IndexError, "list index out of range");
            nb::object input1 = nb::borrow(PyList_GET_ITEM(batch_input1.ptr(), i));
            nb::object entry;
            if (post) {
                // Without a config list each item is post-processed with None; otherwise item i
                // takes config i.
                nb::handle config = per_item_configs ? nb::handle(PyList_GET_ITEM(configs.ptr(), i)) : nb::handle(Py_None);
                nb::object done = w.apply_post_processing(item, input1, config, stream_key, stream_info);
                auto [first, second] = unpack2(done);
                entry = pair(first, second);
            } else {
                entry = pair(item, Py_None);
            }
            if (PyList_Append(out.ptr(), entry.ptr()) < 0) throw_current();
            ++i;
        }
        if (PyErr_Occurred()) throw_current();
        // Results pair with inputs by position: a short answer would silently shift them.
        if (i < n)
            rt::raise_text(PyExc_ValueError, "model returned " + std::to_string(i) + " results for " + std::to_string(n) +
                                             " inputs");
        co_return out;
    } catch (nb::python_error &e) {
        // Only Python errors are caught. Ordinary ones are wrapped with their cause, those from
        // post-processing included; the length checks above lie outside the try and keep their
        // ValueError.
        if (!is_ordinary(e)) throw;
        raise_with_cause(PyExc_RuntimeError, "Batch inference failed: " + rt::str(e.value()), e.value());
    }
}

}  // namespace taloma::predict
