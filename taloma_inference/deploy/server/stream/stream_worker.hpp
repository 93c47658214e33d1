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

}  // namespace taloma::stream
