// The message body format both Redis clients publish and read.
#pragma once

#include "common.hpp"

namespace taloma::redis_link {

// Outgoing value to the published bytes: a map as JSON, a text as UTF-8, bytes as
// they are, anything else as the UTF-8 of its str() form.
nb::bytes serialize_value(nb::handle value);

// Received bytes back to a value: empty -> None, UTF-8 JSON -> the parsed value,
// anything else -> the bytes themselves. `value` must already be bytes.
nb::object parse_message_value(nb::handle value);

}  // namespace taloma::redis_link

namespace taloma::redis_link {

// A received channel name as text: bytes decoded as UTF-8 (strictly), anything else
// by str().
nb::str channel_text(nb::handle channel);

// True for the library's subscription confirmations, which go back to the host as
// delivered.
bool is_subscription_notice(nb::handle type);

// The RedisMessage handed to the host for one data message.
nb::dict make_redis_message(nb::handle library_message, nb::handle type, nb::handle channel, nb::handle data,
                            nb::handle raw_data);

}  // namespace taloma::redis_link
