// taloma_inference.deploy.stream.redis_link: Redis publish/subscribe clients sharing
// one message codec and one metrics machinery.
#include "async_client.hpp"
#include "codec.hpp"
#include "deployment.hpp"
#include "metrics.hpp"
#include "sync_client.hpp"

namespace nb = nanobind;
namespace rl = taloma::redis_link;

namespace {

// Makes the blocking client's Python class: constructor first, then the shared metrics members,
// then the transport methods. Arguments arrive as plain handles with None allowed, so nanobind
// converts nothing and any check of kinds has to happen in the functions called.
void bind_sync_client(nb::module_ &m) {
    using namespace rl;
    // dynamic_attr gives each instance a dict, which is where client state outside ClientBase
    // lives. Weak references also have to be asked for, since nanobind types refuse them by
    // default. RedisUtils adds no fields to ClientBase, so it can share client_slots with the
    // event-loop client.
    nb::class_<RedisUtils> cls(m, "RedisUtils", nb::dynamic_attr(), nb::is_weak_referenceable(),
                               nb::type_slots(client_slots), "Utility class for synchronous Redis operations.");
    cls.def(
        "__init__",
        [](RedisUtils *p, nb::handle host, nb::handle port, nb::handle password, nb::handle username, nb::handle db,
           nb::handle ssl, nb::handle ssl_verify, nb::handle connection_timeout) {
            // nanobind hands __init__ allocated but unconstructed storage. The object must be
            // built here before init runs, or its ring and nb::object fields would be used as raw
            // memory.
            new (p) RedisUtils();
            // nb::find turns the C++ pointer back into the Python instance that owns it, so init
            // works on the same self that later methods receive and can set attributes on it.
            sync_client::init(nb::find(p), host, port, password, username, db, ssl, ssl_verify, connection_timeout);
        },
        nb::arg("host").none() = "localhost", nb::arg("port").none() = 6379, nb::arg("password").none() = nb::none(),
        nb::arg("username").none() = nb::none(), nb::arg("db").none() = 0, nb::arg("ssl").none() = false,
        nb::arg("ssl_verify").none() = true, nb::arg("connection_timeout").none() = 30);
    // The bound lambdas keep a pointer to the texts rather than a copy, so the argument must
    // outlive the class. A namespace-scope constant does; a local MetricsTexts would leave the
    // pointer dangling.
    bind_metrics_members(cls, sync_metrics_texts);
    // The set-up lambdas return nothing, so Python gets None, and they take nb::kwargs so that
    // arbitrary named options pass through. The two codec methods ignore self because their result
    // depends on the value alone. Functions bound by address take the instance as their first
    // parameter.
    cls.def("setup_client", [](nb::handle self, nb::kwargs options) { sync_client::setup_client(self, options); })
        .def("setup_subscriber",
             [](nb::handle self, nb::kwargs options) { sync_client::setup_subscriber(self, options); })
        .def("_serialize_value", [](nb::handle, nb::handle value) { return serialize_value(value); },
             nb::arg("value").none())
        .def("publish_message", &sync_client::publish_message, nb::arg("channel").none(),
             nb::arg("message").none(), nb::arg("timeout").none() = 30.0)
        .def("subscribe_to_channel", &sync_client::subscribe_to_channel, nb::arg("channel").none(),
             nb::arg("callback").none() = nb::none())
        .def("unsubscribe_from_channel", &sync_client::unsubscribe_from_channel, nb::arg("channel").none())
        .def("_parse_message_value", [](nb::handle, nb::handle value) { return parse_message_value(value); },
             nb::arg("value").none())
        .def("get_message", &sync_client::get_message, nb::arg("timeout").none() = 1.0)
        .def("listen_for_messages", &sync_client::listen_for_messages, nb::arg("callback").none() = nb::none())
        .def("close", &sync_client::close);
}

// Mirrors bind_sync_client with the same Python method names and constructor defaults. A signature
// changed in one has to be changed in the other to keep the two classes interchangeable in shape.
void bind_async_client(nb::module_ &m) {
    using namespace rl;
    nb::class_<AsyncRedisUtils> cls(m, "AsyncRedisUtils", nb::dynamic_attr(), nb::is_weak_referenceable(),
                                    nb::type_slots(client_slots),
                                    "Utility class for asynchronous Redis operations.");
    cls.def(
        "__init__",
        [](AsyncRedisUtils *p, nb::handle host, nb::handle port, nb::handle password, nb::handle username,
           nb::handle db, nb::handle ssl, nb::handle ssl_verify, nb::handle connection_timeout) {
            // Construction precedes init for the same reason as in the blocking client: the
            // storage is still raw at this point.
            new (p) AsyncRedisUtils();
            async_client::init(nb::find(p), host, port, password, username, db, ssl, ssl_verify, connection_timeout);
        },
        nb::arg("host").none() = "localhost", nb::arg("port").none() = 6379, nb::arg("password").none() = nb::none(),
        nb::arg("username").none() = nb::none(), nb::arg("db").none() = 0, nb::arg("ssl").none() = false,
        nb::arg("ssl_verify").none() = true, nb::arg("connection_timeout").none() = 30);
    bind_metrics_members(cls, async_metrics_texts);
    // Unlike the blocking versions, these set-up lambdas pass the result of async_client back to
    // Python; dropping the return would hand the caller None. The get_message default also
    // differs: 60.0 here against 1.0 on the blocking client.
    cls.def("setup_client", [](nb::handle self, nb::kwargs options) { return async_client::setup_client(self, options); })
        .def("setup_subscriber",
             [](nb::handle self, nb::kwargs options) { return async_client::setup_subscriber(self, options); })
        .def("_serialize_value", [](nb::handle, nb::handle value) { return serialize_value(value); },
             nb::arg("value").none())
        .def("publish_message", &async_client::publish_message, nb::arg("channel").none(),
             nb::arg("message").none(), nb::arg("timeout").none() = 30.0)
        .def("subscribe_to_channel", &async_client::subscribe_to_channel, nb::arg("channel").none(),
             nb::arg("callback").none() = nb::none())
        .def("unsubscribe_from_channel", &async_client::unsubscribe_from_channel, nb::arg("channel").none())
        .def("_parse_message_value", [](nb::handle, nb::handle value) { return parse_message_value(value); },
             nb::arg("value").none())
        .def("get_message", &async_client::get_message, nb::arg("timeout").none() = 60.0)
        .def("listen_for_messages", &async_client::listen_for_messages, nb::arg("callback").none() = nb::none())
        .def("close", &async_client::close);
}

// Reports to Python's cycle collector each reference the instance holds: its type, its dict and
// those in the C++ object. A reference left out would keep a cycle through it from being
// collected.
int deployment_traverse(PyObject *self, visitproc visit, void *arg) {
    // Instances of heap types own a reference to their type, so it has to be visited too. Py_VISIT
    // returns from this function at once if the visitor gives a non-zero result.
    Py_VISIT(Py_TYPE(self));
    if (PyObject **dict = _PyObject_GetDictPtr(self)) Py_VISIT(*dict);
    // The collector can run while __init__ is still working, before nanobind marks the instance
    // ready. The C++ fields may not be constructed then, so only the type and dict are visited.
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<rl::TalomaRedisDeployment>(self)->traverse(visit, arg);
}

// Drops the references that can form cycles. The C++ object stays constructed afterwards and its
// destructor runs later, so clear() must leave it in a valid, destructible state.
int deployment_clear(PyObject *self) {
    // Py_CLEAR empties the slot before releasing the dict, so code run by that release cannot
    // reach the old pointer through the instance.
    if (PyObject **dict = _PyObject_GetDictPtr(self)) Py_CLEAR(*dict);
    if (nb::inst_ready(self)) nb::inst_ptr<rl::TalomaRedisDeployment>(self)->clear();
    return 0;
}

// The zero entry ends the table; Python reads slots until it meets one.
PyType_Slot deployment_slots[] = {{Py_tp_traverse, (void *) deployment_traverse},
                                  {Py_tp_clear, (void *) deployment_clear},
                                  {0, nullptr}};

void bind_deployment(nb::module_ &m) {
    using namespace rl;
    // This class needs its own slots because its traverse and clear cast to TalomaRedisDeployment,
    // which is not the type behind client_slots.
    nb::class_<TalomaRedisDeployment> cls(m, "TalomaRedisDeployment", nb::dynamic_attr(), nb::is_weak_referenceable(),
                                          nb::type_slots(deployment_slots),
                                          "Class for managing Redis deployments for Taloma streaming API.");
    // Only session, service_id and type are required. A call with just those three gives
    // localhost, port 6379, db 0, no TLS, and metrics enabled with an interval of 60.
    cls.def(
        "__init__",
        [](TalomaRedisDeployment *p, nb::handle session, nb::handle service_id, nb::handle type, nb::handle host,
           nb::handle port, nb::handle password, nb::handle username, nb::handle db, nb::handle ssl,
           nb::handle ssl_verify, nb::handle enable_metrics, nb::handle metrics_interval) {
            new (p) TalomaRedisDeployment();
            deployment::init(nb::find(p), session, service_id, type, host, port, password, username, db, ssl,
                             ssl_verify, enable_metrics, metrics_interval);
        },
        nb::arg("session").none(), nb::arg("service_id").none(), nb::arg("type").none(),
        nb::arg("host").none() = "localhost", nb::arg("port").none() = 6379, nb::arg("password").none() = nb::none(),
        nb::arg("username").none() = nb::none(), nb::arg("db").none() = 0, nb::arg("ssl").none() = false,
        nb::arg("ssl_verify").none() = true, nb::arg("enable_metrics").none() = true,
        nb::arg("metrics_interval").none() = 60);
    // Publishing takes no channel here, unlike on the clients, and configure_metrics_reporting
    // takes no rpc_client. Timeouts default to 60.0 throughout, so a blocking publish without one
    // passes 60.0 rather than the client's 30.0, and a blocking read 60.0 rather than 1.0.
    cls.def("check_setup_success", &deployment::check_setup_success)
        .def("get_all_metrics", &deployment::get_all_metrics)
        .def("get_metrics_summary", &deployment::get_metrics_summary)
        .def("refresh", &deployment::refresh)
        .def("_ensure_sync_client", &deployment::ensure_sync_client)
        .def("_ensure_sync_subscriber", &deployment::ensure_sync_subscriber)
        .def("_ensure_async_client", &deployment::ensure_async_client)
        .def("_ensure_async_subscriber", &deployment::ensure_async_subscriber)
        .def("_parse_message", &deployment::parse_message, nb::arg("result").none())
        .def("publish_message", &deployment::publish_message, nb::arg("message").none(),
             nb::arg("timeout").none() = 60.0)
        .def("get_message", &deployment::get_message, nb::arg("timeout").none() = 60.0)
        .def("async_publish_message", &deployment::async_publish_message, nb::arg("message").none(),
             nb::arg("timeout").none() = 60.0)
        .def("async_get_message", &deployment::async_get_message, nb::arg("timeout").none() = 60.0)
        .def("configure_metrics_reporting", &deployment::configure_metrics_reporting,
             nb::arg("interval").none() = 60, nb::arg("batch_size").none() = 1000)
        .def("close", &deployment::close);
}

}  // namespace

TALOMA_MODULE(redis_link, m,
              "Redis publish/subscribe clients, blocking and on the event loop, with per-channel metrics, and "
              "the wrapper of a deployment's request and result channels.") {
    // Both Redis libraries are required: a missing one fails the load. The event-loop
    // client runs on redis-py's asyncio side.
    nb::module_ redis = nb::module_::import_("redis");
    // The returned modules are dropped because the import is the point: it fails early if absent,
    // and a later import finds the module already loaded.
    nb::module_::import_("asyncio");
    nb::module_::import_("redis.asyncio");
    // import_ with a dotted name returns the submodule itself, not the top-level redis package, so
    // its exception classes can be read directly.
    nb::module_ exceptions = nb::module_::import_("redis.exceptions");
    (void) redis;
    // These are the same class objects that redis-py raises, so catching them by these names
    // works. The prefix keeps them apart from Python's built-in ConnectionError and TimeoutError.
    m.attr("RedisConnectionError") = exceptions.attr("ConnectionError");
    m.attr("RedisTimeoutError") = exceptions.attr("TimeoutError");

    // Classes are registered only after the imports and aliases have succeeded, since a failure
    // there throws out of the module body first.
    bind_sync_client(m);
    bind_async_client(m);
    bind_deployment(m);
}
