// KafkaProducerWorker's state and the application result document it builds.
#pragma once

#include "../stream_worker.hpp"

namespace taloma::emitter {

namespace nb = nanobind;
namespace rt = taloma::rt;

struct ProducerWorker : stream::WorkerBase {
    nb::object output_queue, app_name, app_version;
    double produce_timeout = 10.0;
    nb::object serving_pipeline_id;
    long long messages_produced = 0, messages_failed = 0;
    nb::object last_produce_time;

    int traverse_own(visitproc visit, void *arg) const {
        for (const nb::object *o : {&output_queue, &app_name, &app_version, &serving_pipeline_id, &last_produce_time})
            Py_VISIT(o->ptr());
        return 0;
    }
    void clear_own() { output_queue = nb::none(); }
};

// The document for one result message (a plain dict); TypeError for anything else.
nb::object construct_output_stream(const ProducerWorker &w, nb::handle message);
// A JSON-compatible copy of any value: new maps and lists all the way down.
nb::object make_json_safe(nb::handle value);
// A copy of a plain dict without "latency_stats" entries at any depth.
nb::object clean_stream_result(nb::handle stream_result);
// UTC now as "YYYY-MM-DD-HH:MM:SS.ffffff UTC".
nb::str high_precision_timestamp();

}  // namespace taloma::emitter
