// taloma_inference.deploy.aggregator.publisher: ResultsPublisher produces the host's
// final results, one at a time on its own thread, to the pipeline's Kafka stream and
// hands each to an optional analytics summariser.
#include <mutex>

#include "kafka_threads.hpp"

namespace taloma::aggregator {

namespace {

using namespace nb::literals;

// Bounds one wait on the queue, so an idle thread looks at its stop event about once a second,
// well within the kJoinSeconds a stop waits for it.
constexpr double kTakeSeconds = 1.0;
constexpr long kErrorRateMinAttempts = 10;
constexpr double kErrorRateThreshold = 0.1;
const char *const kClient = "";  // the publisher's one Kafka client

// Guards `stats` between the publishing thread and the host's threads. A contended
// lock is waited for with the GIL released, so a holder that loses the GIL inside a
// Python call can always finish.
class StatsGuard {
public:
    // Holds the lock for one scope. The mutex is not recursive, so count, record_error and
    // Publisher::stat must not be called by a thread that already has a Hold alive.
    class Hold {
    public:
        explicit Hold(StatsGuard &g) : m_(g.m_) {
            if (!m_.try_lock()) rt::wait_without_gil([this] { m_.lock(); });
        }
        ~Hold() { m_.unlock(); }
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;

    private:
        std::mutex &m_;
    };

private:
    std::mutex m_;
};

// The state behind ResultsPublisher. start_streaming gives each run a fresh stop event and a
// daemon thread; that thread takes results from final_results_queue, and publish sends them
// through kafka_handler and then to the summariser. stop_streaming sets the event, joins for a
// bounded time and settles with `uses` who closes the client. `stats` is changed under `guard`,
// while is_running and `uses` are plain fields that depend on the GIL.
class Publisher {
public:
    nb::object serving_pipeline_id, session, final_results_queue, kafka_handler, analytics_summarizer, stop_event,
        streaming_thread, stats;
    bool is_running = false;
    ClientUses uses;
    StatsGuard guard;

    Publisher(nb::object pipeline_id, nb::object session_, nb::object queue, nb::object summarizer);

    // Visits every Python reference the object holds. A new nb::object field must be added to this
    // list too, or code that walks the references will miss it.
    template <class F>
    void each(F f) {
        for (nb::object *o : {&serving_pipeline_id, &session, &final_results_queue, &kafka_handler,
                              &analytics_summarizer, &stop_event, &streaming_thread, &stats})
            f(*o);
    }

