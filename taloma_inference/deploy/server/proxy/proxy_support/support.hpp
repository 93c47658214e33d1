// The proxy's two background components: the auth-key validator and the prediction
// logger. Both talk to the backend only through the session's `rpc`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nanobind/nanobind.h>

#include "taloma/rt.hpp"

namespace taloma::proxy_support {

namespace nb = nanobind;
namespace rt = taloma::rt;

using rt::is_ordinary;

// How long the exit waits for a component's thread it stopped (after Ctrl-C on a host
// waiting for them: a normal exit waits for them without bound).
constexpr double kExitJoinSeconds = 5.0;

class AuthKeyValidator {
public:
    AuthKeyValidator(nb::object deployment_id, nb::object session);

    nb::object deployment_id, session, rpc;
    nb::object auth_keys_info;  // entries of the last good reply; None until then
    nb::object stop_event;      // threading.Event

    // key -> expiry (epoch seconds). Replaced as a whole, under the GIL, by each
    // completed refresh, so a reader sees the old set or the new one.
    nb::object key_expiry;

    nb::object keys() const;
    void set_keys(nb::handle keys);

    void start(nb::handle self);
    void stop();
    bool check(nb::handle auth_key) const;
    void update_auth_keys();
    void update_auth_keys_loop();
    // One refresh, then the pause before the next; nothing once stopped.
    std::optional<double> refresh_step();
    static double parse_expiry_time(nb::handle text);
};

// Entries are tuples of the six fields, queued in arrival order.
struct PredictionLogQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<PyObject *> items;  // owned references
    bool retired = false;          // replaced on its logger; waiters re-read the field

    PredictionLogQueue() = default;
    PredictionLogQueue(const PredictionLogQueue &) = delete;
    ~PredictionLogQueue();

    void put(nb::object entry);
    size_t size();
    // The cycle collector's view of the queued entries (GIL held).
    int traverse(visitproc visit, void *arg);
    void clear();
};

class RequestsLogger {
public:
    RequestsLogger(nb::object deployment_id, nb::object session);

    nb::object deployment_id, session, rpc;
    // A PredictionLogQueue instance: the collector reaches the entries through it.
    nb::object queue;
    std::atomic<bool> stopping{false};

    PredictionLogQueue &log_queue() const { return *nb::inst_ptr<PredictionLogQueue>(queue); }
    void set_queue(nb::object q);
    void set_stop(bool on);

    void add_log_to_queue(nb::object prediction, nb::object latency, nb::object request_time,
                          nb::object input_data, nb::object deployment_instance_id, nb::object auth_key);
    nb::object log_prediction_info(nb::object prediction, nb::object latency, nb::object request_time,
                                   nb::object input_data, nb::object deployment_instance_id,
                                   nb::object auth_key);
    void upload_input_for_drift_monitoring(nb::handle log_response, nb::handle input_data);
    void consume(nb::handle self);
    void start(nb::handle self);
    void stop() { set_stop(true); }
};

void bind_auth_key_validator(nb::module_ &m);
void bind_requests_logger(nb::module_ &m);

}  // namespace taloma::proxy_support
