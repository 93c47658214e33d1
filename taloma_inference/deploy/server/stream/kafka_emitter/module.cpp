// KafkaProducerWorker: takes result messages off the output queue and produces one
// application result document each through its Kafka deployment client, in one task on
// the host's event loop.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "emitter.hpp"

namespace nb = nanobind;
namespace rt = taloma::rt;
namespace ts = taloma::stream;
using taloma::emitter::ProducerWorker;

namespace {

// Runs the producing side as a coroutine and exposes its worker class to Python. producer_loop
// handles one message at a time: get it, build the document, await the produce under a timeout,
// then update the counters in the ProducerWorker that get_metrics and reset_metrics also use. A
// failed build or produce costs only that message, whereas an error in the loop itself, such as a
// failing queue, goes to back_off. Cancellation and event loop shutdown end the loop. construct
// must finish before a loop can be made, since the loop works directly on the instance it fills.
constexpr const char *kModuleName = "taloma_inference.deploy.server.stream.kafka_emitter";

// bind_worker is given the address of this table, so it must stay at namespace scope and outlive
// the class.
const ts::WorkerTexts kTexts{"KafkaProducerWorker", "Producer", "producer", "_ensure_async_producer", true,
                             "KafkaProducerWorker.start", "KafkaProducerWorker.stop",
                             "KafkaProducerWorker._processing_loop"};

// Runtime errors that say the event loop is going away end the loop instead of
// counting the message.
constexpr const char *kShutdownPhrases[] = {"event loop is closed", "no event loop available",
                                            "event loop is shutting down",
                                            "cannot schedule new futures after shutdown"};

// inst_ptr does not check the type and the pointer owns nothing, so callers must pass a real
// worker and keep it alive while they use the result.
ProducerWorker *worker(nb::handle self) { return nb::inst_ptr<ProducerWorker>(self); }

// Goes through the message's own get, so an absent key reads as None, while an object without get
// raises.
nb::object message_field(nb::handle message, const char *key) { return message.attr("get")(rt::literal_str(key)); }

std::string shown(nb::handle v) { return v.is_none() ? "None" : rt::str(v); }

// Debug lines whose failure is ignored.
template <class Make>
void debug_line(ProducerWorker *w, Make &&make) {
    // make runs only when debug is on, which spares the queue size and text look-ups otherwise.
    // Errors that are not ordinary must pass, or the loop would miss them.
    try {
        if (w->enabled(rt::DEBUG)) w->log(rt::DEBUG, make());
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
    }
}

void log_failure(ProducerWorker *w, std::string_view head, std::string_view tail) {
    if (w->enabled(rt::ERROR)) w->log(rt::ERROR, std::string(head) + w->id() + std::string(tail));
}

bool names_shutdown(const std::string &text) {
    // A phrase may stand anywhere in the text, with letter case as written in the table.
    for (const char *phrase : kShutdownPhrases)
        if (text.find(phrase) != std::string::npos) return true;
    return false;
}

// Calling the client yields the awaitable and wait_for puts the deadline on it; nothing is awaited
// here. The timeout is read per call, so a changed produce_timeout applies from the next message
// on.
nb::object produce_call(ProducerWorker *w, nb::handle document, nb::handle key) {
    nb::object produce = w->kafka_deployment.attr("async_produce_message")(document, nb::arg("key") = key);
    return ts::module_attr("asyncio", "wait_for")(produce, w->produce_timeout);
}

rt::Coro producer_loop(nb::object self) {
    // w points into the Python instance. The by-value self in the coroutine frame keeps that
    // instance alive across every suspension.
    ProducerWorker *w = worker(self);
    ts::BackOff backoff{"Error in producer loop for worker ", "Too many consecutive errors in producer worker ", 5};
    long long loop_count = 0;
    bool ended = false;  // cancellation absorbed, or the event loop going away
    // 3.11's wait_for hands back a produce that completed as the cancel landed: the
    // cancellation then shows only here, and the next get would wait for ever.
    rt::CancelWatch watch;
    // These conditions are tested between messages, so a message already taken is first produced
    // or given up.
    while (!ended && w->should_run() && !watch.pending()) {
        // C++ forbids co_await inside a catch handler, so errors are stored in variables like this
        // one and dealt with after the handler.
        nb::object loop_error;
        try {
            loop_count += 1;
            // Logs on iterations 1, 101, 201 and so on. Unlike debug_line, a failure here counts
            // as a loop error.
            if (loop_count % 100 == 1 && w->enabled(rt::DEBUG))
                w->log(rt::DEBUG, "Producer " + w->id() + " active (loop #" + std::to_string(loop_count) +
                                      ") - queue size: " + std::to_string(ts::queue_size(w->output_queue)));
            nb::object message, failure;
            try {
                bool ready = false;
                // With ready true the item came at once and the coroutine does not suspend.
                // Otherwise message holds an awaitable, and the next line replaces it with the
                // item.
                message = ts::queue_get(w->output_queue, ready);
                if (!ready) message = co_await rt::py_await(std::move(message));
            } catch (...) {
                // catch_failure answers true when the loop should end; otherwise the error is left
                // in failure.
                ended = ts::catch_failure(failure);
            }
            if (ended) break;
            // Raised again so that the outer handler picks it up and backs off. No message was
            // obtained, so messages_failed stays as it is.
            if (failure) ts::raise_again(failure);  // a loop error

            // This runs before the message's type is checked. A message without get fails inside
            // debug_line, is ignored there, and is then rejected by the build step.
            debug_line(w, [&] {
                return "Producing key=" + shown(message_field(message, "message_key")) +
                       " pp=" + (rt::truthy(message_field(message, "insight_rules_result")) ? "yes" : "no") +
                       " out_q=" + std::to_string(ts::queue_size(w->output_queue));
            });

            nb::object document, build_error;
            try {
                document = taloma::emitter::construct_output_stream(*w, message);
            } catch (...) {
                build_error = rt::current_exception_object();
                // An error that is not ordinary also passes the outer handler, which makes the
                // same test, and leaves the coroutine.
                if (!rt::is_ordinary(build_error)) throw;
            }
            if (build_error) {
                log_failure(w, "Error producing message in producer worker ", ": " + ts::text_of(build_error));
                w->messages_failed += 1;
                // A message that cannot be built is dropped without back-off, since the fault lies
                // in its content and the next one may be fine.
                continue;
            }

            nb::object produce_error;
            try {
                // Waiting here before the next get keeps at most one produce in flight per loop.
                // produce_call sits inside the try, so an error raised while making the awaitable
                // is treated like one from awaiting it.
                co_await rt::py_await(produce_call(w, document, message_field(message, "message_key")));
                // Both counters move only once the produce has returned, so a failed message shows
                // in messages_failed alone.
                w->messages_consumed += 1;
                w->messages_produced += 1;
                w->last_produce_time = rt::utc_now();
                // The message is already counted as produced. An ordinary logging error must not
                // reach the handler below, which would count it as failed too.
                debug_line(w, [&] {
                    return "Produced key=" + shown(message_field(message, "message_key")) +
                           " topic=" + rt::str(w->kafka_deployment.attr("producing_topic"));
                });
                // Only a successful produce clears the run of errors; merely getting a message
                // does not.
                backoff.reset();
            } catch (...) {
                ended = ts::catch_failure(produce_error);
            }
            if (ended) break;
            if (!produce_error) continue;
            // RuntimeError is looked at first because its text decides between ending the loop and
            // losing one message. From Python 3.11 on, the timeout of asyncio.wait_for is the
            // builtin TimeoutError tested next.
            if (PyErr_GivenExceptionMatches(produce_error.ptr(), PyExc_RuntimeError)) {
                const std::string text = ts::text_of(produce_error);
                if (names_shutdown(text)) {
                    log_failure(w, "Producer worker ", " cannot produce due to event loop state: " + text +
                                                           ". This may indicate shutdown is in progress.");
                    ended = true;
                    break;
                }
                log_failure(w, "Runtime error producing message in producer worker ", ": " + text);
            } else if (PyErr_GivenExceptionMatches(produce_error.ptr(), PyExc_TimeoutError)) {
                log_failure(w, "Timeout producing message in producer worker ", "");
            } else {
                log_failure(w, "Error producing message in producer worker ", ": " + ts::text_of(produce_error));
            }
            // The logged failures that do not end the loop meet here. The message is not put back
            // or tried again, and the loop goes on without back-off.
            w->messages_failed += 1;
        } catch (...) {
            loop_error = rt::current_exception_object();
            if (!rt::is_ordinary(loop_error)) throw;
        }
        // The delay is awaited outside the handlers, so an error or cancellation raised during it
        // leaves the coroutine directly.
        if (loop_error)
            co_await rt::py_await(rt::to_python(ts::back_off(self, w, &backoff, loop_error), "KafkaProducerWorker._back_off"));
    }
    // Reached when the loop ends by its conditions or a break, not when an exception leaves the
    // coroutine.
    if (w->enabled(rt::DEBUG)) w->log(rt::DEBUG, "Processing loop ended for producer worker " + w->id());
    co_return nb::none();
}

// borrow takes a new reference, which the coroutine then owns, so the worker lives at least as
// long as its loop.
nb::object make_loop(nb::handle self) {
    return rt::to_python(producer_loop(nb::borrow(self)), kTexts.loop_name);
}

// At or below zero every produce would time out and its result be dropped.
double produce_timeout_of(nb::handle v) { return rt::finite_number(v, "produce_timeout", rt::Floor::positive); }

void construct(ProducerWorker *self, nb::object worker_id, nb::object session, nb::object deployment_id,
               nb::object deployment_instance_id, nb::object output_queue, nb::object app_name,
               nb::object app_version, nb::object produce_timeout, nb::object serving_pipeline_id) {
    // All arguments are checked before the Kafka client is created, so a bad one leaves no client
    // behind.
    rt::require_text(worker_id, "worker_id");
    rt::require_text(deployment_id, "deployment_id");
    rt::require_text(deployment_instance_id, "deployment_instance_id");
    rt::require_text(app_name, "app_name");
    rt::require_text(app_version, "app_version");
    double timeout = produce_timeout_of(produce_timeout);
    rt::require_text(serving_pipeline_id, "serving_pipeline_id");

    // The text is taken now because worker_id is moved away further down. It also makes the client
    // names distinct per worker: deployment "d1" and worker "w1" give "d1-producer-w1".
    const std::string wid = rt::str(worker_id);
    nb::object client = ts::module_attr(kModuleName, "TalomaKafkaDeployment")(
        session, deployment_id, "server", rt::str(deployment_id) + "-producer-" + wid,
        rt::str(deployment_instance_id) + "-producer-" + wid);
    nb::object logger = ts::worker_logger(kModuleName, worker_id);
    if (rt::logger_enabled(logger, rt::INFO)) rt::logger_log(logger, rt::INFO, "Initialized KafkaProducerWorker: " + wid);

    // The state is completed in a local first. The memory behind self is raw until the placement
    // new at the end, so an earlier exception leaves no half-built worker there.
    ProducerWorker w;
    w.init(std::move(worker_id), std::move(session), std::move(deployment_id), std::move(deployment_instance_id),
           std::move(client), std::move(logger));
    w.output_queue = std::move(output_queue);
    w.app_name = std::move(app_name);
    w.app_version = std::move(app_version);
    w.produce_timeout = timeout;
    w.serving_pipeline_id = std::move(serving_pipeline_id);
    // A default nb::object is null, which is not a Python value; None marks that nothing has been
    // produced yet.
    w.last_produce_time = nb::none();
    new (self) ProducerWorker(std::move(w));
}

nb::dict get_metrics(ProducerWorker &w) {
    nb::dict m = w.metrics_head();
    m["messages_produced"] = w.messages_produced;
    m["messages_failed"] = w.messages_failed;
    m["last_produce_time"] = ts::iso_or_none(w.last_produce_time);
    // Read from the queue at the time of the call, so unlike the counters it is not affected by
    // reset_metrics.
    m["output_queue_size"] = ts::queue_size(w.output_queue);
    return m;
}

// Clears figures only. The back-off state belongs to the running loop and the queue keeps its
// items.
void reset_metrics(ProducerWorker &w) {
    w.messages_consumed = 0;
    w.messages_produced = 0;
    w.messages_failed = 0;
    w.last_produce_time = nb::none();
}

}  // namespace