    // Locks for one read, so two calls in a row may see values from different moments. Code that
    // needs matching values takes one Hold and calls item itself, as get_stats does.
    nb::object stat(PyObject *key) {
        StatsGuard::Hold hold(guard);
        return item(stats, key);
    }
};

Publisher &publisher(nb::handle self) { return nb::cast<Publisher &>(self); }

Publisher::Publisher(nb::object pipeline_id, nb::object session_, nb::object queue, nb::object summarizer) {
    rt::require_text(pipeline_id, "serving_pipeline_id");
    serving_pipeline_id = std::move(pipeline_id);
    session = std::move(session_);
    final_results_queue = std::move(queue);
    // The class is looked up on the module at construction, so a replacement bound there is the
    // one that gets built.
    kafka_handler = kafka_client_type()(session, serving_pipeline_id, "type"_a = "server");
    analytics_summarizer = std::move(summarizer);
    stop_event = new_event();
    streaming_thread = nb::none();
    // Counters have to start at 0 because add_one reads before it writes and throws on an absent
    // key. None in start_time and last_error_time means "not yet" and is tested by truthiness in
    // the reports.
    nb::dict s;
    s["start_time"] = nb::none();
    s["messages_produced"] = 0;
    s["validation_errors"] = 0;
    s["kafka_errors"] = 0;
    s["errors"] = 0;
    s["last_error"] = nb::none();
    s["last_error_time"] = nb::none();
    stats = std::move(s);
}

void record_error(Publisher &p, const std::string &text) {
    {
        // One hold covers the count, the text and the time, so the copy made by get_stats cannot
        // pair a new count with an older message. The scope ends before the logging call, which
        // keeps log handlers from running under the lock.
        StatsGuard::Hold hold(p.guard);
        add_one(p.stats, AGG_NAME("errors"));
        put(p.stats, AGG_NAME("last_error"), to_str(text));
        put(p.stats, AGG_NAME("last_error_time"), now());
    }
    rt::root_logger().lazy(rt::ERROR, [&] { return "Publisher error: " + text; });
}

void count(Publisher &p, PyObject *key) {
    StatsGuard::Hold hold(p.guard);
    add_one(p.stats, key);
}

// One result taken off the queue: produce, count, hand to the summariser.
void publish(Publisher &p, nb::handle result) {
    const rt::Logger &log = rt::root_logger();
    try {
        // The message key is aggregation_metadata.stream_key; when either level is absent the
        // result is still sent, with None as its key.
        nb::object metadata = find(result, AGG_NAME("aggregation_metadata"));
        nb::object key = metadata.is_valid() ? find(metadata, AGG_NAME("stream_key")) : nb::object();
        if (!key.is_valid()) key = nb::none();
        // A local reference keeps this client alive through the call, even if Python code assigns
        // another kafka_handler meanwhile.
        nb::object handler = p.kafka_handler;
        handler.attr("produce_message")("message"_a = result, "key"_a = key);
        // Reached once produce_message has returned without raising, so a produce that fails is
        // not counted as produced.
        count(p, AGG_NAME("messages_produced"));
        nb::object camera = find(result, AGG_NAME("camera_info"));
        nb::object camera_name = camera.is_valid() ? find(camera, AGG_NAME("camera_name")) : nb::object();
        log.lazy(rt::DEBUG, [&] {
            return "Successfully published camera_results for stream: " +
                   (camera_name.is_valid() ? rt::str(camera_name) : std::string("unknown"));
        });
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        std::string text = text_of(e);
        // A failed produce adds 1 to kafka_errors and, through record_error, 1 to errors. The
        // return skips the summariser, yet it is a normal return, so the loop still marks the
        // queue item as done.
        count(p, AGG_NAME("kafka_errors"));
        record_error(p, "Failed to produce aggregated result to Kafka: " + text);
        return;
    }
    // From here on the message has been produced, so an ordinary summariser failure is logged as a
    // warning and leaves the counters alone.
    nb::object summarizer = p.analytics_summarizer;
    if (summarizer.is_none()) return;
    try {
        // A summariser without ingest_result is skipped; any other failure of the look-up
        // is the summariser's failure.
        nb::object ingest = nb::steal(PyObject_GetAttr(summarizer.ptr(), AGG_NAME("ingest_result")));
        // An invalid object means the look-up raised. The AttributeError must be cleared before
        // returning, or it would stay set and surface in some later Python call.
        if (!ingest.is_valid()) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            return;
        }
        ingest(result);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        log.lazy(rt::WARNING, [&] { return "Failed to forward to analytics summarizer: " + text_of(e); });
    }
}

// The publishing loop; `event` is the stop event of the run that started it.
void stream_results(Publisher &p, nb::handle event) {
    // The released reference is kept for the life of the process, so the class stays valid for
    // every later comparison.
    static nb::handle empty = nb::object(rt::cached_import("queue").attr("Empty")).release();
    const rt::Logger &log = rt::root_logger();
    log.info("Starting final results streaming thread");
    // Tests the event passed in, not p.stop_event: a later start replaces that field, and an old
    // thread reading it would miss its own stop and keep running beside the new one.
    while (!is_set(event)) {
        try {
            nb::object queue = p.final_results_queue;
            nb::object result;
            try {
                result = queue.attr("get")("timeout"_a = kTakeSeconds);
            } catch (nb::python_error &e) {
                // An empty queue is the normal idle case: after kTakeSeconds without a result the
                // loop goes back to test the stop event, with no error recorded.
                if (e.matches(empty)) continue;
                throw;
            }
            publish(p, result);
            // Comes after publish, so a host waiting in the queue's join is held until the result
            // has been handled, not merely taken.
            call_method(queue, AGG_NAME("task_done"));
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e)) throw;
            // An ordinary error that arrives once the stop is set is dropped without a log entry
            // or a count, and the loop condition then ends the thread.
            if (is_set(event)) continue;
            std::string text = text_of(e);
            log.lazy(rt::ERROR, [&] { return "Error streaming final result: " + text; });
            record_error(p, "Streaming error: " + text);
            // Keeps a queue that fails immediately from turning the loop into a busy spin that
            // floods the log; at 0.1 s it retries at most about ten times a second.
            pause(kFailurePause);
        }
    }
    log.info("Final results streaming thread stopped");
}

// Called by whichever side `uses` names as the closer, the stopping thread or the publishing
// thread. An ordinary failure is logged and goes no further, so a stop still completes.
void close_handler(Publisher &p) {
    try {
        nb::object handler = p.kafka_handler;
        call_method(handler, AGG_NAME("close"));  // whatever it answers is dropped
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        rt::root_logger().lazy(rt::ERROR, [&] { return "Error stopping Kafka deployment: " + text_of(e); });
    }
}

