// Start, the processing loop, stop, and the metrics.
#include <algorithm>

#include "worker.hpp"

namespace taloma::frames {

namespace {

bool event_set(nb::handle event) { return rt::truthy(event.attr("is_set")()); }

// For an async method the result is the awaitable, which the caller still has to await.
nb::object call_method(nb::handle obj, nb::handle name) { return own(PyObject_CallMethodNoArgs(obj.ptr(), name.ptr())); }

// Looked up at each call, so a patched asyncio.sleep is the one used.
nb::object sleep_for(double seconds) { return asyncio_attr("sleep")(seconds); }

std::string number(int64_t v) { return std::to_string(v); }

void receive_line(Worker &w, nb::handle message) {
    // Returns before any text is built or queue size asked for, as this runs for each message.
    if (!w.enabled(rt::DEBUG)) return;
    try {
        nb::object strategy = get(message, K("transmission_strategy"));
        if (!rt::truthy(strategy))
            strategy = get(get(message, K("stream_info"), empty_map()), K("transmission_strategy"));
        w.log(rt::DEBUG, "Recv msg key=" + text(get(message, K("message_key"))) + " strat=" + text(strategy) +
                             " hash=" + (rt::truthy(get(message, K("input_hash"))) ? "set" : "none") +
                             " bytes=" + length_text(get(message, K("input_content"))) + " in_q=" +
                             qsize_text(w.input_queue) + " out_q=" + qsize_text(w.output_queue));
    } catch (...) {
        // A malformed message can make the line fail; it must still reach the main loop's own
        // check and error handling.
        ordinary_error();
    }
}

// The handler for an action, or a null object for "similar".
nb::object handler_for(nb::handle self, Worker &w, nb::handle action, nb::handle payload, nb::handle message) {
    nb::object msg = nb::borrow(message);
    if (is_word(action, "cached")) {
        // A cached result that is not a mapping is refused here, before the handler's coroutine is
        // made.
        rt::require_map(payload, "cached_result");
        return rt::to_python(cached_body(nb::borrow(self), msg, nb::borrow(payload)), "InferenceWorker._handle_cached_result");
    }
    if (is_word(action, "similar")) {
        w.lazy(rt::DEBUG, [&] { return "Skipping similar frame for stream " + text(get(message, K("message_key"), K("default"))); });
        return nb::object();
    }
    if (is_word(action, "buffer"))
        return rt::to_python(buffered_body(nb::borrow(self), msg), "InferenceWorker._process_buffered_message");
    if (is_word(action, "process_difference"))
        return rt::to_python(difference_body(nb::borrow(self), msg), "InferenceWorker._process_difference_message");
    // The fallback: "process" and any action not named above are handled as a single inference.
    return rt::to_python(single_body(nb::borrow(self), msg, true, nb::object()),
                         "InferenceWorker._process_single_inference_with_caching");
}

// Asks the logger once per message whether debug lines are on.
struct DebugOnce {
    Worker &w;
    explicit DebugOnce(Worker &worker) : w(worker) {
        // Back to the "not yet asked" value first, so the next line does not read an answer left
        // from before.
        w.debug_on = -1;
        w.debug_on = w.enabled(rt::DEBUG) ? 1 : 0;
    }
    // Runs on each way out of the message's scope, errors included, so a changed log level takes
    // effect with the next message.
    ~DebugOnce() { w.debug_on = -1; }
    DebugOnce(const DebugOnce &) = delete;
    DebugOnce &operator=(const DebugOnce &) = delete;
};

}  // namespace

// Errors are split by where they arise. One from deciding or handling a message is logged and the
// next message follows at once; one from outside that part, such as the queue's get, leads to a
// growing wait. A cancellation that reaches the outer catch ends the loop normally, so the task
// finishes with None.
rt::Coro loop_body(nb::object self) {
    Worker &w = worker(self);
    int64_t loop_count = 0, consecutive_errors = 0;
    double retry_delay = 1.0;
    const double max_retry_delay = 10.0;
    // A cancellation a handler's await swallowed shows only here; the next get would
    // wait for ever.
    rt::CancelWatch watch;
    while (w.is_running && !event_set(w.stop_event) && !watch.pending()) {
        // C++ allows no co_await in a catch block, so the handlers below just record what happened
        // and the waits come after them.
        nb::object loop_error;
        bool cancelled = false;
        try {
            ++loop_count;
            // True for loops 1, 101, 201 and so on, which gives a sign of life without a line per
            // message.
            if (loop_count % 100 == 1)
                w.lazy(rt::DEBUG, [&] {
                    return "Inference worker " + w.id() + " active (loop #" + number(loop_count) + ") - in_q: " +
                           qsize_text(w.input_queue) + ", out_q: " + qsize_text(w.output_queue) +
                           ", processed: " + number(w.messages_processed) + ", errors: " + number(consecutive_errors);
                });
            nb::object message = get_now(w.input_queue);
            // Suspends when nothing could be taken at once. A worker idle here does not see
            // stop_event being set, which is why stop_body also cancels the task.
            if (!message.is_valid()) message = co_await rt::py_await(call_method(w.input_queue, K("get")));
            // Created after the wait, so the remembered log level covers the handling of one
            // message and not the idle time before it.
            DebugOnce once(w);
            receive_line(w, message);
            nb::object failure;
            bool handled = false;
            try {
                rt::require_map(message, "message");
                auto [action, payload] = w.decide(message);
                w.lazy(rt::DEBUG, [&] {
                    return "Decision for key=" + text(get(message, K("message_key"))) + ": action=" + text(action) +
                           " cached=" + yes_no(!payload.is_none());
                });
                nb::object step = handler_for(self, w, action, payload, message);
                // A similar frame has no step and leaves handled false, so it neither counts as an
                // error nor clears the error count.
                if (step.is_valid()) {
                    co_await rt::py_await(std::move(step));
                    handled = true;
                }
            } catch (...) {
                failure = ordinary_error();
            }
            if (failure.is_valid()) {
                w.lazy(rt::ERROR, [&] { return "Error processing message in inference worker " + w.id() + ": " + text(failure); });
                // These failures share the counter with loop errors but do not pause by
                // themselves: after four of them, a first loop error makes five and triggers the
                // long pause.
                ++consecutive_errors;
            } else if (handled) {
                consecutive_errors = 0;
                // A handled message is what brings the delay back to its start; the long pause
                // below does not.
                retry_delay = 1.0;
            }
        } catch (...) {
            nb::object e = rt::current_exception_object();
            if (PyErr_GivenExceptionMatches(e.ptr(), asyncio_attr("CancelledError").ptr()))
                cancelled = true;
            else if (rt::is_ordinary(e))
                loop_error = e;
            else
                throw;
        }
        if (cancelled) break;
        if (!loop_error.is_valid()) continue;
        ++consecutive_errors;
        w.lazy(rt::ERROR, [&] {
            return "Error in inference loop for worker " + w.id() + " (error #" + number(consecutive_errors) +
                   "): " + text(loop_error);
        });
        watch.raise_if_pending();  // ends the task here, as a cancel during the wait would
        co_await rt::py_await(sleep_for(retry_delay));
        // The waits run 1.0, 1.5, 2.25, 3.375, 5.0625 and 7.59375 seconds, then stay at 10.0 until
        // a message is handled.
        retry_delay = std::min(retry_delay * 1.5, max_retry_delay);
        // Five loop errors in a row thus wait about 13.2 seconds in steps and then 10 more. The
        // count starts again from zero, while the delay goes on from 7.59375.
        if (consecutive_errors >= 5) {
            w.lazy(rt::ERROR, [&] { return "Too many consecutive errors in inference worker " + w.id() + ", pausing..."; });
            co_await rt::py_await(sleep_for(max_retry_delay));
            consecutive_errors = 0;
        }
    }
    w.lazy(rt::DEBUG, [&] { return "Processing loop ended for inference worker " + w.id(); });
    co_return nb::none();
}

// Sets the flags, starts the video buffer if there is one, and then creates the loop's task. If
// the buffer fails to start, the flags and the stop event are put back and the error is raised.
rt::Coro start_body(nb::object self) {
    Worker &w = worker(self);
    if (w.is_running) {
        w.lazy(rt::WARNING, [&] { return "Inference worker " + w.id() + " is already running"; });
        co_return nb::none();
    }
    // Remembered so that a failed start can restore them.
    bool was_active = w.is_active, was_stopped = event_set(w.stop_event);
    // Set before the first await, so a second start that runs during it finds the worker running
    // and returns.
    w.is_running = true;
    w.is_active = true;
    // Must come before the task is created: with the event still set, loop_body would leave at its
    // first check.
    call_method(w.stop_event, K("clear"));
    nb::object failure;
    if (rt::truthy(w.video_buffer_manager)) {
        try {
            co_await rt::py_await(call_method(w.video_buffer_manager, K("start")));
        } catch (...) {
            // Takes cancellations too, so a start cancelled while the buffer is starting is also
            // rolled back.
            failure = rt::current_exception_object();
        }
    }
    if (failure.is_valid()) {
        // Nothing half-started stays behind: a later start tries again.
        nb::object stop_error;
        try {
            co_await rt::py_await(call_method(w.video_buffer_manager, K("stop")));
        } catch (...) {
            // An error from this clean-up is logged and must not hide the start error, which is
            // raised at the end.
            stop_error = rt::current_exception_object();
        }
        if (stop_error.is_valid())
            w.lazy(rt::ERROR, [&] {
                return "Error stopping video buffer of inference worker " + w.id() + ": " + text(stop_error);
            });
        w.is_running = false;
        w.is_active = was_active;
        if (was_stopped) call_method(w.stop_event, K("set"));
        reraise(failure);
    }
    nb::object loop = rt::to_python(loop_body(self), "InferenceWorker._processing_loop");
    // The event loop itself keeps weak references to tasks, so this one keeps the task alive;
    // stop_body also needs it.
    w.processing_task = asyncio_attr("create_task")(loop);
    w.lazy(rt::INFO, [&] { return "Started InferenceWorker: " + w.id(); });
    co_return nb::none();
}

// Does nothing unless the worker is running, so a repeated stop is harmless. The order is flags
// and event, video buffer, task, log line, and last any error held back.
rt::Coro stop_body(nb::object self) {
    Worker &w = worker(self);
    if (!w.is_running) co_return nb::none();
    w.lazy(rt::INFO, [&] { return "Stopping InferenceWorker: " + w.id(); });
    w.is_running = false;
    w.is_active = false;
    // Lets a loop that is busy with a message end at its next check.
    call_method(w.stop_event, K("set"));
    // The worker's task is ended and the stopped line written whatever the buffer's
    // stop does; its error (or a cancellation of this stop) is raised afterwards.
    nb::object deferred;
    if (rt::truthy(w.video_buffer_manager)) {
        try {
            co_await rt::py_await(call_method(w.video_buffer_manager, K("stop")));
        } catch (...) {
            deferred = rt::current_exception_object();
        }
    }
    nb::object task = w.processing_task;
    if (task.is_valid() && !task.is_none() && !rt::truthy(call_method(task, K("done")))) {
        // Needed for a loop that is waiting in get or in a retry sleep, where it checks neither
        // the flag nor the event.
        call_method(task, K("cancel"));
        nb::object own_cancel;
        try {
            nb::object tasks = nb::make_tuple(task);
            // asyncio.wait does not raise the task's own error, so an exception caught here
            // belongs to this stop. After 5 seconds it returns with the task possibly still
            // unfinished.
            co_await rt::py_await(asyncio_attr("wait")(tasks, nb::arg("timeout") = 5.0));
        } catch (...) {
            own_cancel = rt::current_exception_object();
        }
        if (own_cancel.is_valid() && !rt::is_ordinary(own_cancel)) {
            // A cancellation of this stop outranks an ordinary buffer error, but one already held
            // from the buffer's stop is kept.
            if (!deferred.is_valid() || rt::is_ordinary(deferred)) deferred = own_cancel;
        } else if (own_cancel.is_valid()) {
            w.lazy(rt::ERROR, [&] { return "Error stopping inference worker " + w.id() + ": " + text(own_cancel); });
        }
        // exception() itself raises on a task that is unfinished or cancelled, so both are ruled
        // out first.
        if (rt::truthy(call_method(task, K("done"))) && !rt::truthy(call_method(task, K("cancelled")))) {
            nb::object ended = call_method(task, K("exception"));
            if (!ended.is_none())
                w.lazy(rt::ERROR, [&] { return "Error stopping inference worker " + w.id() + ": " + text(ended); });
        }
    }
    w.lazy(rt::INFO, [&] { return "Stopped InferenceWorker: " + w.id(); });
    // Raised after the log line, once the buffer and the task have both been dealt with.
    if (deferred.is_valid()) reraise(deferred);
    co_return nb::none();
}

// The datetime is built from last_us on the first read and kept, so recording a time costs no
// Python object until someone asks.
nb::object Worker::last_inference_time() {
    if (last_pending) {
        last_obj = rt::utc_datetime(last_us);
        last_pending = false;
    }
    return last_obj;
}

void Worker::set_last_inference_time(nb::object v) {
    last_obj = std::move(v);
    // Without this the next read would replace the given value with one built from last_us.
    last_pending = false;
}

// Averages and rates are 0.0 while their divisor is zero; 3 hits and 1 miss give a rate of 0.75.
// Queue sizes and cached streams are read live.
nb::object Worker::metrics() {
    double avg = messages_processed > 0 ? total_inference_time / static_cast<double>(messages_processed) : 0.0;
    int64_t asked = cache_hits + cache_misses;
    double rate = asked > 0 ? static_cast<double>(cache_hits) / static_cast<double>(asked) : 0.0;
    nb::dict m;
    m[K("worker_id")] = worker_id;
    m[K("is_running")] = nb::bool_(is_running);
    m[K("is_active")] = nb::bool_(is_active);
    m[K("messages_processed")] = nb::int_(messages_processed);
    m[K("messages_failed")] = nb::int_(messages_failed);
    m[K("messages_output")] = nb::int_(messages_output);
    m[K("messages_dropped_output")] = nb::int_(messages_dropped_output);
    m[K("avg_inference_time")] = nb::float_(avg);
    m[K("total_inference_time")] = nb::float_(total_inference_time);
    if (last_pending)
        m[K("last_inference_time")] = nb::str(rt::utc_iso(last_us).c_str());
    else
        m[K("last_inference_time")] = last_obj.is_none() ? nb::none() : call_method(last_obj, K("isoformat"));
    m[K("input_queue_size")] = call_method(input_queue, K("qsize"));
    m[K("output_queue_size")] = call_method(output_queue, K("qsize"));
    m[K("frames_buffered")] = nb::int_(frames_buffered);
    m[K("video_chunks_created")] = nb::int_(video_chunks_created);
    m[K("video_chunks_processed")] = nb::int_(video_chunks_processed);
    m[K("cache_hits")] = nb::int_(cache_hits);
    m[K("cache_misses")] = nb::int_(cache_misses);
    m[K("cache_hit_rate")] = nb::float_(rate);
    Py_ssize_t streams = PyObject_Length(frame_cache.ptr());
    if (streams < 0) throw_current();
    m[K("cached_streams")] = nb::int_(streams);
    // The key is absent, not None, when there is no video buffer.
    if (rt::truthy(video_buffer_manager)) m[K("clip_buffer_metrics")] = call_method(video_buffer_manager, K("get_metrics"));
    return std::move(m);
}

void Worker::reset() {
    messages_processed = messages_failed = messages_output = messages_dropped_output = 0;
    total_inference_time = 0.0;
    // Goes through the setter so that a time still pending is dropped as well.
    set_last_inference_time(nb::none());
    frames_buffered = video_chunks_created = video_chunks_processed = cache_hits = cache_misses = 0;
    // The frame cache stays: it holds each stream's reference for its next difference.
    if (rt::truthy(video_buffer_manager)) call_method(video_buffer_manager, K("reset_metrics"));
}

}  // namespace taloma::frames
