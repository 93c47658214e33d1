// taloma_inference.deploy.stream.redis_link: Redis publish/subscribe clients sharing
// one message codec and one metrics machinery.
#include "codec.hpp"
#include "metrics.hpp"
#include "sync_client.hpp"

namespace nb = nanobind;
namespace rl = taloma::redis_link;

namespace {

void bind_sync_client(nb::module_ &m) {
    using namespace rl;
    nb::class_<RedisUtils> cls(m, "RedisUtils", nb::dynamic_attr(), "Utility class for synchronous Redis operations.");
    cls.def(
        "__init__",
        [](RedisUtils *p, nb::handle host, nb::handle port, nb::handle password, nb::handle username, nb::handle db,
           nb::handle ssl, nb::handle ssl_verify, nb::handle connection_timeout) {
            new (p) RedisUtils();
            sync_client::init(nb::find(p), host, port, password, username, db, ssl, ssl_verify, connection_timeout);
        },
        nb::arg("host").none() = "localhost", nb::arg("port").none() = 6379, nb::arg("password").none() = nb::none(),
        nb::arg("username").none() = nb::none(), nb::arg("db").none() = 0, nb::arg("ssl").none() = false,
        nb::arg("ssl_verify").none() = true, nb::arg("connection_timeout").none() = 30);
    bind_metrics_members(cls, sync_metrics_texts);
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

}  // namespace

NB_MODULE(redis_link, m) {
    // Both Redis libraries are required: a missing one fails the load. The event-loop
    // client runs on redis-py's asyncio side.
    nb::module_ redis = nb::module_::import_("redis");
    nb::module_::import_("asyncio");
    nb::module_::import_("redis.asyncio");
    nb::module_ exceptions = nb::module_::import_("redis.exceptions");
    (void) redis;
    m.attr("RedisConnectionError") = exceptions.attr("ConnectionError");
    m.attr("RedisTimeoutError") = exceptions.attr("TimeoutError");

    bind_sync_client(m);
    // The event-loop client and the deployment wrapper bind here, after RedisUtils.
}