// Body of the daemon thread. Its leave pairs with the enter made in start_streaming, and both
// exits have to perform it: a missed leave would keep the user count above zero, and every later
// stop would defer the close for good.
void publishing_thread(nb::handle self, nb::handle event) {
    Publisher &p = publisher(self);
    try {
        stream_results(p, event);
    } catch (...) {
        if (p.uses.leave(kClient)) close_handler(p);
        throw;
    }
    if (p.uses.leave(kClient)) close_handler(p);
}

bool start_streaming(nb::handle self) {
    Publisher &p = publisher(self);
    const rt::Logger &log = rt::root_logger();
    // The running check and the flag change are one step (nothing between them lets
    // another thread in), so two starts never make two threads.
    if (p.is_running) {
        log.warning("Final results streaming is already running");
        return true;
    }
    p.is_running = true;
    nb::object event;
    bool started = false;
    try {
        // Each run gets its own event, because clearing and reusing the old one would wake up a
        // thread that is still on its way out.
        event = new_event();  // a thread that outlived an earlier stop keeps its own, set
        p.stop_event = event;
        // Must come before enter and before the thread starts: it cancels a close left pending by
        // an earlier stop, which a lingering thread would otherwise carry out on the client this
        // run is about to use.
        p.uses.begin_run();
        // Counted here rather than inside the new thread, so a stop that comes before the body has
        // run already sees a user and does not close the client under it.
        p.uses.enter(kClient);
        try {
            // The lambda owns a reference to the Python object, so the Publisher it wraps outlives
            // the thread even if the host drops its last reference.
            nb::object owner = nb::borrow(self), ev = event;
            p.streaming_thread = daemon_thread("FinalResultsStreamer-" + rt::str(p.serving_pipeline_id),
                                               [owner, ev] { publishing_thread(owner, ev); });
            // Held locally because the calls below can give up the GIL, and a stop running
            // meanwhile sets p.streaming_thread to None.
            nb::object thread = p.streaming_thread;
            call_method(thread, AGG_NAME("start"));
            // A host that ends without stopping: stopped before finalisation.
            rt::PyThread::adopt(thread).stop_at_exit(self, "stop_streaming", kExitJoinSeconds);
        } catch (...) {
            p.uses.leave(kClient);  // the body never ran
            throw;
        }
        // From this point a failure has a live thread behind it, which the handler below must end
        // through the event; before it there is none to signal.
        started = true;
        {
            StatsGuard::Hold hold(p.guard);
            put(p.stats, AGG_NAME("start_time"), now());
        }
        log.lazy(rt::INFO, [&] { return "Final results streaming started for pipeline: " + rt::str(p.serving_pipeline_id); });
        return true;
    } catch (nb::python_error &e) {
        // Ordinary failures become a false return with the flag taken back, so the host can call
        // start again; the others propagate to the caller.
        if (!rt::is_ordinary(e)) throw;
        std::string text = text_of(e);
        if (started) set_event(event);  // the thread of a failed start ends at once
        p.is_running = false;
        log.lazy(rt::ERROR, [&] { return "Failed to start final results streaming: " + text; });
        record_error(p, "Start streaming failed: " + text);
        return false;
    }
}

void stop_streaming(nb::handle self) {
    Publisher &p = publisher(self);
    const rt::Logger &log = rt::root_logger();
    if (!p.is_running) {
        log.warning("Final results streaming is not running");
        return;
    }
    // Cleared before any call that can release the GIL, so a second stop arriving during the join
    // finds the flag down and returns with a warning.
    p.is_running = false;
    // The run number, event and thread are read together before the join, because a new start may
    // replace them while this call waits. The number then tells close_now_or_defer whether the
    // client still belongs to the run being stopped.
    uint64_t run = p.uses.run();
    nb::object event = p.stop_event, thread = p.streaming_thread;
    log.info("Stopping final results streaming...");
    // Has to precede the join: the loop ends on this event alone, so joining first would use up
    // the whole wait.
    set_event(event);
    try {
        if (!thread.is_none() && thread_alive(thread)) {
            thread.attr("join")(kJoinSeconds);
            // join returns the same way whether the thread ended or the time ran out, so the
            // thread is asked again.
            if (thread_alive(thread)) log.warning("Final results streaming thread did not stop gracefully");
        }
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        log.lazy(rt::ERROR, [&] { return "Error joining streaming thread: " + text_of(e); });
    }
    // Closed once no thread is inside a produce; a thread that outlived its wait closes
    // the client as it ends.
    if (p.uses.close_now_or_defer(kClient, run)) close_handler(p);
    p.streaming_thread = nb::none();
    log.info("Final results streaming stopped");
}

