// RedisUtils, the blocking publish/subscribe client. Its state lives in ordinary
// instance attributes; the C++ type only anchors the Python class.
#pragma once

#include "metrics.hpp"

namespace taloma::redis_link {

namespace sync_client {

void init(nb::handle self, nb::handle host, nb::handle port, nb::handle password, nb::handle username,
          nb::handle db, nb::handle ssl, nb::handle ssl_verify, nb::handle connection_timeout);
void setup_client(nb::handle self, nb::dict options);
void setup_subscriber(nb::handle self, nb::dict options);
nb::object publish_message(nb::handle self, nb::handle channel, nb::handle message, nb::handle timeout);
void subscribe_to_channel(nb::handle self, nb::handle channel, nb::handle callback);
void unsubscribe_from_channel(nb::handle self, nb::handle channel);
nb::object get_message(nb::handle self, nb::handle timeout);
void listen_for_messages(nb::handle self, nb::handle callback);
void close(nb::handle self);

}  // namespace sync_client

}  // namespace taloma::redis_link
