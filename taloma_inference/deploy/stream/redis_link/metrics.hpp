// Operation metrics of a Redis client: the bounded record ring, per-channel
// aggregation, the backend post and the reporter thread. Both clients carry the same
// machinery; they differ only in the texts below.
#pragma once

#include <deque>
#include <utility>

#include "common.hpp"

namespace taloma::redis_link {

// One recorded operation. Records stay C++ until the host or the reporter asks for
// them; only then are they built as maps.
struct MetricRecord {
    double end_time;
    double duration_ms;
    nb::object operation, channel, success, error_msg, message_key, message_size, redis_host;
};

// The bounded ring of a client's records: the newest 10000. Touched with the GIL
// and the client's _metrics_lock held.
class MetricRing {
public:
    void append(MetricRecord record);
    std::size_t size() const { return records_.size(); }
    const std::deque<MetricRecord> &records() const { return records_; }
    std::deque<MetricRecord> take() { return std::exchange(records_, {}); }
    int traverse(visitproc visit, void *arg) const;

private:
    std::deque<MetricRecord> records_;
};

// The native state of both clients; everything else lives in instance attributes.
struct ClientBase {
    MetricRing ring;
    // "host:port" of the records, made again only when either field changes.
    nb::object host_seen, port_seen, redis_host;
    // Event-loop client only: the loop its connections were made on, the named options
    // of its latest set-ups (to set it up alike on another loop), and whether its
    // channels still wait to be subscribed again after such a move.
    nb::object loop, client_options, subscriber_options;
    bool resubscribe_due = false;

    int traverse(visitproc visit, void *arg) const;
    void clear();
};
struct RedisUtils : ClientBase {};
struct AsyncRedisUtils : ClientBase {};

// GC slots of both client classes: the instance dict and the ring.
extern PyType_Slot client_slots[];

struct MetricsTexts {
    const char *record_type;      // "type" of every record
    const char *log_prefix;       // start of the per-operation info line
    const char *thread_prefix;    // reporter thread name, before id(client)
    const char *thread_started;   // configure, info
    const char *thread_begins;    // reporter, info
    const char *thread_ends;      // reporter, info
    const char *cycle_failure;    // reporter, error, then the cause
    const char *ring_empty;       // report, debug
    const char *sent_suffix;      // report, info: "Successfully sent " N suffix
    const char *post_refused;     // report, warning
    const char *no_channel;       // report, debug
    const char *report_failure;   // report, error, then the cause
    const char *stop_begins;      // stop, info
    const char *join_timed_out;   // stop, warning
    const char *join_done;        // stop, info
    const char *no_rpc;           // post, error
    const char *accepted;         // post, debug
    const char *rejected;         // post, error, then the refusal text
    const char *send_error;       // post, error, then the cause
    bool poll_counts_as_subscribe;
};

extern const MetricsTexts sync_metrics_texts;
extern const MetricsTexts async_metrics_texts;

// Creates _metrics_lock, _metrics_reporting_config, _metrics_thread and
// _metrics_stop_event on a new client, in that order (the ring is native).
void init_metrics_state(nb::handle self);

// The transports' recorder: arguments already of their kinds (`success` any value).
void record_metric(nb::handle self, const MetricsTexts &t, nb::handle operation, nb::handle channel,
                   double start_time, double end_time, nb::handle success, nb::handle error_msg,
                   nb::handle message_key, nb::handle message_size);

nb::list get_metrics(nb::handle self, const MetricsTexts &t, bool clear_after_read);

// _metrics_log: a deque of the records as maps, made when read.
nb::object metrics_log_view(nb::handle self, const MetricsTexts &t);

void configure_metrics_reporting(nb::handle self, const MetricsTexts &t, nb::handle rpc_client,
                                 nb::handle deployment_id, nb::handle interval, nb::handle batch_size);
void metrics_reporter_worker(nb::handle self, const MetricsTexts &t);
void collect_and_send_metrics(nb::handle self, const MetricsTexts &t);
nb::dict aggregate_metrics_for_api(nb::handle self, const MetricsTexts &t, nb::handle raw_metrics);
bool send_metrics_to_api(nb::handle self, const MetricsTexts &t, nb::handle aggregated_metrics);
void stop_metrics_reporting(nb::handle self, const MetricsTexts &t);

// Binds the members above on a client class, with the kind checks of their Python
// signatures, in the order the class lists them.
template <class Class>
void bind_metrics_members(Class &cls, const MetricsTexts &t) {
    const MetricsTexts *tp = &t;
    cls.def(
           "_record_metric",
           [tp](nb::handle self, nb::handle operation, nb::handle channel, nb::handle start_time,
                nb::handle end_time, nb::handle success, nb::handle error_msg, nb::handle message_key,
                nb::handle message_size) {
               rt::require_text(operation, "operation");
               rt::require_text(channel, "channel");
               double start = seconds_arg(start_time, "start_time");
               double end = seconds_arg(end_time, "end_time");
               rt::optional_text(error_msg, "error_msg");
               rt::optional_text(message_key, "message_key");
               rt::optional_int(message_size, "message_size");
               record_metric(self, *tp, operation, channel, start, end, success, error_msg, message_key,
                             message_size);
           },
           nb::arg("operation").none(), nb::arg("channel").none(), nb::arg("start_time").none(),
           nb::arg("end_time").none(), nb::arg("success").none(), nb::arg("error_msg").none() = nb::none(),
           nb::arg("message_key").none() = nb::none(), nb::arg("message_size").none() = nb::none())
        .def(
            "get_metrics",
            [tp](nb::handle self, nb::handle clear_after_read) {
                return get_metrics(self, *tp, rt::truthy(clear_after_read));
            },
            nb::arg("clear_after_read").none() = false)
        .def_prop_ro("_metrics_log", [tp](nb::handle self) { return metrics_log_view(self, *tp); })
        .def(
            "configure_metrics_reporting",
            [tp](nb::handle self, nb::handle rpc_client, nb::handle deployment_id, nb::handle interval,
                 nb::handle batch_size) {
                configure_metrics_reporting(self, *tp, rpc_client, deployment_id, interval, batch_size);
            },
            nb::arg("rpc_client").none(), nb::arg("deployment_id").none() = nb::none(),
            nb::arg("interval").none() = 60, nb::arg("batch_size").none() = 1000)
        .def("_metrics_reporter_worker", [tp](nb::handle self) { metrics_reporter_worker(self, *tp); })
        .def("_collect_and_send_metrics", [tp](nb::handle self) { collect_and_send_metrics(self, *tp); })
        .def(
            "_aggregate_metrics_for_api",
            [tp](nb::handle self, nb::handle raw_metrics) { return aggregate_metrics_for_api(self, *tp, raw_metrics); },
            nb::arg("raw_metrics").none())
        .def(
            "_send_metrics_to_api",
            [tp](nb::handle self, nb::handle aggregated_metrics) {
                return send_metrics_to_api(self, *tp, aggregated_metrics);
            },
            nb::arg("aggregated_metrics").none())
        .def("stop_metrics_reporting", [tp](nb::handle self) { stop_metrics_reporting(self, *tp); });
}

}  // namespace taloma::redis_link
