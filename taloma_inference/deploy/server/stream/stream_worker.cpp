/*
 * Drives a worker's life on an asyncio event loop. Starting marks the worker as running, has the
 * client set itself up and then creates the loop task; stopping reverses the flags, sets the stop
 * event, cancels the task and closes the client. The loop polls should_run between passes and
 * calls back_off after an error that escaped a pass. These coroutines share the WorkerBase fields
 * and take their wording and the client's setup method from a WorkerTexts. The queue helpers avoid
 * a suspension when an operation can finish at once.
 */
#include "stream_worker.hpp"

#include <algorithm>
#include <cctype>

namespace taloma::stream {

namespace {

nb::handle asyncio_queue_type() {
    // The reference is released on purpose: the type stays alive for the process and no static
    // destructor touches Python during shutdown.
    static nb::handle type = nb::object(rt::cached_import("asyncio").attr("Queue")).release();
    return type;
}

// Subclasses such as PriorityQueue fail this exact test and go through their own put and get,
// which may be overridden.
bool is_plain_asyncio_queue(nb::handle queue) {
    return (PyObject *) Py_TYPE(queue.ptr()) == asyncio_queue_type().ptr();
}

// The needle must already be lower case, as just the text is converted. The unsigned char
// parameter matters because tolower is undefined for negative char values.
bool contains_lower(std::string text, std::string_view needle) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return (char) std::tolower(c); });
    return text.find(needle) != std::string::npos;
}

bool is_runtime_error(const nb::python_error &e) { return e.matches(PyExc_RuntimeError); }

nb::object running_loop() { return module_attr("asyncio", "get_running_loop")(); }

}  // namespace

bool WorkerBase::should_run() const {
    return is_running && !rt::truthy(stop_event.attr("is_set")());
}

void WorkerBase::init(nb::object worker_id_, nb::object session_, nb::object deployment_id_,
                      nb::object deployment_instance_id_, nb::object client, nb::object logger_) {
    worker_id = std::move(worker_id_);
    session = std::move(session_);
    deployment_id = std::move(deployment_id_);
    deployment_instance_id = std::move(deployment_instance_id_);
    kafka_deployment = std::move(client);
    stop_event = module_attr("asyncio", "Event")();
    // None marks a worker whose loop was not started yet; stop_worker tests for it before asking
    // the task whether it is done.
    processing_task = nb::none();
    logger = std::move(logger_);
}

nb::dict WorkerBase::metrics_head() const {
    nb::dict m;
    m["worker_id"] = worker_id;
    m["is_running"] = is_running;
    m["is_active"] = is_active;
    m["messages_consumed"] = messages_consumed;
    return m;
}

int WorkerBase::traverse(visitproc visit, void *arg) const {
    for (const nb::object *o : {&worker_id, &session, &deployment_id, &deployment_instance_id, &kafka_deployment,
                                &stop_event, &processing_task, &logger})
        Py_VISIT(o->ptr());
    return 0;
}

void WorkerBase::clear() {
    // Dropping the task breaks the cycle of worker, task, coroutine and back to the worker. The
    // ids and the logger stay, so id() and log() keep working.
    for (nb::object *o : {&session, &kafka_deployment, &stop_event, &processing_task}) *o = nb::none();
}

// Must be called while an exception is being handled: the bare throw at the end rethrows that
// exception, and without one the program would terminate.
bool catch_failure(nb::object &failure) {
    nb::object exc = rt::current_exception_object();
    if (rt::is_ordinary(exc)) {
        failure = std::move(exc);
        return false;
    }
    static nb::handle cancelled_type = nb::object(module_attr("asyncio", "CancelledError")).release();
    int r = PyObject_IsInstance(exc.ptr(), cancelled_type.ptr());
    if (r < 0) throw nb::python_error();
    if (r == 1) return true;
    throw;
}

void raise_again(nb::handle exc) {
    // The error indicator has to be set first, because the nb::python_error constructor takes its
    // exception from there.
    PyErr_SetObject((PyObject *) Py_TYPE(exc.ptr()), exc.ptr());
    throw nb::python_error();
}

nb::object module_attr(const char *module, const char *name) { return rt::cached_import(module).attr(name); }

nb::object sleep_for(double seconds) { return module_attr("asyncio", "sleep")(seconds); }

nb::object queue_put(nb::handle queue, nb::handle item) {
    // Nothing suspends between the full check and put_nowait, so no other task on the loop can
    // take the free slot in between.
    if (is_plain_asyncio_queue(queue) && !rt::truthy(queue.attr("full")())) {
        queue.attr("put_nowait")(item);
        return nb::object();
    }
    // The coroutine has not run yet; the item enters the queue when the caller awaits it.
    return queue.attr("put")(item);
}

