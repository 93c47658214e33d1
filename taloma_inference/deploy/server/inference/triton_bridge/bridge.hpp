// taloma_inference.deploy.server.inference.triton_bridge: the Triton server launcher
// (repository, config.pbtxt, container) and the Triton inference client.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "taloma/rt.hpp"

namespace taloma::triton {

namespace nb = nanobind;
namespace rt = taloma::rt;

// Every field lives in the instance __dict__, so fields that are set late raise
// AttributeError until then and the collector sees them without extra slots.
struct TalomaTritonServer {};

using ServerSelf = nb::pointer_and_handle<TalomaTritonServer>;

// Logs `what` + the failure at error with its traceback, for an ordinary failure.
void log_failure(const char *what, nb::handle exc);

// Runs `body`; an ordinary failure is logged as `what` and re-raised unchanged.
template <class Body>
auto logged(const char *what, Body &&body) {
    try {
        return body();
    } catch (...) {
        log_failure(what, rt::current_exception_object());
        throw;
    }
}

nb::object os_path();
nb::object attr_or_none(nb::handle obj, const char *name);

// server.cpp
void server_init(ServerSelf self, nb::object job_tracker, nb::object trust_pickled_model);
nb::object create_model_repository(nb::handle self);
void download_model(nb::handle self, nb::object model_version_dir);
void compile_torch_model(nb::handle self, nb::object model_path);

// config_file.cpp
nb::object get_config_params(nb::handle self);
void write_config_file(nb::handle self, nb::object model_dir, nb::object max_batch_size,
                       nb::object num_model_instances, nb::object image_size, nb::object num_classes,
                       nb::object input_data_type, nb::object output_data_type, nb::object dynamic_batching,
                       nb::object preferred_batch_size, nb::object max_queue_delay_microseconds,
                       nb::object input_pinned_memory, nb::object output_pinned_memory);

// launch.cpp
nb::object setup(nb::handle self);
void check_triton_docker_image(nb::handle self);
nb::object start_server(nb::handle self);
void log_output(nb::handle self);
// Copies the process's output into the log until it has exited (log_output's body).
void relay_output(nb::handle process);

// One daemon thread that runs every call of one REST client: the HTTP flavour's
// connections work only on the thread that made them.
class RestWorker {
public:
    static std::shared_ptr<RestWorker> start();
    // Queues `job`, run holding the GIL on the worker thread; RuntimeError once the
    // thread has stopped (at exit, say).
    void submit(std::function<void()> job);
    // Makes this thread's event hub of the HTTP library (on the worker thread, before the
    // client), or raises OSError when the descriptors it needs are not free.
    static void open_event_hub();
    // Runs `job` there and waits (GIL released); re-raises what it raised.
    nb::object call(std::function<nb::object()> job);
    // Ends the thread after the queued jobs; on its way out the thread closes `client`
    // and frees what the HTTP library made on it.
    void stop();
    // Waits (GIL released, up to `seconds`) until no caller is inside `call`.
    void wait_for_callers(double seconds);
    nb::object client;  // touched on the worker thread only

private:
    void run();
    void serve();
    void release();
    void refuse_more();
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;  // no more jobs taken
    int callers_ = 0;  // inside `call`, under mu_
};

struct TritonInference {
    std::shared_ptr<RestWorker> worker;  // REST only
    ~TritonInference() {
        if (worker) worker->stop();
    }
};

using ClientSelf = nb::pointer_and_handle<TritonInference>;

// client.cpp
void bind_client(nb::module_ &m);

}  // namespace taloma::triton
