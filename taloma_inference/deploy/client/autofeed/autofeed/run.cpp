// Start, the streaming workers and stop. Each run has a stop event of its own, so a
// worker that outlived its run's stop never takes part in a later run.
#include "autofeed.hpp"

#include <cxxabi.h>
#include <exception>

namespace taloma::autofeed {

namespace {

using namespace nb::literals;

constexpr double kPollSeconds = 1.0;
constexpr double kJoinSeconds = 10.0;

nb::handle key(const char *k) { return rt::literal_str(k); }

bool is_set(nb::handle event) { return rt::truthy(event.attr("is_set")()); }

// What one worker uses; it holds no reference to the AutoStreaming object.
struct Worker {
    nb::handle gateway_id, engine, send_to_api, stats, stats_lock, stop_event;

    // A status, unless the run is over: then `stop` writes "stopped" for every stream.
    void status(const char *word) const {
        Held held(stats_lock);
        if (!is_set(stop_event)) utils_call("update_stream_status", stats, gateway_id, word);
    }

    // Starts the engine and watches it until the run's stop event or the engine ends.
    void watch(const std::string &id) const {
        if (!rt::truthy(engine.attr("start_streaming")("send_to_api"_a = send_to_api))) {
            report_failure(stats, stats_lock, gateway_id, "Failed to start streaming for gateway: " + id,
                           py_text("Failed to start streaming"));
            return;
        }
        if (is_set(stop_event)) {
            engine.attr("stop_streaming")();  // its run ended meanwhile: nobody owns the stream
            return;
        }
        status("running");
        rt::root_logger().lazy(rt::INFO, [&] { return "Streaming started successfully for gateway: " + id; });
        while (!is_set(stop_event) && rt::truthy(engine.attr("is_streaming"))) stop_event.attr("wait")(kPollSeconds);
    }

    void run() const {
        std::string id = text(gateway_id);
        std::exception_ptr interruption;  // not an Exception: reported, then it goes on
        try {
            watch(id);
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e)) interruption = std::current_exception();
            std::string message = "Error in streaming worker for " + id + ": " + text(e.value());
            nb::object failure = py_text(text(e.value()));
            guarded([&] { report_failure(stats, stats_lock, gateway_id, message, failure); }, [](nb::object) {});
        }
        guarded(
            [&] {
                status("stopped");
                rt::root_logger().lazy(rt::INFO, [&] { return "Streaming worker stopped for gateway: " + id; });
            },
            [](nb::object) {});  // the thread ends all the same
        if (interruption) std::rethrow_exception(interruption);
    }

    // No C++ exception leaves the thread; a forced exit at interpreter shutdown goes on.
    void run_guarded() const {
        try {
            run();
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e)) throw;
            e.discard_as_unraisable(gateway_id);
        } catch (std::exception &e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            PyErr_WriteUnraisable(gateway_id.ptr());
        }
    }
};

// The thread's target: a plain C function, so nothing between the thread and the worker
// swallows a forced exit.
PyObject *worker_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 6) {
        PyErr_SetString(PyExc_TypeError, "_run_streaming_worker() takes 6 positional arguments");
        return nullptr;
    }
    try {
        Worker{args[0], args[1], args[2], args[3], args[4], args[5]}.run_guarded();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "streaming worker failed");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef worker_def = {"_run_streaming_worker", (PyCFunction) (void (*)()) worker_entry, METH_FASTCALL,
                          "Body of one streaming worker thread (gateway id, engine, send_to_api, statistics, "
                          "statistics lock, the run's stop event)."};
PyObject *worker_function = nullptr;  // kept for good

void start_one(nb::handle self, nb::handle gid, nb::handle engine, nb::handle send_to_api, nb::handle stats,
               nb::handle stats_lock, nb::handle stop_event, size_t &started) {
    nb::object thread = rt::cached_import("threading").attr("Thread")(
        "target"_a = nb::handle(worker_function),
        "args"_a = nb::make_tuple(gid, engine, send_to_api, stats, stats_lock, stop_event),
        "name"_a = py_text("AutoStream-" + text(gid)), "daemon"_a = true);
    self.attr("streaming_threads")[gid] = thread;
    // "starting" first, so a quick worker's own statuses come after it. The engine is
    // read before the statistics lock is taken: no engine code runs under it.
    size_t cameras = nb::len(nb::object(engine.attr("inputs_config")));
    {
        Held held(stats_lock);
        utils_call("update_stream_status", stats, gid, "starting", cameras);
    }
    try {
        thread.attr("start")();
    } catch (nb::python_error &e) {
        if (rt::is_ordinary(e)) {
            Held held(stats_lock);
            utils_call("update_stream_status", stats, gid, "failed");
        }
        throw;
    }
    ++started;
    rt::root_logger().lazy(rt::INFO, [&] { return "Started streaming thread for gateway: " + text(gid); });
}

