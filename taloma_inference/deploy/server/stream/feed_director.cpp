// StreamManager: owns the stream pipeline's two queues, starts, measures and stops the
// consumer, inference and producer workers, and drives the debug logger's task.
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "taloma/rt.hpp"

namespace nb = nanobind;
namespace rt = taloma::rt;

namespace {

// Runs the life cycle of three worker kinds around two asyncio queues. start_body() sets
// is_running, then start_steps() starts the configured number of each kind in the order of kKinds,
// counts those running and, on an ordinary failure, undoes the start through stop_body(). A stop
// ends the debug task, stops the workers together and empties the registries. gated() wraps each
// operation with an event on which the opposite operation waits. Worker classes and asyncio are
// looked up at call time through this module name, which also names the logger.
constexpr const char *kModuleName = "taloma_inference.deploy.server.stream.feed_director";

// Wraps a new reference from a C API call; null means a Python error is pending, which is thrown
// as a C++ exception.
nb::object own(PyObject *p) {
    if (!p) throw nb::python_error();
    return nb::steal(p);
}

nb::handle K(const char *literal) { return rt::literal_str(literal); }

// A name the module carries, read when needed so a replaced one is used.
nb::object module_attr(const char *name) { return rt::cached_import(kModuleName).attr(name); }
nb::object asyncio_attr(const char *name) { return module_attr("asyncio").attr(name); }

// Unlike the exact check in check(), these tests accept subclasses: True passes as an integer
// here, which is how check() knows to add its note.
bool is_subclass_instance(nb::handle v, rt::Kind kind) {
    switch (kind) {
        case rt::Kind::text: return PyUnicode_Check(v.ptr());
        case rt::Kind::integer: return PyLong_Check(v.ptr());
        default: return false;
    }
}

// The runtime's exact-kind check, with a note when a subclass (a bool for an int) was given.
void check(nb::handle v, rt::Kind kind, const char *arg) {
    if (rt::is_kind(v, kind)) return;
    try {
        rt::raise_kind_error(arg, kind, v);
    } catch (nb::python_error &e) {
        // The note goes on the exception already in flight, and the rethrow sends that same object
        // on to the caller.
        if (is_subclass_instance(v, kind))
            e.value().attr("add_note")("subclasses of these built-in types are refused");
        throw;
    }
}

// Raises a saved exception object again with its own type. It is for code that had to leave its
// catch block first, since C++ allows no co_await inside a handler.
[[noreturn]] void raise_again(nb::handle exc) {
    PyErr_SetObject((PyObject *) Py_TYPE(exc.ptr()), exc.ptr());
    throw nb::python_error();
}

// The state behind one Python StreamManager. The object fields are null until construct() fills
// them, which is why some tests ask is_valid() before is_none(). Each registry maps a worker id to
// a worker that has started. A new object field must also go into kObjectFields, or the collector
// cannot see cycles that run through it.
struct Manager {
    nb::object session, deployment_id, deployment_instance_id, predict_core;
    nb::object num_consumers, num_frame_runners, num_producers;
    nb::object app_name, app_version, serving_pipeline_id;
    nb::object input_queue, output_queue;
    nb::object consumer_workers, frame_runners, producer_workers;
    bool is_running = false;
    nb::object debug_task, debug_logger, logger;
    // Set while a start or a stop is under way; the other operation waits on it.
    nb::object start_gate, stop_gate;

