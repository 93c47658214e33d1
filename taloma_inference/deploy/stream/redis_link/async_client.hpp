// AsyncRedisUtils, the event-loop publish/subscribe client over redis.asyncio. Its
// transport operations return coroutines; arguments are checked before one exists.
#pragma once

#include "metrics.hpp"

namespace taloma::redis_link {

namespace async_client {

void init(nb::handle self, nb::handle host, nb::handle port, nb::handle password, nb::handle username,
          nb::handle db, nb::handle ssl, nb::handle ssl_verify, nb::handle connection_timeout);
nb::object setup_client(nb::handle self, nb::dict options);
nb::object setup_subscriber(nb::handle self, nb::dict options);
nb::object publish_message(nb::handle self, nb::handle channel, nb::handle message, nb::handle timeout);
nb::object subscribe_to_channel(nb::handle self, nb::handle channel, nb::handle callback);
nb::object unsubscribe_from_channel(nb::handle self, nb::handle channel);
nb::object get_message(nb::handle self, nb::handle timeout);
nb::object listen_for_messages(nb::handle self, nb::handle callback);
nb::object close(nb::handle self);

}  // namespace async_client

}  // namespace taloma::redis_link
