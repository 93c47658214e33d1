// What the blocking and the event-loop client share around their transport calls:
// construction, the connection options, prerequisite checks, failure tails and the
// reading of one delivered message.
#pragma once

#include "metrics.hpp"

namespace taloma::redis_link {

// `if not self.<field>`: the field holds nothing usable.
bool unset(nb::handle v);

[[noreturn]] void raise_runtime(const char *text);

// The client's pub/sub object, or the runtime error `missing`.
nb::object require_subscriber(nb::handle self, const char *missing);

// The connection settings a client and the deployment wrapper take alike: their kinds
// checked at the call, then stored as attributes in this order.
void check_connection_settings(nb::handle host, nb::handle port, nb::handle password, nb::handle username,
                               nb::handle db);
void store_connection_settings(nb::handle self, nb::handle host, nb::handle port, nb::handle password,
                               nb::handle username, nb::handle db, nb::handle ssl, nb::handle ssl_verify);

// Checks and stores the eight connection settings and creates the empty
// subscription and metrics state; logs "Initialized <class_name> with host: ...".
void init_client(nb::handle self, const char *class_name, nb::handle host, nb::handle port, nb::handle password,
                 nb::handle username, nb::handle db, nb::handle ssl, nb::handle ssl_verify,
                 nb::handle connection_timeout);

// The library client's options: the stored settings, the retry policy (which also
// retries a time-out), then the caller's named options over them.
nb::dict client_config(nb::handle self, nb::handle options, bool event_loop);

// A finite number of seconds, not below zero (int or float), for waits and time-outs.
double wait_seconds_arg(nb::handle v, const char *arg);

void record(nb::handle self, const MetricsTexts &t, PyObject *operation, nb::handle channel, double start,
            double end, bool success, nb::handle error_msg, nb::handle message_size);

// Logs `text` at error and raises it as RedisConnectionError over the caught failure.
[[noreturn]] void fail(const std::string &text, nb::handle context);

// A measured operation that failed: its end is taken now, then it is logged, recorded
// and raised.
[[noreturn]] void fail_measured(nb::handle self, const MetricsTexts &t, PyObject *operation, nb::handle channel,
                                double start, const std::string &failure, nb::handle message_size,
                                nb::handle context);

// What a publish sends: the client (else the runtime error `missing`), the encoded
// body and its size; refuses an empty channel or a None message.
struct Outgoing {
    nb::object client;
    nb::bytes body;
    nb::object size;
};
Outgoing prepare_publish(nb::handle self, nb::handle channel, nb::handle message, const char *missing);

std::string with_channel(const char *head, nb::handle channel, const char *mid, const std::string &tail);

// One data message as delivered by the library, read for the host.
struct Delivery {
    nb::str channel;
    nb::object raw;   // the body as received (b"" when absent)
    nb::object size;  // its length, 0 when empty
    nb::object data;  // the decoded body
};
Delivery read_delivery(nb::handle message);

// The callback remembered for `channel`, or an invalid handle.
nb::object channel_callback(nb::handle self, nb::handle channel);

}  // namespace taloma::redis_link
