// taloma_inference.deploy.server.proxy.proxy_front: TalomaProxyInterface.
#include <chrono>
#include <new>

#include <nanobind/stl/string.h>

#include "proxy.hpp"

namespace taloma::proxy_front {

using namespace nb::literals;

// Binds the proxy class to Python: it checks the constructor's arguments, builds the FastAPI
// application and helper objects, fills the C++ fields and exposes them as attributes.
// Construction ends in Proxy::init, which hooks the lifespan and routes to the application. From
// then on `start` runs the server on its own thread, the server enters and leaves the lifespan
// scope, and `stop` ends both. The collector hooks let Python reclaim a proxy caught in a
// reference cycle.
nb::object on_stop(nb::object self);

namespace {

// The application's lifespan scope: on_start at entry, the cleanup at exit.
struct ProxyLifespan {
    // Strong reference: the application's lifespan factory holds the proxy only weakly, so this
    // keeps the proxy alive between entry and exit.
    nb::object proxy;
};

// 104,857,600 bytes, the default for both the URL body limit and the upload limit.
constexpr long long kDefaultUrlMaxBytes = 100LL * 1024 * 1024;

// A time-out in seconds: a number above zero that a wait can reach.
double timeout_value(nb::handle v, const char *arg) { return rt::finite_number(v, arg, rt::Floor::positive); }

// Shared by the constructor and the property setters, so neither path can store a limit below 1.
// The type is checked before the cast, and an integer too large for long long fails in the cast
// instead of wrapping. Passing 0 for input_max_bytes raises ValueError "input_max_bytes must be
// positive".
long long byte_limit(nb::handle v, const char *arg) {
    rt::require_int(v, arg);
    long long n = nb::cast<long long>(v);
    if (n <= 0) throw nb::value_error((std::string(arg) + " must be positive").c_str());
    return n;
}

// Receives raw storage from nanobind. Argument checks, imports and the `rpc` lookup come before
// the placement new, so when one of them raises, no Proxy exists yet and no field needs undoing.
void construct(Proxy *p, nb::object session, nb::object deployment_id, nb::object deployment_instance_id,
               nb::object external_port, nb::object predict_core, nb::object input_url_timeout,
               nb::object input_url_max_bytes, nb::object input_max_bytes) {
    rt::require_text(deployment_id, "deployment_id");
    rt::require_text(deployment_instance_id, "deployment_instance_id");
    rt::require_int(external_port, "external_port");
    double timeout = timeout_value(input_url_timeout, "input_url_timeout");
    long long max_bytes = byte_limit(input_url_max_bytes, "input_url_max_bytes");
    long long max_upload = byte_limit(input_max_bytes, "input_max_bytes");
    // Read once: assigning `session` later does not update `rpc`.
    nb::object rpc = session.attr("rpc");
    nb::object app = nb::module_::import_("fastapi").attr("FastAPI")();
    // Once `stop` sets this event, `start` refuses to run, so a proxy serves for one start only.
    nb::object event = rt::cached_import("threading").attr("Event")();
    // PySet_New returns a new reference, which steal adopts without another increment; null means
    // a Python error is already set.
    nb::object waiting = nb::steal(PySet_New(nullptr));
    if (!waiting.is_valid()) throw nb::python_error();

    new (p) Proxy();
    p->session = std::move(session);
    p->rpc = std::move(rpc);
    p->deployment_id = std::move(deployment_id);
    p->deployment_instance_id = std::move(deployment_instance_id);
    p->external_port = std::move(external_port);
    p->app = std::move(app);
    // None, not a null object: cleanup skips these two by testing is_none(), which is false for
    // null, and it may run before on_start has filled them.
    p->logger = nb::none();
    p->auth_key_validator = nb::none();
    p->predict_core = std::move(predict_core);
    p->shutdown_event = std::move(event);
    p->server = nb::none();
    p->server_thread = nb::none();
    p->waiting_requests = std::move(waiting);
    p->input_url_timeout = timeout;
    p->input_url_max_bytes = max_bytes;
    p->input_max_bytes = max_upload;
    // Must come last: it needs `app` in place and the Python object that wraps p, which nb::find
    // returns, to take a weak reference to it.
    p->init(nb::find(p));
}

int proxy_traverse(PyObject *self, visitproc visit, void *arg) {
    // An instance of a heap type owns a reference to its type, so the collector has to be told
    // about it.
    Py_VISIT(Py_TYPE(self));
    // The collector can reach an instance that is allocated but not yet initialised; its fields
    // are raw memory until the constructor has run.
    if (!nb::inst_ready(self)) return 0;
    auto *p = nb::inst_ptr<Proxy>(self);
    // Lists the Proxy's object fields; a new nb::object field belongs here too, or cycles through
    // it stay invisible to the collector.
    for (nb::object *o : {&p->session, &p->rpc, &p->deployment_id, &p->deployment_instance_id, &p->external_port,
                          &p->app, &p->logger, &p->auth_key_validator, &p->predict_core, &p->shutdown_event,
                          &p->server, &p->server_thread, &p->waiting_requests})
        Py_VISIT(o->ptr());
    return 0;
}

int proxy_clear(PyObject *self) {
    auto *p = nb::inst_ptr<Proxy>(self);
    // Assigning None drops the old reference yet leaves a valid object, so code that still reaches
    // the proxy during collection finds None and not a null pointer.
    for (nb::object *o : {&p->session, &p->rpc, &p->app, &p->logger, &p->auth_key_validator, &p->predict_core,
                          &p->server, &p->server_thread})
        *o = nb::none();
    // Emptied in place, so the field remains a set that cancel_waiting_requests can list.
    if (p->waiting_requests.is_valid()) PySet_Clear(p->waiting_requests.ptr());
    return 0;
}

PyType_Slot proxy_slots[] = {{Py_tp_traverse, (void *) proxy_traverse}, {Py_tp_clear, (void *) proxy_clear}, {0, nullptr}};

}  // namespace

}  // namespace taloma::proxy_front

