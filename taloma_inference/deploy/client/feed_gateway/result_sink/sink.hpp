// The streaming results handler's state and what its files share: statistics under the
// handler's lock, failure capture, JSON text, and the per-output operations.
#pragma once

#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

#include "taloma/rt.hpp"

namespace taloma::sink {

namespace nb = nanobind;
namespace rt = taloma::rt;

// What keeps a handler's file names apart from those of every other save.
struct FileNames {
    std::string token;                   // random, made at the first save
    unsigned long long temporaries = 0;  // temporary files made
    std::string last_taken;              // the last result path found taken,
    unsigned long long last_suffix = 0;  // and the suffix that then set it apart
};

struct Handler {
    nb::object client_feed, output_config, json_event_picker, service_id, strip_input_from_result, result_callback;
    nb::object state_lock, stop_streaming;
    long long file_counter = 0;
    nb::object kafka_producer, stats, post_processor;
    FileNames file_names;

    template <class F>
    void each(F f) {
        for (nb::object *o : {&client_feed, &output_config, &json_event_picker, &service_id, &strip_input_from_result,
                              &result_callback, &state_lock, &stop_streaming, &kafka_producer, &stats, &post_processor})
            f(*o);
    }
};

// A name of this module, looked up at each use (tests wrap Producer and PostProcessor).
nb::object module_attr(const char *name);
// The module's names that are made at first use: Producer, imported then.
nb::object lazy_attr(nb::str name);

// OutputType members, bound at load.
enum class Out { KAFKA, FILE, BOTH };
bool type_is(nb::handle type, Out a, Out b);

// obj.name, or None when obj is None (a missing configuration reads as absent).
nb::object attr_or_none(nb::handle obj, const char *name);
// map[key] of a plain dict; null when absent.
PyObject *dict_get(nb::handle map, const char *key);

// Statistics, each change under `_state_lock`.
void count(Handler &h, const char *key);
// errors + 1, last_error = text, last_error_time = now.
void count_failure(Handler &h, nb::handle text);
// insight_rules_errors + 1, last_error = text, last_error_time = now.
void count_insight_failure(Handler &h, nb::handle text);

// Runs `body`; an ordinary failure is returned as its exception object (null on success),
// anything else (KeyboardInterrupt, SystemExit) goes on up.
template <class Body>
nb::object attempt(Body &&body) {
    try {
        body();
        return nb::object();
    } catch (...) {
        nb::object e = rt::current_exception_object();
        if (!rt::is_ordinary(e)) throw;
        return e;
    }
}

// str(exc) as a Python str.
nb::object text_of(nb::handle exc);
std::string joined(std::string_view head, nb::handle exc);  // head + str(exc)

// JSON text as json.dumps(v, default=str[, indent=2]) writes it (ASCII only); raises
// TypeError for a key of another kind and ValueError for a value that holds itself.
enum class Layout { one_line, indented };
void json_append(std::string &out, nb::handle v, Layout layout);

// Local wall-clock time now.
struct LocalNow {
    int year, month, day, hour, minute, second, usec;
};
LocalNow local_now();

// Result files.
void make_directory(nb::handle directory);  // with every missing parent; one that exists is fine
void save_result_to_file(Handler &h, nb::handle result, bool send_to_api);
nb::object send_file_to_api(Handler &h, nb::handle frame_json);
void cleanup_old_files(Handler &h);

// Result topic.
void setup_kafka_producer(Handler &h);
void send_result_to_kafka(Handler &h, nb::handle result);
// flush(5.0) on a producer, a warning when messages stay queued; never raises.
void flush_producer(nb::handle producer);

// Client-side post-processing.
nb::object build_post_processor(nb::handle rules_config);
nb::object apply_insight_rules(Handler &h, nb::handle result);
void setup_insight_rules(Handler &h);

}  // namespace taloma::sink