    void log(int level, const std::string &msg) const {
        if (rt::logger_enabled(logger, level)) rt::logger_log(logger, level, msg);
    }
};

// Every Python object a manager holds, for the collector.
constexpr nb::object Manager::*kObjectFields[] = {
    &Manager::session,       &Manager::deployment_id,    &Manager::deployment_instance_id, &Manager::predict_core,
    &Manager::num_consumers, &Manager::num_frame_runners, &Manager::num_producers,         &Manager::app_name,
    &Manager::app_version,   &Manager::serving_pipeline_id, &Manager::input_queue,         &Manager::output_queue,
    &Manager::consumer_workers, &Manager::frame_runners, &Manager::producer_workers,       &Manager::debug_task,
    &Manager::debug_logger,  &Manager::logger,           &Manager::start_gate,             &Manager::stop_gate};

// No check is made: `self` must be a constructed manager. The reference is good only while `self`
// lives, so the coroutines take `self` by value and keep it across their awaits.
Manager &mgr(nb::handle self) { return *nb::inst_ptr<Manager>(self); }

// The three worker kinds, in start order.
struct Kind {
    const char *prefix;      // "consumer_"
    const char *noun;        // "consumer"
    const char *plural;      // "consumers" (start lines)
    const char *cls;         // the worker class, by its name in this module
    const char *starter;     // the manager's start-up operation
    // Pointers to members let one loop serve all three kinds: m.*k.registry is the field of this
    // manager that belongs to kind k.
    nb::object Manager::*registry;
    nb::object Manager::*count;
};

// The positions are used as numbers elsewhere: worker_kwargs(), start_steps(), metrics() and
// starter() take 0 for consumers, 1 for inference and 2 for producers. Reordering the table means
// changing all of them.
const Kind kKinds[3] = {
    {"consumer_", "consumer", "consumer workers", "KafkaConsumerWorker", "_start_consumer_worker",
     &Manager::consumer_workers, &Manager::num_consumers},
    {"inference_", "inference", "inference workers", "InferenceWorker", "_start_frame_runner",
     &Manager::frame_runners, &Manager::num_frame_runners},
    {"producer_", "producer", "producer workers", "KafkaProducerWorker", "_start_producer_worker",
     &Manager::producer_workers, &Manager::num_producers},
};

nb::object worker_kwargs(const Manager &m, size_t kind, nb::handle worker_id) {
    nb::dict kw;
    kw[K("worker_id")] = worker_id;
    // Inference workers get both queues and the predict core, and none of the session or
    // deployment fields, hence the early return.
    if (kind == 1) {
        kw[K("predict_core")] = m.predict_core;
        kw[K("input_queue")] = m.input_queue;
        kw[K("output_queue")] = m.output_queue;
        kw[K("enable_video_buffering")] = true;
        kw[K("ssim_threshold")] = 0.95;
        kw[K("cache_size")] = 100;
        return std::move(kw);
    }
    kw[K("session")] = m.session;
    kw[K("deployment_id")] = m.deployment_id;
    kw[K("deployment_instance_id")] = m.deployment_instance_id;
    // Consumers get just the input queue and producers just the output queue, so the inference
    // workers, holding both, join the two ends.
    if (kind == 0) {
        kw[K("input_queue")] = m.input_queue;
    } else {
        kw[K("output_queue")] = m.output_queue;
        kw[K("app_name")] = m.app_name;
        kw[K("app_version")] = m.app_version;
    }
    kw[K("serving_pipeline_id")] = m.serving_pipeline_id;
    return std::move(kw);
}

// Creates one worker of the given kind, starts it and enters it in its registry. It raises on
// failure and leaves it to start_steps() to decide whether the whole start can go on.
rt::Coro start_worker(nb::object self, size_t kind, nb::object index) {
    Manager &m = mgr(self);
    const Kind &k = kKinds[kind];
    // Index 0 of the consumers gives "consumer_0_" and eight hex digits. The random part keeps ids
    // of the same index apart from one start to the next.
    nb::str worker_id((std::string(k.prefix) + rt::str(index) + "_" + rt::uuid4_hex().substr(0, 8)).c_str());
    nb::object cls = module_attr(k.cls);
    nb::object empty = nb::tuple();
    // Outside the try: an error in the worker's constructor reaches the caller without the log
    // line below, and start_steps() logs it.
    nb::object worker = own(PyObject_Call(cls.ptr(), empty.ptr(), worker_kwargs(m, kind, worker_id).ptr()));
    nb::object failure;
    try {
        // The worker is registered only after its start() has returned, so one that failed to
        // start is neither counted nor stopped later.
        co_await rt::py_await(worker.attr("start")());
        (m.*k.registry)[worker_id] = worker;
        m.log(rt::INFO, std::string("Started ") + k.noun + " worker: " + rt::str(worker_id));
    } catch (...) {
        failure = rt::current_exception_object();
        if (!rt::is_ordinary(failure)) throw;
        // Calls the logger directly because Manager::log() has no parameter for the exception,
        // which is passed here as well as its text.
        if (rt::logger_enabled(m.logger, rt::ERROR))
            rt::logger_log(m.logger, rt::ERROR,
                           std::string("Failed to start ") + k.noun + " worker " + rt::str(worker_id) + ": " +
                               rt::str(failure),
                           failure);
        throw;
    }
    co_return nb::none();
}

// Asks each worker for its own is_running and does not rely on the registry's size, so a worker
// that started and has since ended is not counted.
long long running_count(nb::handle registry) {
    long long n = 0;
    for (nb::handle w : registry.attr("values")())
        if (rt::truthy(w.attr("is_running"))) ++n;
    return n;
}

// The host's text form of a list of texts.
std::string list_form(const std::vector<std::string> &items) {
    nb::list l;
    for (const std::string &s : items) l.append(nb::str(s.c_str(), s.size()));
    return rt::repr(l);
}

nb::object create_debug_task(nb::handle self) {
    // Taken through the attribute, so a subclass that overrides the loop has its own version run.
    nb::object loop = self.attr("_debug_logging_loop")();
    try {
        return asyncio_attr("create_task")(loop);
    } catch (...) {
        loop.attr("close")();  // it never ran: no "never awaited" warning
        throw;
    }
}

rt::Coro stop_body(nb::object self, bool from_start);

// Starts the workers one after another and tolerates partial failure. With three consumers of
// which one fails, the start goes on with "2/3 consumers" and a warning; it fails as a whole when
// a kind has no running worker.
rt::Coro start_steps(nb::object self) {
    Manager &m = mgr(self);
    std::vector<std::string> errors;
    nb::object failure;
    // A worker's start may swallow a cancellation of this start; it still ends it.
    rt::CancelWatch watch;
    try {
        for (size_t kind = 0; kind < 3; ++kind) {
            const Kind &k = kKinds[kind];
            nb::object count = m.*k.count;
            m.log(rt::INFO, "Starting " + rt::str(count) + " " + k.plural + "...");
            // Read once before the awaits, so changing the count during a start does not alter the
            // loop. An int too large for long long raises here. Zero or a negative count starts
            // nothing, and the check for running workers below then fails the start.
            long long n = PyLong_AsLongLong(count.ptr());
            if (n == -1 && PyErr_Occurred()) throw nb::python_error();
            for (long long i = 0; i < n; ++i) {
                nb::object error;
                try {
                    // Called through the manager's Python method, so an override of it is used.
                    co_await rt::py_await(self.attr(k.starter)(i));
                    // Inside the try, so a pending cancellation takes the path of errors that are
                    // not ordinary and leaves the loop instead of being collected.
                    watch.raise_if_pending();
                } catch (...) {
                    error = rt::current_exception_object();
                    if (!rt::is_ordinary(error)) throw;
                }
                if (error.is_valid()) {
                    std::string text = std::string("Failed to start ") + k.noun + " worker " + std::to_string(i) +
                                       ": " + rt::str(error);
                    m.log(rt::ERROR, text);
                    // The failure is remembered for the summary and the loop goes on with the next
                    // index.
                    errors.push_back(std::move(text));
                }
            }
        }
        long long running[3];
        // Counted after all three kinds have had their turn, since an early worker may have ended
        // while later ones were starting.
        for (size_t kind = 0; kind < 3; ++kind) running[kind] = running_count(m.*kKinds[kind].registry);
        m.log(rt::INFO, "Started StreamManager with " + std::to_string(running[0]) + "/" + rt::str(m.num_consumers) +
                            " consumers, " + std::to_string(running[1]) + "/" + rt::str(m.num_frame_runners) +
                            " inference workers, " + std::to_string(running[2]) + "/" + rt::str(m.num_producers) +
                            " producers");
        if (!errors.empty())
            m.log(rt::WARNING, "Stream manager started with " + std::to_string(errors.size()) +
                                   " errors: " + list_form(errors));
        // Tested in start order, so when several kinds have no running worker the error names the
        // first.
        if (running[0] == 0) rt::raise_text(PyExc_RuntimeError, "No consumer workers started successfully");
        if (running[1] == 0) rt::raise_text(PyExc_RuntimeError, "No inference workers started successfully");
        if (running[2] == 0) rt::raise_text(PyExc_RuntimeError, "No producer workers started successfully");
        // Created last, after the checks, so a start that fails them has no debug task to clean
        // up.
        if (rt::truthy(m.debug_logger.attr("enabled"))) {
            m.debug_task = create_debug_task(self);
            m.log(rt::INFO, "Started debug logging task");
        }
    } catch (...) {
        failure = rt::current_exception_object();
        // Only ordinary errors are saved for the clean-up below; others leave the coroutine at
        // once.
        if (!rt::is_ordinary(failure)) throw;
        m.log(rt::ERROR, "Failed to start StreamManager: " + rt::str(failure));
    }
    // The workers that did start are stopped first and the saved error is raised afterwards. After
    // the clean-up is_running is false, so the caller may try start() again.
    if (failure.is_valid()) {
        co_await rt::py_await(rt::to_python(stop_body(self, true), "StreamManager.stop"));
        raise_again(failure);
    }
    co_return nb::none();
}

// An "open" gate means that the operation owning it is still under way; null and None both mean
// that none is.
bool gate_open(const nb::object &slot) { return slot.is_valid() && !slot.is_none(); }

// Runs `step` with a gate held open in `slot`; the other operation waits on the gate.
rt::Coro gated(nb::object self, nb::object Manager::*slot, nb::object step) {
    Manager &m = mgr(self);
    // Each run makes its own event, so a waiter is tied to the operation it found in progress.
    nb::object gate = asyncio_attr("Event")();
    m.*slot = gate;
    // set() only schedules the waiters, so by the time they run the slot has been cleared. It is
    // cleared only if it still holds this gate, so that a gate put there by another run stays.
    auto release = [&] {
        gate.attr("set")();
        if ((m.*slot).is(gate)) m.*slot = nb::none();
    };
    try {
        co_await rt::py_await(step);
    } catch (...) {
        // The gate is released on failure as well; otherwise the opposite operation would wait for
        // ever.
        release();
        throw;
    }
    release();
    co_return nb::none();
}

rt::Coro start_body(nb::object self) {
    Manager &m = mgr(self);
    // stop_steps() clears is_running before it has finished stopping. A start in that window waits
    // here; without the wait, the stop could clear the registries after new workers had been
    // entered and lose track of them.
    if (!m.is_running && gate_open(m.stop_gate)) {
        // Not kept in the frame: the gate's waiters lead back to this task.
        co_await rt::py_await(nb::object(m.stop_gate).attr("wait")());
    }
    // Tested after the wait: if two starts waited for the same stop, the first to resume sets the
    // flag and the second ends here with a warning.
    if (m.is_running) {
        m.log(rt::WARNING, "StreamManager is already running");
        co_return nb::none();
    }
    // Set with no await since the test above, so two calls on the event loop cannot both pass it.
    m.is_running = true;
    m.log(rt::INFO, "Starting StreamManager...");
    nb::object steps = rt::to_python(start_steps(self), "StreamManager.start");
    co_await rt::py_await(rt::to_python(gated(self, &Manager::start_gate, std::move(steps)), "StreamManager.start"));
    co_return nb::none();
}

// Waits for the debug task's end, at most 5 s; only an error it ended with is logged.
rt::Coro stop_debug_task(nb::object self) {
    Manager &m = mgr(self);
    nb::object task = m.debug_task;
    // Nothing to do if no task was made or it has ended; a finished task's error is not looked at
    // again.
    if (!task.is_valid() || task.is_none() || rt::truthy(task.attr("done")())) co_return nb::none();
    nb::object failure;
    try {
        task.attr("cancel")();
        // asyncio.wait() neither raises the task's own error nor fails on timeout, so the outcome
        // has to be read from the task afterwards. A task still running after 5 s is left behind
        // and the stop goes on.
        co_await rt::py_await(asyncio_attr("wait")(nb::make_tuple(task), nb::arg("timeout") = 5.0));
        // cancelled() is asked first because exception() raises CancelledError on a cancelled
        // task.
        if (rt::truthy(task.attr("done")()) && !rt::truthy(task.attr("cancelled")())) {
            nb::object ended = task.attr("exception")();
            if (!ended.is_none()) failure = ended;
        }
    } catch (...) {
        failure = rt::current_exception_object();
        if (!rt::is_ordinary(failure)) throw;
    }
    if (failure.is_valid()) m.log(rt::ERROR, "Error stopping debug task: " + rt::str(failure));
    co_return nb::none();
}

// `tasks` and `early` are parameters, seen by the collector: the stop tasks' callbacks
// lead back to the task waiting for them.
rt::Coro wait_for_stops(nb::object self, nb::list tasks, nb::list early) {
    Manager &m = mgr(self);
    nb::list waiting;
    // A None marks a worker whose stop never became a task. It is left out of the wait but keeps
    // its place in `tasks`, so the positions still match `early`.
    for (nb::handle t : tasks)
        if (!t.is_none()) waiting.append(t);
    nb::object pending = nb::set();
    // asyncio.wait() refuses an empty collection, which occurs when no stop could be made into a
    // task.
    if (nb::len(waiting) > 0) {
        nb::object wait = asyncio_attr("wait")(waiting, nb::arg("timeout") = 30.0);
        waiting = nb::list();  // the wait keeps its own set of them
        nb::object done_pending = co_await rt::py_await(std::move(wait));
        // The result is the pair (done, pending); only the second part is needed, since the errors
        // are read through `tasks`.
        nb::object parts[2];
        rt::unpack(done_pending, parts, 2);
        pending = parts[1];
    }
    if (nb::len(pending) > 0) {
        m.log(rt::WARNING, "Some workers did not stop within timeout");
        // Workers still stopping after the shared 30 s are cancelled, and the method returns
        // without awaiting them or reporting errors of the others.
        for (nb::handle t : pending) t.attr("cancel")();
        co_return nb::none();
    }
    std::vector<std::string> errors;
    // The number in the message counts across all kinds in the order of kKinds: with two
    // consumers, worker 2 is the first inference worker. If the second stop() failed at once,
    // `tasks` is [t0, None, t2], `early` is [None, error, None], and the text says "Worker 1".
    for (size_t i = 0; i < early.size(); ++i) {
        nb::object failure = early[i];
        nb::handle t = tasks[i];
        if (failure.is_none()) {
            if (rt::truthy(t.attr("cancelled")())) continue;
            nb::object ended = t.attr("exception")();
            // No error, or one that is not ordinary, adds nothing to the summary.
            if (ended.is_none() || !rt::is_ordinary(ended)) continue;
            failure = ended;
        }
        errors.push_back("Worker " + std::to_string(i) + " shutdown error: " + rt::str(failure));
    }
    if (!errors.empty())
        m.log(rt::WARNING, "Encountered " + std::to_string(errors.size()) + " errors during shutdown: " +
                               list_form(errors));
    co_return nb::none();
}

rt::Coro stop_workers(nb::object self) {
    Manager &m = mgr(self);
    nb::list tasks;
    nb::list early;  // per worker: what its stop() failed with before it could run as a task, or None
    nb::object create_task = asyncio_attr("create_task");
    // Every stop becomes a task before any is awaited, so the workers stop side by side and one 30
    // s limit covers them all.
    for (const Kind &k : kKinds)
        for (nb::handle w : (m.*k.registry).attr("values")()) {
            nb::object task, error;
            try {
                // Both the call to stop() and create_task() can raise. Catching it per worker lets
                // the remaining ones still be stopped.
                task = create_task(w.attr("stop")());
            } catch (...) {
                error = rt::current_exception_object();
                if (!rt::is_ordinary(error)) throw;
            }
            // Both lists grow by one entry per worker, whatever happened; wait_for_stops() relies
            // on equal positions.
            tasks.append(task.is_valid() ? task : nb::none());
            early.append(error.is_valid() ? error : nb::none());
        }
    if (early.size() == 0) co_return nb::none();
    co_await rt::py_await(
        rt::to_python(wait_for_stops(self, std::move(tasks), std::move(early)), "StreamManager.stop"));
    co_return nb::none();
}

rt::Coro stop_steps(nb::object self) {
    Manager &m = mgr(self);
    m.log(rt::INFO, "Stopping StreamManager...");
    // Cleared before the first await: the debug loop's condition then fails, a second stop()
    // returns at once, and a new start() knows to wait for the stop gate.
    m.is_running = false;
    co_await rt::py_await(rt::to_python(stop_debug_task(self), "StreamManager.stop"));
    co_await rt::py_await(rt::to_python(stop_workers(self), "StreamManager.stop"));
    // Emptied even if some workers timed out or failed to stop, so the next start counts just its
    // own workers.
    for (const Kind &k : kKinds) (m.*k.registry).attr("clear")();
    m.log(rt::INFO, "Stopped StreamManager");
    co_return nb::none();
}

// `from_start`: the failed start's own clean-up, which must not wait for that start.
rt::Coro stop_body(nb::object self, bool from_start) {
    Manager &m = mgr(self);
    // Stopping a manager that is not running does nothing, so a repeated stop() is harmless.
    if (!m.is_running) co_return nb::none();
    // Waits for a start in progress to end, so that workers it is still creating are in the
    // registries when they are stopped.
    if (!from_start && gate_open(m.start_gate)) {
        co_await rt::py_await(nb::object(m.start_gate).attr("wait")());  // as in start
        if (!m.is_running) co_return nb::none();  // the start failed and stopped itself
    }
    nb::object steps = rt::to_python(stop_steps(self), "StreamManager.stop");
    co_await rt::py_await(rt::to_python(gated(self, &Manager::stop_gate, std::move(steps)), "StreamManager.stop"));
    co_return nb::none();
}

rt::Coro debug_loop(nb::object self) {
    Manager &m = mgr(self);
    nb::object error;
    try {
        // The sleep is looked up at each tick (hosts replace it); one that swallows the
        // cancel must not keep the task alive.
        rt::CancelWatch watch;
        // The flag is read at each tick, so the loop also ends by itself after a stop, at the
        // latest when the current sleep is over.
        while (m.is_running) {
            watch.raise_if_pending();
            // The try is around the loop and not the tick, so one error here ends the loop after
            // it is logged. enable_debug_logging() can then create a new task.
            m.debug_logger.attr("log_pipeline_status")(self);
            co_await rt::py_await(asyncio_attr("sleep")(1.0));
        }
    } catch (...) {
        error = rt::current_exception_object();
    }
    if (error.is_valid()) {
        // Cancellation is absorbed and the coroutine returns normally. The task therefore ends as
        // finished without an exception, which stop_debug_task() does not report as an error.
        if (PyErr_GivenExceptionMatches(error.ptr(), asyncio_attr("CancelledError").ptr())) {
            m.log(rt::DEBUG, "Debug logging loop cancelled");
        } else if (rt::is_ordinary(error)) {
            m.log(rt::ERROR, "Error in debug logging loop: " + rt::str(error));
        } else {
            raise_again(error);
        }
    }
    co_return nb::none();
}

// A task that has not ended and whose cancellation nobody asked for.
bool task_live(const nb::object &task) {
    if (!task.is_valid() || task.is_none() || rt::truthy(task.attr("done")())) return false;
    // After a disable quickly followed by an enable, the old task is not done yet but cancelling()
    // is 1, so it counts as gone and a new one is created. The hasattr test is for tasks without
    // that method.
    if (nb::hasattr(task, "cancelling") && rt::truthy(task.attr("cancelling")())) return false;
    return true;
}

nb::dict queue_status(nb::handle queue) {
    nb::dict s;
    s[K("size")] = queue.attr("qsize")();
    nb::object bound = queue.attr("maxsize");
    // asyncio.Queue takes a maxsize of zero or less as no bound, so 0 is reported as "unlimited"
    // and 10 as 10. own() turns a failed comparison into a thrown error.
    s[K("maxsize")] = rt::truthy(own(PyObject_RichCompare(bound.ptr(), nb::int_(0).ptr(), Py_GT))) ? bound
                                                                                                   : nb::str("unlimited");
    s[K("full")] = queue.attr("full")();
    s[K("empty")] = queue.attr("empty")();
    return s;
}

// Takes a snapshot without awaiting, so no other task on the loop runs in between. It calls into
// each worker, both queues and the debug logger, and an error from one of them ends the whole
// call.
nb::object metrics(nb::handle self) {
    Manager &m = mgr(self);
    nb::dict by_kind[3];
    for (size_t kind = 0; kind < 3; ++kind) {
        // Held in a local so that the dict outlives the iteration even if a called method replaces
        // the manager's field.
        nb::object registry = m.*kKinds[kind].registry;
        for (nb::handle item : registry.attr("items")()) {
            auto [id, w] = rt::unpack2(item);
            by_kind[kind][id] = w.attr("get_metrics")();
        }
    }
    nb::dict in_status = queue_status(m.input_queue), out_status = queue_status(m.output_queue);
    nb::dict r;
    r[K("is_running")] = nb::bool_(m.is_running);
    nb::dict counts;
    counts[K("consumers")] = nb::len(m.consumer_workers);
    counts[K("frame_runners")] = nb::len(m.frame_runners);
    counts[K("producers")] = nb::len(m.producer_workers);
    r[K("worker_counts")] = counts;
    nb::dict sizes;
    sizes[K("input_queue")] = m.input_queue.attr("qsize")();
    sizes[K("output_queue")] = m.output_queue.attr("qsize")();
    r[K("queue_sizes")] = sizes;
    nb::dict status;
    status[K("input_queue")] = in_status;
    status[K("output_queue")] = out_status;
    r[K("queue_status")] = status;
    nb::dict workers;
    workers[K("consumers")] = by_kind[0];
    // The same workers are listed as "frame_runners" under worker_counts and as "inference" here;
    // readers of the result depend on both keys.
    workers[K("inference")] = by_kind[1];
    workers[K("producers")] = by_kind[2];
    r[K("worker_metrics")] = workers;
    r[K("debug_logger")] = m.debug_logger.attr("get_debug_summary")();
    return std::move(r);
}

// Checks the arguments, then fills the manager. No field is stored until all checks have passed,
// and the array must hold the values in the order in which __init__ gathers them.
void construct(Manager &m, nb::object *a) {
    // a: the fourteen arguments in signature order.
    nb::object interval = nb::float_(rt::finite_number(a[11], "debug_log_interval"));
    // `at` is the position in `a`. Positions 0, 3 and 10 are missing because the session, the
    // predict core and the debug flag may be of any type; 11 was checked just above.
    const struct {
        int at;
        rt::Kind kind;
        const char *name;
    } checks[] = {{1, rt::Kind::text, "deployment_id"},      {2, rt::Kind::text, "deployment_instance_id"},
                  {4, rt::Kind::integer, "num_consumers"},   {5, rt::Kind::integer, "num_frame_runners"},
                  {6, rt::Kind::integer, "num_producers"},   {7, rt::Kind::text, "app_name"},
                  {8, rt::Kind::text, "app_version"},        {9, rt::Kind::text, "serving_pipeline_id"},
                  {12, rt::Kind::integer, "input_queue_maxsize"}, {13, rt::Kind::integer, "output_queue_maxsize"}};
    for (const auto &c : checks) check(a[c.at], c.kind, c.name);

    nb::object *targets[] = {&m.session, &m.deployment_id, &m.deployment_instance_id, &m.predict_core,
                             &m.num_consumers, &m.num_frame_runners, &m.num_producers, &m.app_name,
                             &m.app_version, &m.serving_pipeline_id};
    // The targets stand in the same order as a[0] to a[9], so a new parameter among the first ten
    // has to be added in both places.
    for (int i = 0; i < 10; ++i) *targets[i] = a[i];
    nb::object queue = asyncio_attr("Queue");
    m.input_queue = queue(nb::arg("maxsize") = a[12]);
    m.output_queue = queue(nb::arg("maxsize") = a[13]);
    m.consumer_workers = nb::dict();
    m.frame_runners = nb::dict();
    m.producer_workers = nb::dict();
    m.is_running = false;
    m.debug_task = nb::none();
    m.start_gate = nb::none();
    m.stop_gate = nb::none();
    m.debug_logger = module_attr("StreamDebugLogger")(nb::arg("enabled") = a[10], nb::arg("log_interval") = interval);
    // Has to come before the log call below, which reads this field.
    m.logger = module_attr("logging").attr("getLogger")(kModuleName);
    m.log(rt::INFO, "Initialized StreamManager for deployment " + rt::str(m.deployment_id) + " with " +
                        rt::str(m.num_consumers) + " consumers, " + rt::str(m.num_frame_runners) +
                        " inference workers, " + rt::str(m.num_producers) + " producers | Debug logging: " +
                        (rt::truthy(a[10]) ? "ON" : "OFF") + " | Queue sizes: IN:" + rt::str(a[12]) +
                        " OUT:" + rt::str(a[13]));
}

int tp_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    // Before construction has finished there is no Manager to read, though the collector may
    // already visit the instance.
    if (!nb::inst_ready(self)) return 0;
    const Manager &m = mgr(self);
    for (auto field : kObjectFields) Py_VISIT((m.*field).ptr());
    return 0;
}