nb::object queue_get(nb::handle queue, bool &ready) {
    // The caller needs this flag because the return value is the item itself when set and an
    // awaitable otherwise, and an item may be an object of whatever type.
    ready = is_plain_asyncio_queue(queue) && !rt::truthy(queue.attr("empty")());
    return ready ? queue.attr("get_nowait")() : queue.attr("get")();
}

Py_ssize_t queue_size(nb::handle queue) {
    // A size too large for Py_ssize_t raises OverflowError instead of being clipped. Since -1 is
    // also the failure value, the error indicator is checked.
    Py_ssize_t n = PyNumber_AsSsize_t(queue.attr("qsize")().ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return n;
}

nb::object iso_or_none(nb::handle when) { return when.is_none() ? nb::none() : when.attr("isoformat")(); }

std::string text_of(nb::handle exc) { return rt::str(exc); }

nb::object worker_logger(const char *module, nb::handle worker_id) {
    nb::str name(module);
    // Module "a.b" and worker "w0" give the logger "a.b.w0", a child of the module's logger in the
    // logging hierarchy.
    name = nb::str("{}.{}").format(name, worker_id);
    return module_attr("logging", "getLogger")(name);
}

rt::Coro start_worker(nb::object self, WorkerBase *w, const WorkerTexts *t, LoopFactory make_loop) {
    const std::string kind = t->kind;
    if (w->is_running) {
        if (w->enabled(rt::WARNING)) w->log(rt::WARNING, std::string(t->Kind) + " worker " + w->id() + " is already running");
        co_return nb::none();
    }
    // The loop is checked before a flag is changed, so a start without a usable loop leaves the
    // worker as it was.
    nb::object loop;
    try {
        loop = running_loop();
    } catch (nb::python_error &e) {
        if (is_runtime_error(e) && contains_lower(text_of(e.value()), "no running event loop"))
            rt::raise_text(PyExc_RuntimeError, "No event loop available for " + kind + " worker startup");
        throw;
    }
    if (rt::truthy(loop.attr("is_closed")()))
        rt::raise_text(PyExc_RuntimeError, "Event loop is closed, cannot start " + kind + " worker");

    // Set before the first await, so a second start arriving during the setup sees a running
    // worker and returns with a warning.
    w->is_running = true;
    w->is_active = true;
    // After an earlier stop the event is still set; without this the new loop would find
    // should_run false and end at once.
    w->stop_event.attr("clear")();
    nb::object failure;
    try {
        nb::object ready = co_await rt::py_await(w->kafka_deployment.attr(t->ensure)());
        // Raised inside the try so that a falsy answer takes the same cleanup path as an
        // exception. For a consumer the caller then reads "Failed to set up async consumer: Failed
        // to set up async Kafka consumer".
        if (!rt::truthy(ready)) rt::raise_text(PyExc_RuntimeError, "Failed to set up async Kafka " + kind);
        if (w->enabled(rt::DEBUG)) w->log(rt::DEBUG, "Async " + kind + " set up successfully for worker " + w->id());
    } catch (...) {
        failure = rt::current_exception_object();
        if (!rt::is_ordinary(failure)) throw;  // a cancelled start stays cancelled
    }
    if (failure) {
        // Resetting the flags lets a later start try again instead of reporting that the worker is
        // already running.
        w->is_running = false;
        w->is_active = false;
        const std::string text = text_of(failure);
        if (w->enabled(rt::ERROR))
            w->log(rt::ERROR, "Failed to set up async " + kind + " for worker " + w->id() + ": " + text);
        // Whoever started it drops a worker whose start failed without stopping it: a
        // half-made connection must not outlive it.
        nb::object close_error;
        try {
            co_await rt::py_await(w->kafka_deployment.attr("close")());
        } catch (...) {
            close_error = rt::current_exception_object();
            if (!rt::is_ordinary(close_error)) throw;
        }
        // A close error is logged and goes no further, so the caller receives the setup failure
        // that came first.
        if (close_error && w->enabled(rt::ERROR))
            w->log(rt::ERROR, "Error closing Kafka for " + kind + " worker " + w->id() + ": " + text_of(close_error));
        rt::raise_with_cause(PyExc_RuntimeError, "Failed to set up async " + kind + ": " + text, failure);
    }
    // asyncio itself keeps just a weak reference to a task, so this field keeps the loop alive as
    // well as giving stop_worker its handle.
    w->processing_task = loop.attr("create_task")(make_loop(self));
    if (w->enabled(rt::INFO)) w->log(rt::INFO, std::string("Started ") + t->class_name + ": " + w->id());
    co_return nb::none();
}

namespace {

// Cancels the task and waits for it at most 5 s. Only an error the task ended with
// comes back; its cancellation, the time running out, and a cancellation of the
// waiting stop itself all end the wait silently.
rt::Coro cancel_and_wait(nb::object task) {
    nb::object failure = nb::none();
    // This merely requests the cancellation; the task sees it when it next runs, hence the wait
    // below.
    task.attr("cancel")();
    try {
        nb::object tasks = nb::steal(PySet_New(nullptr));
        if (!tasks || PySet_Add(tasks.ptr(), task.ptr()) < 0) throw nb::python_error();
        nb::object waiting = module_attr("asyncio", "wait")(tasks, nb::arg("timeout") = 5.0);
        tasks = nb::object();  // the wait holds it; the task's callbacks lead back here
        co_await rt::py_await(std::move(waiting));
        // exception() raises for a task that is unfinished or cancelled, so both cases are
        // excluded first. A loop that absorbed the cancellation gives None here.
        if (rt::truthy(task.attr("done")()) && !rt::truthy(task.attr("cancelled")()))
            failure = task.attr("exception")();
    } catch (nb::python_error &e) {
        if (!rt::is_cancelled(e)) {
            if (!rt::is_ordinary(e)) throw;
            failure = nb::borrow(e.value());
        }
    }
    co_return failure;
}

}  // namespace

rt::Coro stop_worker(nb::object self, WorkerBase *w, const WorkerTexts *t) {
    const std::string kind = t->kind;
    // A repeated stop, or a stop after a failed start, ends here without closing the client again.
    if (!w->is_running) co_return nb::none();
    if (w->enabled(rt::INFO)) w->log(rt::INFO, std::string("Stopping ") + t->class_name + ": " + w->id());
    // The flags and the event change before the task is cancelled, so a loop whose client swallows
    // the cancellation still ends at its next should_run check.
    w->is_running = false;
    w->is_active = false;
    w->stop_event.attr("set")();

    nb::object task = w->processing_task;
    if (!task.is_none() && !rt::truthy(task.attr("done")())) {
        // The steps below run even if the task is still unfinished when this returns, so a stuck
        // loop does not keep the client open.
        nb::object failure = co_await rt::py_await(rt::to_python(cancel_and_wait(std::move(task)), "stop.cancel_and_wait"));
        if (!failure.is_none() && w->enabled(rt::ERROR))
            w->log(rt::ERROR, "Error stopping " + kind + " worker " + w->id() + ": " + text_of(failure));
    }

    if (!w->kafka_deployment.is_none()) {
        nb::object failure;
        const char *skip = nullptr;  // why the client stays open
        try {
            if (t->check_loop_before_close) {
                // The client's close needs a live loop; without one it stays open.
                try {
                    if (rt::truthy(running_loop().attr("is_closed")()))
                        skip = "Event loop is closed, skipping async Kafka cleanup for worker ";
                } catch (nb::python_error &e) {
                    // get_running_loop reports a missing loop as RuntimeError; other errors go to
                    // the outer handler as close failures.
                    if (!is_runtime_error(e)) throw;
                    skip = "No running event loop, skipping async Kafka cleanup for worker ";
                }
            }
            if (!skip) {
                co_await rt::py_await(w->kafka_deployment.attr("close")());
                if (t->check_loop_before_close && w->enabled(rt::DEBUG))
                    w->log(rt::DEBUG, "Kafka connections closed for worker " + w->id());
            }
        } catch (...) {
            failure = rt::current_exception_object();
            if (!rt::is_ordinary(failure)) throw;
        }
        if (skip) {
            if (w->enabled(rt::WARNING)) w->log(rt::WARNING, skip + w->id());
            co_return nb::none();
        }
        if (failure && w->enabled(rt::ERROR))
            w->log(rt::ERROR, "Error closing Kafka for " + kind + " worker " + w->id() + ": " + text_of(failure));
    }
    if (w->enabled(rt::INFO)) w->log(rt::INFO, std::string("Stopped ") + t->class_name + ": " + w->id());
    co_return nb::none();
}

rt::Coro back_off(nb::object self, WorkerBase *w, BackOff *state, nb::object error) {
    // With pause_after 10 the waits are 1, 1.5, 2.25 and so on up to about 25.6 s at the ninth
    // error. The tenth would be about 38.4 and is capped at 30, and the 30 s pause follows it.
    state->consecutive_errors += 1;
    if (w->enabled(rt::ERROR))
        w->log(rt::ERROR, state->error_text + w->id() + " (error #" + std::to_string(state->consecutive_errors) +
                              "): " + text_of(error));
    // A cancellation an await of the failed pass swallowed ends the task here, as one
    // arriving during the wait would.
    rt::CancelWatch().raise_if_pending();
    co_await rt::py_await(sleep_for(state->retry_delay));
    state->retry_delay = std::min(state->retry_delay * 1.5, 30.0);
    if (state->consecutive_errors >= state->pause_after) {
        if (w->enabled(rt::ERROR)) w->log(rt::ERROR, state->pause_text + w->id() + ", pausing...");
        co_await rt::py_await(sleep_for(30.0));
        // The count restarts after the pause but retry_delay keeps its value, so later errors go
        // on waiting the longer time until reset() is called.
        state->consecutive_errors = 0;
    }
    co_return nb::none();
}

}  // namespace taloma::stream
