// KafkaConsumerWorker: reads the deployment's Kafka input through its deployment client,
// turns each message into a stream input record and puts it on the input queue, in one
// task on the host's event loop.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "stream_worker.hpp"

namespace nb = nanobind;
namespace rt = taloma::rt;
namespace ts = taloma::stream;

namespace {

constexpr const char *kModuleName = "taloma_inference.deploy.server.stream.kafka_intake";
constexpr const char *kAllZeros = "000000000000000000000000";

// The false flag makes stop_worker close the client without first checking for a live event loop.
// bind_worker captures the address of this object in its lambdas, so it needs static lifetime.
const ts::WorkerTexts kTexts{"KafkaConsumerWorker", "Consumer", "consumer", "_ensure_async_consumer", false,
                             "KafkaConsumerWorker.start", "KafkaConsumerWorker.stop",
                             "KafkaConsumerWorker._processing_loop"};

struct ConsumerWorker : ts::WorkerBase {
    nb::object input_queue;
    double poll_timeout = 1.0;
    nb::object max_messages_per_poll, serving_pipeline_id;
    long long messages_queued = 0, messages_dropped = 0;
    nb::object last_message_time, txh;

    int traverse_own(visitproc visit, void *arg) const {
        // A new nb::object member has to join this list, or the garbage collector cannot see
        // cycles that run through it. Py_VISIT skips null pointers and itself returns from the
        // function when the visitor reports a nonzero value.
        for (const nb::object *o : {&input_queue, &max_messages_per_poll, &serving_pipeline_id, &last_message_time, &txh})
            Py_VISIT(o->ptr());
        return 0;
    }
    // Members become None rather than null, so a read after the collector has broken a cycle still
    // finds a Python object.
    void clear_own() {
        input_queue = nb::none();
        txh = nb::none();
    }
};

ConsumerWorker *worker(nb::handle self) { return nb::inst_ptr<ConsumerWorker>(self); }

// v[key] for a map, None when absent; any map kind.
nb::object get_item(nb::handle map, const char *key) {
    // Exact dicts take the direct lookup; a dict subclass goes through its own get, so an
    // overridden lookup is respected.
    if (PyDict_CheckExact(map.ptr())) {
        // The result is a borrowed reference. Null means either a missing key or a failed lookup,
        // and the error indicator tells the two apart.
        PyObject *v = PyDict_GetItemWithError(map.ptr(), rt::literal_str(key).ptr());
        if (!v && PyErr_Occurred()) throw nb::python_error();
        return v ? nb::borrow(v) : nb::none();
    }
    return map.attr("get")(rt::literal_str(key));
}

// Checks a message and passes its value and key to the handler, returning the handler's result as
// the record. The loop and the Python method _process_kafka_message share it. For example
// {"value": {}} raises ValueError, while {"value": {"a": 1}} passes with message_key None.
nb::object process_kafka_message(ConsumerWorker *w, nb::handle message) {
    if (!PyDict_Check(message.ptr())) throw nb::value_error("Invalid message format: expected dictionary");
    nb::object value = get_item(message, "value");
    // The type test has to come first because PyDict_GET_SIZE requires a dict. An absent field
    // arrives here as None and ends in the same error.
    if (!PyDict_Check(value.ptr()) || PyDict_GET_SIZE(value.ptr()) == 0)
        throw nb::value_error("Invalid message format: missing or invalid 'value' field");
    nb::object key = get_item(message, "key");
    // Built on the first call and kept for the life of the process. Its order must match the
    // entries of args after the first.
    static PyObject *kwnames = nb::make_tuple("raw_message_value", "message_key", "consumer_worker_id").release().ptr();
    PyObject *args[] = {w->txh.ptr(), value.ptr(), key.ptr(), w->worker_id.ptr()};
    // The count 1 covers the handler in args[0]; the three entries after it are keyword values.
    // The offset flag lets the callee overwrite args[0] for the duration of the call, which a
    // local array permits.
    PyObject *r = PyObject_VectorcallMethod(rt::literal_str("process_input_message").ptr(), args,
                                            1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

std::string shown(nb::handle v) { return v.is_none() ? "None" : rt::str(v); }

// Called before the put, so in_q does not include this record. An ordinary Python error is
// swallowed, since otherwise consumer_loop would drop a usable message because of a log line.
void log_consumed(ConsumerWorker *w, nb::handle record) {
    if (!w->enabled(rt::DEBUG)) return;
    try {
        nb::object content = get_item(record, "input_content");
        Py_ssize_t size = rt::truthy(content) ? (Py_ssize_t) nb::len(content) : 0;
        w->log(rt::DEBUG, "Consumed key=" + shown(get_item(record, "message_key")) +
                              " strat=" + shown(get_item(record, "transmission_strategy")) +
                              " hash=" + (rt::truthy(get_item(record, "input_hash")) ? "set" : "none") +
                              " bytes=" + std::to_string(size) + " in_q=" + std::to_string(ts::queue_size(w->input_queue)));
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
    }
}

void log_error(ConsumerWorker *w, std::string_view head, nb::handle error) {
    if (w->enabled(rt::ERROR)) w->log(rt::ERROR, std::string(head) + w->id() + ": " + ts::text_of(error));
}

// Failures are handled at three depths: a failed consume counts as no message, a failed conversion
// or put drops that message, and what escapes both goes to back_off. Holding self by value keeps
// the worker alive while the coroutine is suspended, so the raw pointer w stays valid.
rt::Coro consumer_loop(nb::object self) {
    ConsumerWorker *w = worker(self);
    ts::BackOff backoff{"Error in consumer loop for worker ", "Too many consecutive errors in consumer ", 10};
    bool cancelled = false;  // absorbed: the loop ends normally
    // A client may swallow the cancel as its consume completes: a message then in hand
    // is dropped, as one received as the cancel arrives, and the put (which can wait on
    // a full queue for ever) is not begun.
    rt::CancelWatch watch;
    while (w->should_run() && !watch.pending()) {
        // C++ forbids co_await inside a catch handler, so each handler in this loop stores its
        // exception and the waiting or logging follows after the block.
        nb::object loop_error;
        try {
            nb::object message, failure;
            try {
                // This wait has its own fixed timeout. The stop event is read between passes, so
                // stop_worker also cancels the task to interrupt a consume in progress.
                message = co_await rt::py_await(w->kafka_deployment.attr("async_consume_message")(nb::arg("timeout") = 60));
                watch.raise_if_pending();
            } catch (...) {
                // A cancellation sets the flag and leads to a normal return. An exception that is
                // neither ordinary nor a cancellation is thrown again and passes through the outer
                // handler too.
                cancelled = ts::catch_failure(failure);
            }
            if (cancelled) break;
            if (failure) {
                if (w->enabled(rt::ERROR)) w->log(rt::ERROR, "Error consuming message: " + ts::text_of(failure));
                // Treating the failed consume as an empty poll sends it to the short sleep below,
                // without adding to the back-off's error count.
                message = nb::none();
            }
            // An empty dict is falsy as well, so it is handled as no message and not counted as
            // dropped. The sleep keeps a client that returns at once from spinning the event loop.
            if (!rt::truthy(message)) {
                nb::object wait_error;
                try {
                    co_await rt::py_await(ts::sleep_for(0.1));
                } catch (...) {
                    cancelled = ts::catch_failure(wait_error);
                }
                if (cancelled) break;
                if (wait_error) ts::raise_again(wait_error);  // a loop error
                continue;
            }

            nb::object processing_error;
            try {
                nb::object record = process_kafka_message(w, message);
                log_consumed(w, record);
                // The put has its own handler so that a cancellation while waiting ends the loop
                // normally. An ordinary put error is settled here and does not reach the
                // processing handler, so it is counted once.
                nb::object put_error;
                try {
                    nb::object pending = ts::queue_put(w->input_queue, record);
                    // An empty object means the record is already queued. Otherwise the loop
                    // suspends here while the queue is full, and no further message is consumed
                    // until there is room.
                    if (pending.is_valid()) co_await rt::py_await(std::move(pending));
                    // The counters move after the put has finished, so a put cut short by
                    // cancellation counts neither as consumed nor as dropped.
                    w->messages_consumed += 1;
                    w->messages_queued += 1;
                    w->last_message_time = rt::utc_now();
                    // A successful put clears the error run; an empty poll does not, so loop
                    // errors separated by idle passes still add up.
                    backoff.reset();
                } catch (...) {
                    cancelled = ts::catch_failure(put_error);
                }
                if (cancelled) break;
                if (put_error) {
                    w->messages_dropped += 1;
                    log_error(w, "Failed to put message in queue for consumer ", put_error);
                }
            } catch (...) {
                processing_error = rt::current_exception_object();
                if (!rt::is_ordinary(processing_error)) throw;
            }
            // A message that cannot be turned into a record is skipped, and the loop moves to the
            // next one without a delay.
            if (processing_error) {
                log_error(w, "Error processing message in consumer ", processing_error);
                w->messages_dropped += 1;
            }
        } catch (...) {
            loop_error = rt::current_exception_object();
            if (!rt::is_ordinary(loop_error)) throw;
        }
        // A cancellation during this wait is not absorbed: it leaves the coroutine and the task
        // ends as cancelled, unlike the breaks above.
        if (loop_error)
            co_await rt::py_await(rt::to_python(ts::back_off(self, w, &backoff, loop_error), "KafkaConsumerWorker._back_off"));
    }
    if (w->enabled(rt::DEBUG)) w->log(rt::DEBUG, "Processing loop ended for consumer worker " + w->id());
    co_return nb::none();
}

// Borrowing takes a strong reference that moves into the coroutine. start_worker and the Python
// method _processing_loop both obtain their loop here.
nb::object make_loop(nb::handle self) {
    return rt::to_python(consumer_loop(nb::borrow(self)), kTexts.loop_name);
}

// The arguments are checked before the client is created, and the worker is built in a local and
// moved into place last. An exception on the way therefore leaves no half-built ConsumerWorker in
// the instance.
void construct(ConsumerWorker *self, nb::object worker_id, nb::object session, nb::object deployment_id,
               nb::object deployment_instance_id, nb::object input_queue, nb::object consumer_group_suffix,
               nb::object poll_timeout, nb::object max_messages_per_poll, nb::object serving_pipeline_id) {
    rt::require_text(worker_id, "worker_id");
    rt::require_text(deployment_id, "deployment_id");
    rt::require_text(deployment_instance_id, "deployment_instance_id");
    rt::require_text(consumer_group_suffix, "consumer_group_suffix");
    // Kept for the host; no wait reads it, so any finite length is taken.
    double timeout = rt::finite_number(poll_timeout, "poll_timeout");
    rt::require_int(max_messages_per_poll, "max_messages_per_poll");
    rt::require_text(serving_pipeline_id, "serving_pipeline_id");

    // These strings are copied out now because the argument objects are moved into the worker
    // further down.
    const std::string wid = rt::str(worker_id), suffix = rt::str(consumer_group_suffix),
                      pipeline = rt::str(serving_pipeline_id);
    // With deployment "d1", worker "w0" and suffix "blue" the group is "d1-consumer-w0-blue";
    // without a suffix it is "d1-consumer-w0". The instance id below does not carry the suffix.
    std::string group_id = rt::str(deployment_id) + "-consumer-" + wid;
    if (!suffix.empty()) group_id += "-" + suffix;
    const std::string instance_id = rt::str(deployment_instance_id) + "-consumer-" + wid;
    nb::object service_id = (pipeline.empty() || pipeline == kAllZeros) ? deployment_id : serving_pipeline_id;

    // The class is read from this module's attribute at construction time, so a replacement set on
    // the module takes effect for workers made later.
    nb::object client = ts::module_attr(kModuleName, "TalomaKafkaDeployment")(
        session, deployment_id, "server", group_id, instance_id, nb::arg("custom_request_service_id") = service_id);
    nb::object logger = ts::worker_logger(kModuleName, worker_id);
    if (rt::logger_enabled(logger, rt::INFO)) rt::logger_log(logger, rt::INFO, "Initialized KafkaConsumerWorker: " + wid);
    nb::object txh = ts::module_attr(kModuleName, "ServerTransmissionHandler")();

    ConsumerWorker w;
    w.init(std::move(worker_id), std::move(session), std::move(deployment_id), std::move(deployment_instance_id),
           std::move(client), std::move(logger));
    w.input_queue = std::move(input_queue);
    w.poll_timeout = timeout;
    w.max_messages_per_poll = std::move(max_messages_per_poll);
    w.serving_pipeline_id = std::move(serving_pipeline_id);
    w.last_message_time = nb::none();
    w.txh = std::move(txh);
    // The instance memory is still raw when __init__ runs, so the object must be created by
    // placement new, not by assignment.
    new (self) ConsumerWorker(std::move(w));
}

// The counters are stored values, but the two queue entries are asked of the queue during the
// call, so it must offer qsize and full.
nb::dict get_metrics(ConsumerWorker &w) {
    nb::dict m = w.metrics_head();
    m["messages_queued"] = w.messages_queued;
    m["messages_dropped"] = w.messages_dropped;
    m["last_message_time"] = ts::iso_or_none(w.last_message_time);
    m["queue_size"] = ts::queue_size(w.input_queue);
    m["queue_under_backpressure"] = rt::truthy(w.input_queue.attr("full")());
    return m;
}

// Running flags and the loop's back-off state are untouched; the latter lives in the coroutine
// frame and cannot be reached from here.
void reset_metrics(ConsumerWorker &w) {
    w.messages_consumed = 0;
    w.messages_queued = 0;
    w.messages_dropped = 0;
    w.last_message_time = nb::none();
}

}  // namespace

TALOMA_MODULE(kafka_intake, m, "Kafka consumer worker: reads a deployment's Kafka input into the stream input queue.") {
    // Both classes must be set as module attributes because construct looks them up by name
    // through module_attr.
    m.attr("TalomaKafkaDeployment") =
        nb::module_::import_("taloma_inference.deploy.stream.kafka_link").attr("TalomaKafkaDeployment");
    m.attr("ServerTransmissionHandler") =
        nb::module_::import_("taloma_inference.deploy.optimize.transmission").attr("ServerTransmissionHandler");

    using W = ConsumerWorker;
    auto cls = nb::class_<W>(m, "KafkaConsumerWorker", nb::type_slots(ts::worker_slots<W>));
    ts::bind_worker(cls, &kTexts, &make_loop);
    // The none() marks let None past nanobind's own argument check, so it is construct that
    // decides about such values.
    cls.def("__init__", &construct, nb::arg("worker_id").none(), nb::arg("session").none(),
             nb::arg("deployment_id").none(), nb::arg("deployment_instance_id").none(), nb::arg("input_queue").none(),
             nb::arg("consumer_group_suffix").none() = "", nb::arg("poll_timeout").none() = 1.0,
             nb::arg("max_messages_per_poll").none() = 1, nb::arg("serving_pipeline_id").none() = "")
        .def_rw("input_queue", &W::input_queue)
        .def_prop_rw("poll_timeout", [](const W &w) { return w.poll_timeout; },
                     [](W &w, nb::handle v) { w.poll_timeout = rt::finite_number(v, "poll_timeout"); },
                     nb::arg("value").none())
        .def_rw("max_messages_per_poll", &W::max_messages_per_poll)
        .def_rw("serving_pipeline_id", &W::serving_pipeline_id)
        .def_rw("messages_queued", &W::messages_queued)
        .def_rw("messages_dropped", &W::messages_dropped)
        .def_rw("last_message_time", &W::last_message_time)
        .def_rw("txh", &W::txh)
        .def("get_metrics", &get_metrics)
        .def("reset_metrics", &reset_metrics)
        .def("_process_kafka_message",
             [](nb::pointer_and_handle<W> self, nb::object message) { return process_kafka_message(self.p, message); },
             nb::arg("message").none());
}