int tp_clear(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    Manager &m = mgr(self);
    // None and not null, so code that still reaches the manager finds Python objects in its
    // fields.
    for (auto field : kObjectFields) m.*field = nb::none();
    return 0;
}

PyType_Slot slots[] = {{Py_tp_traverse, (void *) tp_traverse}, {Py_tp_clear, (void *) tp_clear}, {0, nullptr}};

nb::object starter(nb::handle self, size_t kind, nb::object worker_index) {
    // Checked when the method is called and not when its result is awaited, so a wrong index
    // raises at once and no coroutine is created.
    check(worker_index, rt::Kind::integer, "worker_index");
    // Indexed by kind, in the order of kKinds.
    static const char *names[] = {"StreamManager._start_consumer_worker", "StreamManager._start_frame_runner",
                                  "StreamManager._start_producer_worker"};
    return rt::to_python(start_worker(nb::borrow(self), kind, std::move(worker_index)), names[kind]);
}

}  // namespace

TALOMA_MODULE(feed_director, m,
              "Stream manager: owns the stream queues and starts, measures and stops the Kafka and inference "
              "workers.") {
    // The names the manager uses, carried by the module and read from it when called.
    m.attr("asyncio") = nb::module_::import_("asyncio");
    m.attr("logging") = nb::module_::import_("logging");
    m.attr("uuid") = nb::module_::import_("uuid");
    m.attr("InferenceInterface") =
        nb::module_::import_("taloma_inference.deploy.server.inference.predict_core").attr("InferenceInterface");
    // The three worker attributes must carry exactly the names in the `cls` column of kKinds,
    // because start_worker() looks the classes up by that text. Replacing one on the module
    // changes which class later starts create.
    m.attr("KafkaConsumerWorker") =
        nb::module_::import_("taloma_inference.deploy.server.stream.kafka_intake").attr("KafkaConsumerWorker");
    m.attr("InferenceWorker") =
        nb::module_::import_("taloma_inference.deploy.server.stream.frame_runner").attr("InferenceWorker");
    m.attr("KafkaProducerWorker") =
        nb::module_::import_("taloma_inference.deploy.server.stream.kafka_emitter").attr("KafkaProducerWorker");
    m.attr("StreamDebugLogger") =
        nb::module_::import_("taloma_inference.deploy.server.stream.feed_probe").attr("StreamDebugLogger");

    nb::class_<Manager>(m, "StreamManager", nb::type_slots(slots), nb::is_weak_referenceable(),
                        "Owns the stream pipeline's queues and workers.")
        .def("__init__",
             [](Manager *self, nb::object session, nb::object deployment_id, nb::object deployment_instance_id,
                nb::object predict_core, nb::object num_consumers, nb::object num_frame_runners,
                nb::object num_producers, nb::object app_name, nb::object app_version, nb::object serving_pipeline_id,
                nb::object debug_logging_enabled, nb::object debug_log_interval, nb::object input_queue_maxsize,
                nb::object output_queue_maxsize) {
                 // The order is a contract with construct(), which reads the arguments by
                 // position.
                 nb::object args[] = {session, deployment_id, deployment_instance_id, predict_core, num_consumers,
                                      num_frame_runners, num_producers, app_name, app_version, serving_pipeline_id,
                                      debug_logging_enabled, debug_log_interval, input_queue_maxsize,
                                      output_queue_maxsize};
                 new (self) Manager();
                 // A failed construction leaves no instance behind, so release what it took.
                 struct Undo {
                     Manager *p;
                     ~Undo() { if (p) p->~Manager(); }
                 } undo{self};
                 construct(*self, args);
                 // Reached only after construct() has returned. From then on the instance's own
                 // deallocation runs the destructor, and a pointer left in `undo` would run it
                 // twice.
                 undo.p = nullptr;
             },
             nb::arg("session").none(), nb::arg("deployment_id").none(), nb::arg("deployment_instance_id").none(),
             nb::arg("predict_core").none(), nb::arg("num_consumers").none() = 1,
             nb::arg("num_frame_runners").none() = 1, nb::arg("num_producers").none() = 1,
             nb::arg("app_name").none() = "", nb::arg("app_version").none() = "",
             nb::arg("serving_pipeline_id").none() = "", nb::arg("debug_logging_enabled").none() = false,
             nb::arg("debug_log_interval").none() = 30.0, nb::arg("input_queue_maxsize").none() = 0,
             nb::arg("output_queue_maxsize").none() = 0)
        .def_rw("session", &Manager::session, nb::arg("value").none())
        .def_rw("deployment_id", &Manager::deployment_id, nb::arg("value").none())
        .def_rw("deployment_instance_id", &Manager::deployment_instance_id, nb::arg("value").none())
        .def_rw("predict_core", &Manager::predict_core, nb::arg("value").none())
        .def_rw("num_consumers", &Manager::num_consumers, nb::arg("value").none())
        .def_rw("num_frame_runners", &Manager::num_frame_runners, nb::arg("value").none())
        .def_rw("num_producers", &Manager::num_producers, nb::arg("value").none())
        .def_rw("app_name", &Manager::app_name, nb::arg("value").none())
        .def_rw("app_version", &Manager::app_version, nb::arg("value").none())
        .def_rw("serving_pipeline_id", &Manager::serving_pipeline_id, nb::arg("value").none())
        .def_rw("input_queue", &Manager::input_queue, nb::arg("value").none())
        .def_rw("output_queue", &Manager::output_queue, nb::arg("value").none())
        .def_rw("consumer_workers", &Manager::consumer_workers, nb::arg("value").none())
        .def_rw("frame_runners", &Manager::frame_runners, nb::arg("value").none())
        .def_rw("producer_workers", &Manager::producer_workers, nb::arg("value").none())
        .def_rw("is_running", &Manager::is_running)
        .def_rw("_debug_task", &Manager::debug_task, nb::arg("value").none())
        .def_rw("debug_logger", &Manager::debug_logger, nb::arg("value").none())
        .def_rw("logger", &Manager::logger, nb::arg("value").none())
        .def("start", [](nb::handle self) { return rt::to_python(start_body(nb::borrow(self)), "StreamManager.start"); })
        .def("stop", [](nb::handle self) { return rt::to_python(stop_body(nb::borrow(self), false), "StreamManager.stop"); })
        .def("_debug_logging_loop",
             [](nb::handle self) { return rt::to_python(debug_loop(nb::borrow(self)), "StreamManager._debug_logging_loop"); })
        .def("_start_consumer_worker", [](nb::handle self, nb::object i) { return starter(self, 0, std::move(i)); },
             nb::arg("worker_index").none())
        .def("_start_frame_runner", [](nb::handle self, nb::object i) { return starter(self, 1, std::move(i)); },
             nb::arg("worker_index").none())
        .def("_start_producer_worker", [](nb::handle self, nb::object i) { return starter(self, 2, std::move(i)); },
             nb::arg("worker_index").none())
        .def("get_metrics", [](nb::handle self) { return metrics(self); })
        .def("enable_debug_logging",
             [](nb::handle self, nb::object log_interval) {
                 Manager &m = mgr(self);
                 double interval;
                 // With None the interval the debug logger already has is kept.
                 if (rt::optional_finite_number(log_interval, "log_interval", interval))
                     m.debug_logger.attr("log_interval") = nb::float_(interval);
                 m.debug_logger.attr("enable")();
                 // When the manager is not running, only the logger is switched on; the next start
                 // sees its enabled flag and creates the task. A live task is kept, so calling
                 // this twice does not give two loops.
                 if (m.is_running && !task_live(m.debug_task)) {
                     m.debug_task = create_debug_task(self);
                     m.log(rt::INFO, "Started debug logging task");
                 }
             },
             nb::arg("log_interval").none() = nb::none())
        .def("disable_debug_logging",
             [](nb::handle self) {
                 Manager &m = mgr(self);
                 m.debug_logger.attr("disable")();
                 if (task_live(m.debug_task)) {
                     // This only requests the end, and the loop stops when it next runs. The field
                     // keeps the old task, which task_live() no longer counts.
                     m.debug_task.attr("cancel")();
                     m.log(rt::INFO, "Stopped debug logging task");
                 }
             })
        .def("get_debug_summary", [](nb::handle self) { return mgr(self).debug_logger.attr("get_debug_summary")(); });
}