// Builds a snapshot for the host. The added keys go into the copy, so `stats` itself keeps just
// its own counters and the caller may change the result freely.
nb::dict get_stats(Publisher &p) {
    nb::dict copy;
    {
        StatsGuard::Hold hold(p.guard);
        copy = nb::steal<nb::dict>(PyDict_Copy(p.stats.ptr()));
    }
    put(copy, AGG_NAME("is_running"), nb::bool_(p.is_running));
    // Asked outside the guard, so the queue's own locking and Python code never run while the
    // stats lock is held.
    put(copy, AGG_NAME("queue_size"), call_method(p.final_results_queue, AGG_NAME("qsize")));
    nb::object produced, total;
    {
        // The counters are read again under a single hold, so numerator and denominator come from
        // the same moment and the produced count is contained in the total.
        StatsGuard::Hold hold(p.guard);
        produced = item(p.stats, AGG_NAME("messages_produced"));
        total = py_add(py_add(produced, item(p.stats, AGG_NAME("validation_errors"))), item(p.stats, AGG_NAME("kafka_errors")));
    }
    nb::object one = nb::int_(1);
    // A total below 1 is replaced by 1 to avoid dividing by zero: nothing attempted gives 0 / 1 =
    // 0.0. With 8 produced and 2 Kafka errors it is 8 / 10 = 0.8.
    put(copy, AGG_NAME("success_rate"), py_div(produced, py_less(total, one) ? one : total));
    nb::object start = item(copy, AGG_NAME("start_time"));
    // Before the first successful start start_time is None, and the report then has neither uptime
    // nor messages_per_second.
    if (rt::truthy(start)) {
        nb::object uptime = py_sub(now(), start);
        put(copy, AGG_NAME("uptime"), uptime);
        // The wall clock can stand still or be set back between the two readings; a zero or
        // negative uptime gets no rate instead of a division by zero or a negative figure.
        if (py_less(nb::int_(0), uptime)) put(copy, AGG_NAME("messages_per_second"), py_div(p.stat(AGG_NAME("messages_produced")), uptime));
    }
    return copy;
}

// Uses Python's own format rules, which multiply by 100 and keep two decimals: 0.125 becomes
// "12.50%".
std::string percent(nb::handle rate) {
    nb::object text = nb::steal(PyObject_Format(rate.ptr(), nb::str(".2%").ptr()));
    if (!text.is_valid()) throw nb::python_error();
    return rt::str(text);
}

