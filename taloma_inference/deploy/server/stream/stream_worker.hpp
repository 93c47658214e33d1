// What the Kafka consumer and producer workers share: their lifecycle fields, start and
// stop, the loop's back-off, and small event-loop helpers. Compiled into both modules;
// it registers no class.
#pragma once

#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

#include "taloma/rt.hpp"

namespace taloma::stream {

namespace nb = nanobind;
namespace rt = taloma::rt;

// Fields every worker has; the Python attributes of the same names.
struct WorkerBase {
    nb::object worker_id, session, deployment_id, deployment_instance_id;
    nb::object kafka_deployment;
    bool is_running = false;
    bool is_active = true;
    nb::object stop_event, processing_task, logger;
    long long messages_consumed = 0;

    bool enabled(int level) const { return rt::logger_enabled(logger, level); }
    void log(int level, std::string_view msg) const { rt::logger_log(logger, level, msg); }
    std::string id() const { return rt::str(worker_id); }
    // The loop condition: running and the stop event not set.
    bool should_run() const;
    // Sets the shared fields of a new worker; the flags and counters keep their defaults.
    void init(nb::object worker_id, nb::object session, nb::object deployment_id, nb::object deployment_instance_id,
              nb::object client, nb::object logger);
    // The first four metrics entries, shared by both workers.
    nb::dict metrics_head() const;
    int traverse(visitproc visit, void *arg) const;
    void clear();
};

// The texts that tell the two workers apart in start and stop.
struct WorkerTexts {
    const char *class_name;  // "KafkaConsumerWorker"
    const char *Kind;        // "Consumer"
    const char *kind;        // "consumer"
    const char *ensure;      // "_ensure_async_consumer"
    // The producer checks its event loop before closing the client and says so.
    bool check_loop_before_close;
    const char *start_name, *stop_name, *loop_name;  // qualified names of the coroutines
};

using LoopFactory = nb::object (*)(nb::handle self);

rt::Coro start_worker(nb::object self, WorkerBase *w, const WorkerTexts *t, LoopFactory make_loop);
rt::Coro stop_worker(nb::object self, WorkerBase *w, const WorkerTexts *t);

// The loop's state after loop errors: the wait doubles by half up to a ceiling, and a
// run of errors ends in a pause.
struct BackOff {
    const char *error_text;  // "Error in consumer loop for worker "
    const char *pause_text;  // "Too many consecutive errors in consumer "
    int pause_after;
    double retry_delay = 1.0;
    int consecutive_errors = 0;
    void reset() {
        retry_delay = 1.0;
        consecutive_errors = 0;
    }
};
// Logs the loop error and waits; a cancellation here ends the caller as cancelled.
rt::Coro back_off(nb::object self, WorkerBase *w, BackOff *state, nb::object error);

// Inside a catch block: true for a cancellation; an ordinary error is stored in
// `failure`; anything else is rethrown.
bool catch_failure(nb::object &failure);
// Raises the exception instance `exc` again.
[[noreturn]] void raise_again(nb::handle exc);

// asyncio.sleep(seconds), looked up when called (tests replace it).
nb::object sleep_for(double seconds);
// Queue operations to await. An exact asyncio queue that need not wait is served at
// once, as its own put/get would be: then queue_put returns an empty object and
// queue_get the item (with `ready` set).
nb::object queue_put(nb::handle queue, nb::handle item);
nb::object queue_get(nb::handle queue, bool &ready);
Py_ssize_t queue_size(nb::handle queue);

// ISO text of a datetime field, or None.
nb::object iso_or_none(nb::handle when);
// str(exc), for log lines.
std::string text_of(nb::handle exc);
// The logger named after the module and the worker.
nb::object worker_logger(const char *module, nb::handle worker_id);
// `name` of a module by its import path, read now (tests replace module attributes).
nb::object module_attr(const char *module, const char *name);

// Garbage-collection slots of a worker class W (a WorkerBase with traverse_own and
// clear_own for its own fields).
template <class W>
int traverse_slot(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    const W *w = nb::inst_ptr<W>(self);
    if (int r = w->WorkerBase::traverse(visit, arg)) return r;
    return w->traverse_own(visit, arg);
}

template <class W>
int clear_slot(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    W *w = nb::inst_ptr<W>(self);
    w->WorkerBase::clear();
    w->clear_own();
    return 0;
}

template <class W>
inline PyType_Slot worker_slots[] = {{Py_tp_traverse, (void *) traverse_slot<W>},
                                     {Py_tp_clear, (void *) clear_slot<W>},
                                     {0, nullptr}};

// The shared fields as Python attributes, and start, stop and _processing_loop.
template <class W>
void bind_worker(nb::class_<W> &cls, const WorkerTexts *t, LoopFactory make_loop) {
    cls.def_rw("worker_id", &W::worker_id)
        .def_rw("session", &W::session)
        .def_rw("deployment_id", &W::deployment_id)
        .def_rw("deployment_instance_id", &W::deployment_instance_id)
        .def_rw("kafka_deployment", &W::kafka_deployment)
        .def_rw("is_running", &W::is_running)
        .def_rw("is_active", &W::is_active)
        .def_rw("_stop_event", &W::stop_event)
        .def_rw("_processing_task", &W::processing_task)
        .def_rw("messages_consumed", &W::messages_consumed)
        .def_rw("logger", &W::logger)
        .def("start",
             [t, make_loop](nb::pointer_and_handle<W> self) {
                 return rt::to_python(start_worker(nb::borrow(self.h), self.p, t, make_loop), t->start_name);
             })
        .def("stop",
             [t](nb::pointer_and_handle<W> self) {
                 return rt::to_python(stop_worker(nb::borrow(self.h), self.p, t), t->stop_name);
             })
        .def("_processing_loop", [make_loop](nb::handle self) { return make_loop(self); });
}

}  // namespace taloma::stream