TALOMA_MODULE(kafka_emitter, m,
              "Kafka producer worker: produces the result messages of the stream output queue to Kafka as output "
              "documents.") {
    // Imported when the module loads, so a failing import fails this module as well. construct
    // looks the class up under this attribute.
    m.attr("TalomaKafkaDeployment") =
        nb::module_::import_("taloma_inference.deploy.stream.kafka_link").attr("TalomaKafkaDeployment");

    using W = ProducerWorker;
    auto cls = nb::class_<W>(m, "KafkaProducerWorker", nb::type_slots(ts::worker_slots<W>));
    ts::bind_worker(cls, &kTexts, &make_loop);
    // none() lets None through the binding for each argument, so that the checks in construct
    // decide and word the error.
    cls.def("__init__", &construct, nb::arg("worker_id").none(), nb::arg("session").none(),
             nb::arg("deployment_id").none(), nb::arg("deployment_instance_id").none(),
             nb::arg("output_queue").none(), nb::arg("app_name").none() = "", nb::arg("app_version").none() = "",
             nb::arg("produce_timeout").none() = 10.0, nb::arg("serving_pipeline_id").none() = "")
        .def_rw("output_queue", &W::output_queue)
        .def_rw("app_name", &W::app_name)
        .def_rw("app_version", &W::app_version)
        .def_prop_rw("produce_timeout", [](const W &w) { return w.produce_timeout; },
                     [](W &w, nb::handle v) { w.produce_timeout = produce_timeout_of(v); }, nb::arg("value").none())
        .def_rw("serving_pipeline_id", &W::serving_pipeline_id)
        .def_rw("messages_produced", &W::messages_produced)
        .def_rw("messages_failed", &W::messages_failed)
        .def_rw("last_produce_time", &W::last_produce_time)
        .def("_construct_output_stream",
             [](const W &w, nb::object message) { return taloma::emitter::construct_output_stream(w, message); },
             nb::arg("message").none())
        .def("_make_json_safe", [](const W &, nb::object value) { return taloma::emitter::make_json_safe(value); },
             nb::arg("value").none())
        .def("_get_high_precision_timestamp", [](const W &) { return taloma::emitter::high_precision_timestamp(); })
        .def("_clean_stream_result",
             [](const W &, nb::object stream_result) { return taloma::emitter::clean_stream_result(stream_result); },
             nb::arg("stream_result").none())
        .def("get_metrics", &get_metrics)
        .def("reset_metrics", &reset_metrics);
}