bool start(nb::handle self, nb::handle send_to_api) {
    const rt::Logger &log = rt::root_logger();
    Held state(self.attr("_state_lock"));
    if (rt::truthy(self.attr("is_running"))) {
        log.warning("Auto streaming is already running");
        return false;
    }
    log.info("Starting auto streaming...");
    nb::object stats = self.attr("stats"), stats_lock = self.attr("_stats_lock");
    {
        Held held(stats_lock);
        stats[key("start_time")] = nb::float_(rt::unix_time());
    }
    nb::object stop_event = rt::cached_import("threading").attr("Event")();
    self.attr("_stop_event") = stop_event;
    nb::object engines = self.attr("setup_streaming_gateways")();
    if (!rt::truthy(engines)) {
        log.error("Failed to setup streaming gateways");
        return false;
    }
    size_t started = 0;
    nb::list items = nb::steal<nb::list>(PySequence_List(self.attr("streaming_gateways").attr("items")().ptr()));
    for (nb::handle item : items) {
        nb::object gid = item[0], engine = item[1];
        guarded([&] { start_one(self, gid, engine, send_to_api, stats, stats_lock, stop_event, started); },
                [&](nb::object error) {
                    report_failure(stats, stats_lock, gid,
                                   "Failed to start streaming for gateway " + text(gid) + ": " + text(error),
                                   py_text(text(error)));
                });
    }
    if (started == 0) {
        log.error("Failed to start streaming for any gateway");
        return false;
    }
    self.attr("is_running") = true;
    bound("_running").attr("add")(self);
    log.lazy(rt::INFO, [&] {
        return "Auto streaming started successfully for " + std::to_string(started) + " streaming gateways";
    });
    return true;
}

void stop(nb::handle self) {
    const rt::Logger &log = rt::root_logger();
    Held state(self.attr("_state_lock"));
    if (!rt::truthy(self.attr("is_running"))) {
        log.warning("Auto streaming is not running");
        return;
    }
    log.info("Stopping auto streaming...");
    bound("_running").attr("discard")(self);
    self.attr("_stop_event").attr("set")();
    self.attr("is_running") = false;
    nb::object engines = self.attr("streaming_gateways"), threads = self.attr("streaming_threads");
    for (nb::handle item : nb::steal<nb::list>(PySequence_List(engines.attr("items")().ptr()))) {
        nb::object gid = item[0];
        guarded(
            [&] {
                item[1].attr("stop_streaming")();
                log.lazy(rt::INFO, [&] { return "Stopped streaming for gateway: " + text(gid); });
            },
            [&](nb::object error) {
                log.lazy(rt::ERROR, [&] { return "Error stopping streaming for " + text(gid) + ": " + text(error); });
            });
    }
    for (nb::handle item : nb::steal<nb::list>(PySequence_List(threads.attr("items")().ptr()))) {
        nb::object gid = item[0], thread = item[1];
        guarded(
            [&] {
                if (!rt::truthy(thread.attr("is_alive")())) return;
                thread.attr("join")(kJoinSeconds);  // threading waits without the GIL
                if (rt::truthy(thread.attr("is_alive")()))
                    log.lazy(rt::WARNING, [&] { return "Thread for " + text(gid) + " did not stop gracefully"; });
            },
            [&](nb::object error) {
                log.lazy(rt::ERROR, [&] { return "Error joining thread for " + text(gid) + ": " + text(error); });
            });
    }
    threads.attr("clear")();
    engines.attr("clear")();
    self.attr("gateway_configs").attr("clear")();
    {
        nb::object stats = self.attr("stats");
        Held held(self.attr("_stats_lock"));
        nb::list ids = nb::steal<nb::list>(PySequence_List(stats[key("active_streams")].ptr()));
        for (nb::handle gid : ids) utils_call("update_stream_status", stats, gid, "stopped");
    }
    log.info("Auto streaming stopped successfully");
}

void streaming_worker(nb::handle self, nb::handle gid, nb::handle engine, nb::handle send_to_api) {
    nb::object stats = self.attr("stats"), lock = self.attr("_stats_lock"), event = self.attr("_stop_event");
    Worker{gid, engine, send_to_api, stats, lock, event}.run();
}

// At interpreter exit, every object still running is stopped: its engines and workers
// would otherwise keep the host's callback, and through it the object, past the end.
void stop_all_running() {
    nb::object running = bound("_running");
    for (nb::handle obj : nb::steal<nb::list>(PySequence_List(running.ptr()))) obj.attr("stop")();
}

}  // namespace

void bind_run(nb::module_ &m, nb::class_<AutoStreaming> &cls) {
    m.attr("_running") = nb::steal(PySet_New(nullptr));
    rt::cached_import("atexit").attr("register")(nb::cpp_function(&stop_all_running));
    worker_function = PyCFunction_NewEx(&worker_def, nullptr, nullptr);
    if (!worker_function) throw nb::python_error();
    m.attr("_run_streaming_worker") = nb::handle(worker_function);
    cls.def("start", &start, "send_to_api"_a.none() = false)
        .def("stop", &stop)
        .def("_streaming_worker", &streaming_worker, "gateway_id"_a.none(), "gateway"_a.none(),
             "send_to_api"_a.none() = false);
}

}  // namespace taloma::autofeed