TALOMA_MODULE(proxy_front, m,
              "HTTP proxy server: TalomaProxyInterface, the POST /inference front of the inference interface.") {
    using namespace taloma::proxy_front;
    namespace rt = taloma::rt;

    // The components this front creates, and the interface it serves.
    nb::module_ support = nb::module_::import_("taloma_inference.deploy.server.proxy.proxy_support");
    // Re-exports only: on_start looks both classes up on proxy_support, so replacing them here
    // does not change what it creates.
    m.attr("AuthKeyValidator") = support.attr("AuthKeyValidator");
    m.attr("RequestsLogger") = support.attr("RequestsLogger");
    const char *core_module = "taloma_inference.deploy.server.inference.predict_core";
    try {
        m.attr("InferenceInterface") = nb::module_::import_(core_module).attr("InferenceInterface");
    } catch (nb::python_error &e) {
        // The interface is reached duck-typed, so a build without that module still
        // serves any object with its `inference`; any other import failure is real.
        bool absent = e.matches(PyExc_ModuleNotFoundError) &&
                      nb::getattr(e.value(), "name", nb::none()).equal(nb::str(core_module));
        // The error's name tells the cases apart: if predict_core exists but one of its own
        // imports is missing, the name is that other module and the error goes on. When
        // predict_core itself is absent, InferenceInterface stays undefined on this module.
        if (!absent) throw;
    }

    // register_event_handlers fetches this type from the module by the name `_ProxyLifespan`, so
    // the two must match. The exit takes the exception details as unused varargs.
    nb::class_<ProxyLifespan>(m, "_ProxyLifespan", nb::type_slots(rt::gc_slots<ProxyLifespan, &ProxyLifespan::proxy>))
        .def(nb::init<nb::object>(), "proxy"_a)
        .def("__aenter__", [](ProxyLifespan &l) { return lifespan_enter(l.proxy); })
        .def("__aexit__", [](ProxyLifespan &l, nb::args) { return lifespan_exit(l.proxy); });

    // Weak referencing is required, since construction itself takes a weak reference for the
    // lifespan. The none() marks let None past nanobind's argument matching to the function's own
    // handling.
    nb::class_<Proxy>(m, "TalomaProxyInterface", nb::is_weak_referenceable(), nb::type_slots(proxy_slots))
        .def("__init__", &construct, "session"_a.none(), "deployment_id"_a.none(), "deployment_instance_id"_a.none(),
             "external_port"_a.none(), "predict_core"_a.none(), nb::kw_only(), "input_url_timeout"_a.none() = 60.0,
             "input_url_max_bytes"_a = kDefaultUrlMaxBytes, "input_max_bytes"_a = kDefaultUrlMaxBytes)
        .def_rw("session", &Proxy::session, "value"_a.none())
        .def_rw("rpc", &Proxy::rpc, "value"_a.none())
        .def_rw("deployment_id", &Proxy::deployment_id, "value"_a.none())
        .def_rw("deployment_instance_id", &Proxy::deployment_instance_id, "value"_a.none())
        .def_rw("external_port", &Proxy::external_port, "value"_a.none())
        .def_rw("app", &Proxy::app, "value"_a.none())
        .def_rw("logger", &Proxy::logger, "value"_a.none())
        .def_rw("auth_key_validator", &Proxy::auth_key_validator, "value"_a.none())
        .def_rw("predict_core", &Proxy::predict_core, "value"_a.none())
        .def_rw("_shutdown_event", &Proxy::shutdown_event, "value"_a.none())
        .def_rw("_server", &Proxy::server, "value"_a.none())
        .def_rw("_server_thread", &Proxy::server_thread, "value"_a.none())
        .def_prop_rw("input_url_timeout", [](Proxy &p) { return p.input_url_timeout; },
                     [](Proxy &p, nb::handle v) { p.input_url_timeout = timeout_value(v, "input_url_timeout"); },
                     "value"_a.none())
        .def_prop_rw("input_url_max_bytes", [](Proxy &p) { return p.input_url_max_bytes; },
                     [](Proxy &p, nb::handle v) { p.input_url_max_bytes = byte_limit(v, "input_url_max_bytes"); },
                     "value"_a.none())
        .def_prop_rw("input_max_bytes", [](Proxy &p) { return p.input_max_bytes; },
                     [](Proxy &p, nb::handle v) { p.input_max_bytes = byte_limit(v, "input_max_bytes"); },
                     "value"_a.none())
        .def("start", [](nb::handle self) { nb::cast<Proxy &>(self).start(self); })
        .def("stop", &Proxy::stop)
        .def("on_start", &Proxy::on_start)
        .def("on_stop", [](nb::object self) { return on_stop(self); })
        .def("_register_event_handlers", [](nb::handle self) { nb::cast<Proxy &>(self).register_event_handlers(self); })
        .def("_register_routes", [](nb::handle self) { nb::cast<Proxy &>(self).register_routes(self); })
        .def("inference",
             [](nb::object self, nb::object input1, nb::object input2, nb::object extra_params,
                nb::object apply_post_processing) {
                 // Returns a coroutine to be awaited; self arrives as an owning object, so the
                 // coroutine can hold the proxy beyond this call.
                 return proxy_inference(self, input1, input2, extra_params, apply_post_processing);
             },
             "input1"_a.none(), "input2"_a.none() = nb::none(), "extra_params"_a.none() = nb::none(),
             "apply_post_processing"_a.none() = false)
        .def("validate_auth_key", &Proxy::validate_auth_key, "auth_key"_a.none())
        .def("log_prediction_info",
             [](Proxy &p, nb::handle result, nb::handle start_time, nb::handle input1, nb::handle auth_key) {
                 p.log_prediction_info(result, start_time, input1, auth_key);
             },
             "result"_a.none(), "start_time"_a.none(), "input1"_a.none(), "auth_key"_a.none());
}
