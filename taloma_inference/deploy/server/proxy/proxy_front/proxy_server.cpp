// The server's life: lifespan, start, the "ProxyServer" thread, stop and the cleanup.
#include <chrono>
#include <thread>

#include <nanobind/stl/string.h>

#include "proxy.hpp"

namespace taloma::proxy_front {

using namespace nb::literals;

namespace {

constexpr double kStartPause = 0.5;    // fixed pause of `start`
constexpr double kStartWaitMax = 10.0; // further wait for the start-up's outcome
constexpr double kJoinTimeout = 5.0;
// The part of kJoinTimeout left to the server's orderly shutdown, which runs the
// lifespan's exit; only a server still running after it is forced to exit.
constexpr double kGracefulWait = 3.0;

void sleep_nogil(double seconds) {
    rt::wait_without_gil([seconds] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
}

nb::object load_support() {
    return nb::module_::import_("taloma_inference.deploy.server.proxy.proxy_support");
}

rt::Coro enter_coro(nb::object self) {
    nb::cast<Proxy &>(self).on_start();
    co_return nb::none();
}

rt::Coro exit_coro(nb::object self) {
    nb::cast<Proxy &>(self).cleanup();
    co_return nb::bool_(false);  // whatever ended the scope goes on its way
}

rt::Coro on_stop_coro(nb::object self) {
    nb::cast<Proxy &>(self).cleanup();
    co_return nb::none();
}

// The text of what ended uvicorn's run: its start-up failures end in sys.exit.
std::string failure_text(const nb::python_error &e) {
    if (e.matches(PyExc_SystemExit)) {
        nb::object code = nb::getattr(e.value(), "code", nb::none());
        return "server exited with status " + rt::str(code);
    }
    return rt::str(e.value());
}

}  // namespace

nb::object lifespan_enter(nb::object self) { return rt::to_python(enter_coro(std::move(self)), "lifespan.__aenter__"); }
nb::object lifespan_exit(nb::object self) { return rt::to_python(exit_coro(std::move(self)), "lifespan.__aexit__"); }

nb::object on_stop(nb::object self) {
    return rt::to_python(on_stop_coro(std::move(self)), "TalomaProxyInterface.on_stop");
}

bool Proxy::shutting_down() const { return nb::cast<bool>(shutdown_event.attr("is_set")()); }

void Proxy::init(nb::handle self) {
    register_event_handlers(self);
    register_routes(self);
}

void Proxy::on_start() {
    nb::object support = load_support();
    logger = support.attr("RequestsLogger")(deployment_id, session);
    auth_key_validator = support.attr("AuthKeyValidator")(deployment_id, session);
    auth_key_validator.attr("start")();
    logger.attr("start")();
}

void Proxy::cleanup() {
    if (cleanup_done.exchange(true)) return;
    const rt::Logger &log = rt::root_logger();
    try {
        log.debug("Running cleanup for TalomaProxyInterface");
        nb::object validator = auth_key_validator;
        if (!validator.is_none()) {
            try {
                validator.attr("stop")();
                log.debug("Stopped auth key validator");
            } catch (nb::python_error &e) {
                log.lazy(rt::ERROR, [&] { return "Error stopping auth key validator: " + rt::str(e.value()); });
            }
        }
        nb::object requests_logger = logger;
        if (!requests_logger.is_none()) {
            try {
                requests_logger.attr("stop")();
                log.debug("Stopped request logger");
            } catch (nb::python_error &e) {
                log.lazy(rt::ERROR, [&] { return "Error stopping request logger: " + rt::str(e.value()); });
            }
        }
        log.debug("Cleanup complete");
    } catch (nb::python_error &e) {
        // Only a failing log handler gets here; the cleanup never raises.
        e.discard_as_unraisable("TalomaProxyInterface cleanup");
    }
}

void Proxy::run_server() {
    const rt::Logger &log = rt::root_logger();
    try {
        log.lazy(rt::INFO, [&] { return "Starting proxy server on port " + rt::str(external_port); });
        static nb::handle uvicorn = rt::cached_import("uvicorn");
        nb::object config = uvicorn.attr("Config")("app"_a = app, "host"_a = "0.0.0.0", "port"_a = external_port,
                                                   "log_level"_a = "info");
        server = uvicorn.attr("Server")(config);
        // `stop` sets the event before it reads `server`; this thread stores `server`
        // before it looks at the event: one of the two always sees the other.
        if (shutting_down()) return;
        server.attr("run")();
    } catch (nb::python_error &e) {
        server_failure = failure_text(e);
        server_failed.store(true);
        try {
            if (shutting_down())
                log.info("Proxy server stopped during shutdown");
            else
                log.error("Failed to start proxy server: " + server_failure);
        } catch (nb::python_error &inner) {
            inner.discard_as_unraisable("ProxyServer thread");
        }
    }
}

void Proxy::start(nb::handle self) {
    const rt::Logger &log = rt::root_logger();
    if (shutting_down()) rt::raise_text(PyExc_RuntimeError, "Proxy server was stopped and cannot start again");
    if (!server_thread.is_none()) {
        log.warning("Proxy server already started");
        return;
    }
    nb::object owner = nb::borrow(self);
    rt::PyThread thread = rt::PyThread::start("ProxyServer", false, [owner] {
        nb::cast<Proxy &>(owner).run_server();
    });
    server_thread = nb::borrow(thread.py());
    // A host interrupted while its exit waits for the server stops it then, so the
    // server thread never meets the interpreter's finalisation.
    thread.stop_at_exit(self, "stop", kJoinTimeout);
    sleep_nogil(kStartPause);

    // Report success only for a server that is up; a start-up that failed raises.
    bool up = false;
    for (double waited = 0; waited < kStartWaitMax; waited += 0.02) {
        if (!server.is_none() && nb::cast<bool>(nb::getattr(server, "started", nb::bool_(false)))) {
            up = true;
            break;
        }
        if (server_failed.load() || !thread.is_alive()) break;
        sleep_nogil(0.02);
    }
    if (server_failed.load()) rt::raise_text(PyExc_RuntimeError, "Proxy server failed to start: " + server_failure);
    if (!up && !thread.is_alive()) rt::raise_text(PyExc_RuntimeError, "Proxy server stopped before it started");
    log.info("Proxy server thread started successfully");
}

// A forced exit is meant not to wait for running requests, yet since Python 3.12.1 the
// server's shutdown waits for every open connection to close (asyncio's
// Server.wait_closed), and a request that waits on its input URL or its inference keeps
// its connection open: nothing would cancel it before the loop is torn down. So the
// requests waiting there are cancelled on the server's loop, where each answers 503.
void Proxy::cancel_waiting_requests() {
    nb::object listed = nb::steal(PySequence_List(waiting_requests.ptr()));
    if (!listed.is_valid()) throw nb::python_error();
    if (PyList_GET_SIZE(listed.ptr()) == 0) return;
    nb::object loop = nb::handle(PyList_GET_ITEM(listed.ptr(), 0)).attr("get_loop")();
    if (nb::cast<bool>(loop.attr("is_closed")())) return;
    nb::object waiting = waiting_requests;
    // Runs on the loop, between two steps of any request: a task still listed then is
    // suspended in one of those waits.
    nb::object cancel_all = nb::cpp_function([waiting]() {
        nb::object now = nb::steal(PySequence_List(waiting.ptr()));
        if (!now.is_valid()) throw nb::python_error();
        for (nb::handle task : nb::borrow<nb::list>(now)) task.attr("cancel")();
    });
    loop.attr("call_soon_threadsafe")(cancel_all);
}

void Proxy::stop() {
    const rt::Logger &log = rt::root_logger();
    try {
        log.info("Stopping proxy server...");
        shutdown_event.attr("set")();
        nb::object current = server;
        if (!current.is_none()) {
            try {
                current.attr("should_exit") = true;
                cancel_waiting_requests();
            } catch (nb::python_error &e) {
                if (!is_ordinary(e)) throw;
                log.lazy(rt::WARNING, [&] { return "Error stopping uvicorn server: " + rt::str(e.value()); });
            }
        }
        nb::object thread = server_thread;
        auto alive = [&] { return nb::cast<bool>(thread.attr("is_alive")()); };
        if (!thread.is_none() && alive()) {
            log.info("Waiting for proxy server thread to stop...");
            thread.attr("join")(kGracefulWait);  // releases the GIL while it waits
            if (alive()) {
                // Forced, the server skips the lifespan's exit; the cleanup below runs instead.
                nb::object forced = server;
                if (!forced.is_none()) {
                    try {
                        forced.attr("force_exit") = true;
                    } catch (nb::python_error &e) {
                        if (!is_ordinary(e)) throw;
                        log.lazy(rt::WARNING, [&] { return "Error stopping uvicorn server: " + rt::str(e.value()); });
                    }
                }
                thread.attr("join")(kJoinTimeout - kGracefulWait);
            }
            if (alive())
                log.warning("Proxy server thread did not stop within timeout");
            else
                log.info("Proxy server thread stopped successfully");
        }
    } catch (nb::python_error &e) {
        try {
            log.lazy(rt::ERROR, [&] { return "Error stopping proxy server: " + rt::str(e.value()); });
        } catch (nb::python_error &inner) {
            inner.discard_as_unraisable("TalomaProxyInterface.stop");
        }
    }
    cleanup();
    try {
        log.info("Proxy server stopped");
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("TalomaProxyInterface.stop");
    }
}

void Proxy::register_event_handlers(nb::handle self) {
    // The application must not keep its proxy alive: a weak reference breaks the cycle.
    nb::weakref ref(self);
    nb::object lifespan = nb::cpp_function(
        [ref](nb::handle) -> nb::object {
            nb::object proxy = ref();
            if (proxy.is_none()) rt::raise_text(PyExc_RuntimeError, "TalomaProxyInterface no longer exists");
            static nb::handle lifespan_type =
                nb::object(nb::module_::import_("taloma_inference.deploy.server.proxy.proxy_front").attr("_ProxyLifespan"))
                    .release();
            return lifespan_type(proxy);
        },
        nb::name("lifespan"), "app"_a.none());
    app.attr("router").attr("lifespan_context") = lifespan;
}

}  // namespace taloma::proxy_front