// Runs its checks from a recent error through queue size and error rate to the running flag. Each
// one that applies overwrites status and reason, so the last match is what the host sees, and
// moving a check changes which reason wins.
nb::dict get_health_status(Publisher &p) {
    const rt::Logger &log = rt::root_logger();
    nb::dict report;
    put(report, AGG_NAME("status"), nb::str("healthy"));
    put(report, AGG_NAME("is_running"), nb::bool_(p.is_running));
    put(report, AGG_NAME("queue_size"), call_method(p.final_results_queue, AGG_NAME("qsize")));
    for (PyObject *key : {AGG_NAME("errors"), AGG_NAME("validation_errors"), AGG_NAME("kafka_errors"),
                          AGG_NAME("messages_produced")})
        put(report, key, p.stat(key));

    nb::object last_error_time = p.stat(AGG_NAME("last_error_time"));
    // No error yet leaves None here and skips the check. The comparison is strict: an error 59 s
    // old degrades the report, one exactly 60 s old does not.
    if (rt::truthy(last_error_time) && py_less(py_sub(now(), last_error_time), nb::float_(kRecentErrorSeconds))) {
        nb::object last_error = p.stat(AGG_NAME("last_error"));
        put(report, AGG_NAME("status"), nb::str("degraded"));
        // Stays in the report even when a later check replaces the reason.
        put(report, AGG_NAME("last_error"), last_error);
        put(report, AGG_NAME("reason"), to_str("Recent error: " + rt::str(last_error)));
        log.lazy(rt::WARNING, [&] { return "Publisher degraded due to recent error: " + rt::str(last_error); });
    }
    // A second reading, so the size judged here can differ from the queue_size already in the
    // report if the queue moved in between.
    nb::object size = call_method(p.final_results_queue, AGG_NAME("qsize"));
    // Strictly above the threshold: 1000 waiting items pass, 1001 degrade.
    if (py_less(nb::int_(kQueueThreshold), size)) {
        verdict(report, "degraded", "Queue size too large (" + rt::str(size) + " items)");
        log.lazy(rt::WARNING, [&] {
            return "Publisher degraded: queue has " + rt::str(size) + " items (threshold: " +
                   std::to_string(kQueueThreshold) + ")";
        });
    }
    nb::object kafka = p.stat(AGG_NAME("kafka_errors")), validation = p.stat(AGG_NAME("validation_errors"));
    // The `errors` counter is left out on purpose of the sum: it also rises with each Kafka
    // failure and with loop and start failures, so adding it would count some failures twice.
    nb::object failures = py_add(validation, kafka);
    nb::object total = py_add(p.stat(AGG_NAME("messages_produced")), failures);
    // Small samples are not judged: at exactly 10 attempts even 10 failures pass this check. From
    // 11 on, 2 failures give 2 / 11, shown as "18.18%", and degrade the report, while 1 / 11,
    // about 9.09%, stays under the limit.
    if (py_less(nb::int_(kErrorRateMinAttempts), total)) {
        nb::object rate = py_div(failures, total);
        if (py_less(nb::float_(kErrorRateThreshold), rate)) {
            std::string shown = percent(rate);
            verdict(report, "degraded",
                    "High error rate: " + shown + " (" + rt::str(kafka) + " kafka, " + rt::str(validation) + " validation)");
            log.lazy(rt::WARNING, [&] {
                return "Publisher degraded: high error rate " + shown + " with " + rt::str(kafka) +
                       " kafka errors and " + rt::str(validation) + " validation errors";
            });
        }
    }
    // Last, so that "unhealthy" replaces any "degraded" verdict set above.
    if (!p.is_running) {
        verdict(report, "unhealthy", "Publisher is not running");
        log.error("Publisher is not running");
    }
    return report;
}

}  // namespace

}  // namespace taloma::aggregator

TALOMA_MODULE(publisher, m, "Results publisher: sends the final aggregated results to the pipeline's Kafka topic.") {
    using namespace taloma::aggregator;
    // Has to be done while the module is being set up, because the ResultsPublisher constructor
    // reads TalomaKafkaDeployment from it.
    import_platform_names(m);

    nb::class_<Publisher>(m, "ResultsPublisher", nb::type_slots(rt::gc_slots<Publisher>), nb::is_weak_referenceable())
        .def(nb::init<nb::object, nb::object, nb::object, nb::object>(), "serving_pipeline_id"_a.none(),
             "session"_a.none(), "final_results_queue"_a.none(), "analytics_summarizer"_a.none() = nb::none())
        .def_rw("serving_pipeline_id", &Publisher::serving_pipeline_id, nb::arg("value").none())
        .def_rw("session", &Publisher::session, nb::arg("value").none())
        .def_rw("final_results_queue", &Publisher::final_results_queue, nb::arg("value").none())
        .def_rw("kafka_handler", &Publisher::kafka_handler, nb::arg("value").none())
        .def_rw("analytics_summarizer", &Publisher::analytics_summarizer, nb::arg("value").none())
        .def_rw("_stop_streaming", &Publisher::stop_event, nb::arg("value").none())
        .def_rw("_streaming_thread", &Publisher::streaming_thread, nb::arg("value").none())
        .def_rw("_is_running", &Publisher::is_running)
        .def_rw("stats", &Publisher::stats, nb::arg("value").none())
        .def_prop_ro("is_running", [](Publisher &p) { return p.is_running; })
        .def("start_streaming", [](nb::handle self) { return start_streaming(self); })
        .def("stop_streaming", [](nb::handle self) { stop_streaming(self); })
        .def("_record_error",
             [](Publisher &p, nb::handle error_message) {
                 rt::require_text(error_message, "error_message");
                 record_error(p, rt::str(error_message));
             },
             "error_message"_a.none())
        .def("_stream_results_to_kafka",
             [](Publisher &p) {
                 // The local reference keeps the event alive for the whole loop, even if a start
                 // replaces p.stop_event. The loop runs on the calling thread, so this call blocks
                 // until that event is set.
                 nb::object event = p.stop_event;
                 stream_results(p, event);
             })
        .def("get_stats", &get_stats)
        .def("get_health_status", &get_health_status);
}
