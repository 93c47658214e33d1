// TalomaRedisDeployment: the request/result channel pair of one deployed service over
// a blocking and an event-loop client, each made on its first use.
#pragma once

#include "common.hpp"

namespace taloma::redis_link {

struct TalomaRedisDeployment {
    // Serialises the event-loop set-up, so overlapping first calls share one; made
    // for the loop that runs it.
    nb::object setup_lock;
    nb::object lock_loop;
    // Whether the latest set-up attempt of each side failed (setup_success).
    bool sync_failed = false;
    bool async_failed = false;

    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(setup_lock.ptr());
        Py_VISIT(lock_loop.ptr());
        return 0;
    }
    void clear() {
        setup_lock.reset();
        lock_loop.reset();
    }
};

namespace deployment {

void init(nb::handle self, nb::handle session, nb::handle service_id, nb::handle type, nb::handle host,
          nb::handle port, nb::handle password, nb::handle username, nb::handle db, nb::handle ssl,
          nb::handle ssl_verify, nb::handle enable_metrics, nb::handle metrics_interval);
bool check_setup_success(nb::handle self);
nb::dict get_all_metrics(nb::handle self);
nb::dict get_metrics_summary(nb::handle self);
void refresh(nb::handle self);
bool ensure_sync_client(nb::handle self);
bool ensure_sync_subscriber(nb::handle self);
nb::object ensure_async_client(nb::handle self);
nb::object ensure_async_subscriber(nb::handle self);
nb::object parse_message(nb::handle self, nb::handle result);
nb::object publish_message(nb::handle self, nb::handle message, nb::handle timeout);
nb::object get_message(nb::handle self, nb::handle timeout);
nb::object async_publish_message(nb::handle self, nb::handle message, nb::handle timeout);
nb::object async_get_message(nb::handle self, nb::handle timeout);
void configure_metrics_reporting(nb::handle self, nb::handle interval, nb::handle batch_size);
nb::object close(nb::handle self);

}  // namespace deployment

}  // namespace taloma::redis_link
