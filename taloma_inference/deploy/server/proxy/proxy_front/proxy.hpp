// TalomaProxyInterface: the deployment's HTTP front (FastAPI on uvicorn, on a thread
// named "ProxyServer") with its one route, POST "/inference".
#pragma once

#include <atomic>
#include <string>

#include <nanobind/nanobind.h>

#include "taloma/rt.hpp"

namespace taloma::proxy_front {

namespace nb = nanobind;
namespace rt = taloma::rt;

using rt::is_ordinary;

// Every field is read and written with the GIL held, which makes each access atomic
// between the host's thread and the server thread; the cleanup flag is an atomic
// exchange so the lifespan's exit and `stop` never both run it.
class Proxy {
public:
    nb::object session, rpc, deployment_id, deployment_instance_id, external_port, app;
    nb::object logger, auth_key_validator, predict_core;
    nb::object shutdown_event, server, server_thread;
    // Tasks of the requests now waiting on their input URL or their inference (a set);
    // `stop` cancels them.
    nb::object waiting_requests;

    // Input-URL fetching: time-out (s) and the largest body accepted (bytes); the
    // largest upload accepted (bytes, the two parts together).
    double input_url_timeout = 60.0;
    long long input_url_max_bytes = 0;
    long long input_max_bytes = 0;

    std::atomic<bool> cleanup_done{false};
    // Outcome of the server thread, read by `start`.
    std::atomic<bool> server_failed{false};
    std::string server_failure;

    void init(nb::handle self);
    void register_event_handlers(nb::handle self);
    void register_routes(nb::handle self);

    void start(nb::handle self);
    void stop();
    void cancel_waiting_requests();
    void on_start();
    void cleanup();
    void run_server();
    bool shutting_down() const;

    bool validate_auth_key(nb::handle auth_key) const;
    void log_prediction_info(nb::handle result, nb::handle start_time, nb::handle input1, nb::handle auth_key) const;
};

// The route's coroutine: proxy object, then the form parts by name.
nb::object proxy_request(nb::object self, nb::object auth_key, nb::object authKey, nb::object input,
                         nb::object input2, nb::object input_url, nb::object inputUrl,
                         nb::object extra_params, nb::object apply_post_processing,
                         nb::object apply_insight_rules);
// TalomaProxyInterface.inference as a coroutine.
nb::object proxy_inference(nb::object self, nb::object input1, nb::object input2, nb::object extra_params,
                           nb::object apply_post_processing);
// The lifespan's entry and exit as coroutines.
nb::object lifespan_enter(nb::object self);
nb::object lifespan_exit(nb::object self);

}  // namespace taloma::proxy_front
