// StreamingResultsHandler: takes streamed results one at a time on its owner's thread,
// strips, counts and optionally post-processes each, then writes it to files and/or the
// user's topic and hands it to the user's callback. Failures are logged and counted;
// the loop only ends when the owner sets the stop event.
#include <chrono>
#include <thread>

#include "sink.hpp"

namespace nb = nanobind;
namespace rt = taloma::rt;

namespace taloma::sink {

namespace {

using namespace nb::literals;

PyObject *module_object = nullptr;  // this module, for names looked up at use
// Indexed by the numeric value of Out in type_is, so the enum's order must match the names array
// in the module init below.
PyObject *output_members[3] = {};   // OutputType.KAFKA, FILE, BOTH, kept for good

// Returns a new reference that the caller has to take over with nb::steal.
PyObject *call_method(nb::handle obj, const char *name) {
    PyObject *r = PyObject_CallMethodNoArgs(obj.ptr(), rt::literal_str(name).ptr());
    if (!r) throw nb::python_error();
    return r;
}

// Goes through the general item protocol because stats is an assignable attribute and need not be
// an exact dict. A missing counter key raises instead of starting at zero. The read, add and store
// are separate steps, so callers hold state_lock.
void add_one(nb::handle stats, const char *key) {
    nb::handle k = rt::literal_str(key);
    nb::object now = nb::steal(PyObject_GetItem(stats.ptr(), k.ptr()));
    if (!now.is_valid()) throw nb::python_error();
    PyObject *next = PyNumber_Add(now.ptr(), nb::int_(1).ptr());
    if (!next) throw nb::python_error();
    int r = PyObject_SetItem(stats.ptr(), k.ptr(), next);
    Py_DECREF(next);
    if (r < 0) throw nb::python_error();
}

void set_stat(nb::handle stats, const char *key, nb::handle value) {
    if (PyObject_SetItem(stats.ptr(), rt::literal_str(key).ptr(), value.ptr()) < 0) throw nb::python_error();
}

// The counter, the text and the time change under one hold of the lock, so a reader that also
// takes _state_lock sees them agree.
void failure_counted(const Handler &h, const char *counter, nb::handle text) {
    rt::HeldLock held(h.state_lock);  // for one statistics change
    // Keeps all three writes on the same object even if another thread assigns a new stats in
    // between.
    nb::object stats = h.stats;
    add_one(stats, counter);
    set_stat(stats, "last_error", text);
    set_stat(stats, "last_error_time", nb::float_(rt::unix_time()));
}

// Asks the Python event on each call, so a replacement assigned to _stop_streaming is noticed on
// the next round.
bool stop_requested(const Handler &h) {
    nb::object set = nb::steal(call_method(h.stop_streaming, "is_set"));
    return rt::truthy(set);
}

// Equivalent to client_feed.consume_result(timeout=5). The loop looks at the stop event only
// between records, so the time this call blocks adds to the time a stop takes.
nb::object consume_one(const Handler &h) {
    // The keyword tuple is built on the first call and kept for the life of the process, so later
    // calls reuse it.
    static PyObject *kwnames = [] {
        PyObject *t = PyTuple_New(1);
        PyTuple_SET_ITEM(t, 0, Py_NewRef(rt::literal_str("timeout").ptr()));
        return t;
    }();
    nb::object five = nb::int_(5);
    PyObject *args[] = {h.client_feed.ptr(), five.ptr()};
    // The count of 1 covers only the receiver in args[0]; the 5 after it belongs to the keyword
    // name. The offset flag lets the callee overwrite args[0] for a moment, which is fine for a
    // local array.
    PyObject *r = PyObject_VectorcallMethod(rt::literal_str("consume_result").ptr(), args,
                                            1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Edits the record in place, so anyone else holding it sees the change: {"value": {"input": X,
// "result": Y}} becomes {"value": {"result": Y}}. A missing "input" is accepted, while a missing
// "value" raises.
void strip_input(nb::handle record) {
    nb::object value = nb::steal(PyObject_GetItem(record.ptr(), rt::literal_str("value").ptr()));
    if (!value.is_valid()) throw nb::python_error();
    int has = PySequence_Contains(value.ptr(), rt::literal_str("input").ptr());
    if (has < 0) throw nb::python_error();
    if (has && PyObject_DelItem(value.ptr(), rt::literal_str("input").ptr()) < 0) throw nb::python_error();
}

void report(Handler &h, const char *head, nb::handle error) {
    rt::root_logger().lazy(rt::ERROR, [&] { return joined(head, error); });
    count_failure(h, text_of(error));
}

void handle_one(Handler &h, nb::handle send_to_api) {
    nb::object record = consume_one(h);
    // A false value such as None or an empty dict means there is nothing to handle, and it is not
    // counted.
    if (!rt::truthy(record)) return;
    // Stripping comes before the counter, so a record that fails here adds to errors but not to
    // results_received.
    if (rt::truthy(h.strip_input_from_result)) strip_input(record);
    count(h, "results_received");
    nb::object out = record;
    // A local reference keeps this configuration alive while Python code runs, since the attribute
    // can be reassigned at any time.
    nb::object config = h.output_config;
    if (!config.is_none() && rt::truthy(config.attr("apply_insight_rules"))) out = apply_insight_rules(h, record);
    // Read again because post-processing ran Python code that may have replaced the configuration.
    config = h.output_config;
    if (!config.is_none()) {
        // Output has its own attempt, apart from the callback's, so a failed write still lets the
        // callback receive the result. The two writes share one attempt: with BOTH, a file error
        // skips the Kafka send for that record.
        nb::object error = attempt([&] {
            if (type_is(config.attr("type"), Out::FILE, Out::BOTH)) save_result_to_file(h, out, rt::truthy(send_to_api));
            if (type_is(config.attr("type"), Out::KAFKA, Out::BOTH)) send_result_to_kafka(h, out);
        });
        if (error.is_valid()) report(h, "Error processing output: ", error);
    }
    nb::object callback = h.result_callback;
    if (!callback.is_none()) {
        // The callback gets the same object the outputs got: the merged copy after
        // post-processing, otherwise the record itself.
        nb::object error = attempt([&] { callback(out); });
        if (error.is_valid()) report(h, "Error in result callback: ", error);
    }
}

void consume_results(Handler &h, nb::object send_to_api) {
    const rt::Logger &log = rt::root_logger();
    log.lazy(rt::INFO, [] { return std::string("Starting result consumption thread"); });
    while (!stop_requested(h)) {
        // Catches what handle_one doesn't deal with itself, such as errors from the feed or from
        // stripping, so that one bad record costs only its own round.
        nb::object error = attempt([&] { handle_one(h, send_to_api); });
        if (!error.is_valid()) continue;
        report(h, "Error in result consumption: ", error);
        // Other Python threads can run during the pause, which also keeps a feed that fails at
        // once from spinning the loop. Declared after error, this is destroyed first, so the GIL
        // is held again when error drops its reference.
        nb::gil_scoped_release unlocked;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Queued messages would die with the producer: give them a bounded chance.
    if (!h.kafka_producer.is_none()) flush_producer(h.kafka_producer);
    log.lazy(rt::INFO, [] { return std::string("Result consumption thread stopped"); });
}

// The constructor does not call this, so the owner must do so before output that depends on the
// folder or the producer. BOTH prepares the folder first; a producer failure therefore leaves the
// folder behind. Ordinary errors are logged and rethrown.
void setup_output(Handler &h) {
    nb::object config = h.output_config;
    if (config.is_none()) return;
    try {
        nb::object file_config = config.attr("file_config");
        if (type_is(config.attr("type"), Out::FILE, Out::BOTH) && !file_config.is_none())
            make_directory(file_config.attr("directory"));
        if (type_is(config.attr("type"), Out::KAFKA, Out::BOTH) && !config.attr("kafka_config").is_none())
            setup_kafka_producer(h);
    } catch (...) {
        nb::object e = rt::current_exception_object();
        if (!rt::is_ordinary(e)) throw;
        rt::root_logger().lazy(rt::ERROR, [&] { return joined("Error setting up output: ", e); });
        throw;
    }
}

nb::dict new_stats() {
    nb::dict stats;
    nb::object zero = nb::int_(0);
    for (const char *key : {"start_time", "results_received", "results_post_processed", "insight_rules_errors",
                            "errors", "last_error", "last_error_time"})
        stats[rt::literal_str(key)] = zero;
    // Overwriting a value keeps its key's place in the dict, so the keys stay in the order of the
    // first loop.
    for (const char *key : {"start_time", "last_error", "last_error_time"}) stats[rt::literal_str(key)] = nb::none();
    return stats;
}

// A post-processor when the configuration asks for one; a failure leaves none.
nb::object initial_post_processor(nb::handle config) {
    nb::object processor = nb::none();
    // A bad rules configuration must not stop the handler from being built: the error is only
    // logged, and with no processor apply_insight_rules returns records unchanged.
    nb::object error = attempt([&] {
        if (config.is_none()) return;
        nb::object rules = config.attr("insight_rules_config");
        if (rules.is_none() || !rt::truthy(config.attr("apply_insight_rules"))) return;
        processor = build_post_processor(rules);
    });
    if (error.is_valid()) {
        rt::root_logger().lazy(rt::ERROR, [&] { return joined("Failed to initialize post-processor: ", error); });
        processor = nb::none();
    }
    return processor;
}

void construct(Handler *self, nb::object client_feed, nb::object output_config, nb::object json_event_picker,
               nb::object service_id, nb::object strip_input_from_result, nb::object result_callback) {
    rt::optional_text(service_id, "service_id");
    nb::handle threading = rt::cached_import("threading");
    Handler h;
    h.client_feed = std::move(client_feed);
    h.output_config = std::move(output_config);
    h.json_event_picker = std::move(json_event_picker);
    h.service_id = std::move(service_id);
    h.strip_input_from_result = std::move(strip_input_from_result);
    h.result_callback = std::move(result_callback);
    // A re-entrant lock lets a thread that already holds _state_lock call methods that count
    // without blocking on itself.
    h.state_lock = threading.attr("RLock")();
    h.stop_streaming = threading.attr("Event")();
    h.kafka_producer = nb::none();
    h.stats = new_stats();
    h.post_processor = initial_post_processor(h.output_config);
    // self is raw memory until this line. Filling a local Handler first means that an earlier
    // exception leaves no half-built object there to be destroyed.
    new (self) Handler(std::move(h));
}

// Fields as plain attributes: any value, None included.
template <nb::object Handler::*F>
nb::object getter(Handler &h) { return h.*F; }
// Nothing is checked on assignment, so an unsuitable value shows up only when the handler next
// uses it.
template <nb::object Handler::*F>
void setter(Handler &h, nb::object value) { h.*F = std::move(value); }

}  // namespace

// Python calls a module's __getattr__ only after the normal lookup fails. Storing Producer on the
// module therefore makes this run once for it, and a Producer already assigned there is used
// without the import.
nb::object lazy_attr(nb::str name) {
    nb::handle module = module_object;
    if (PyUnicode_CompareWithASCIIString(name.ptr(), "Producer") != 0) {
        nb::object module_name = nb::steal(PyModule_GetNameObject(module.ptr()));
        if (!module_name.is_valid()) throw nb::python_error();
        PyErr_Format(PyExc_AttributeError, "module '%U' has no attribute '%U'", module_name.ptr(), name.ptr());
        throw nb::python_error();
    }
    nb::object producer = rt::import_optional("confluent_kafka", "Kafka output").attr("Producer");
    nb::setattr(module, name, producer);
    return producer;
}

// Looks the name up on each call, so a PostProcessor replaced on the module takes effect at the
// next build. A lookup of Producer can end in lazy_attr.
nb::object module_attr(const char *name) {
    PyObject *v = PyObject_GetAttrString(module_object, name);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

// Callers pass the specific kind together with BOTH, so a type of BOTH passes the FILE test and
// the KAFKA test alike. Identity counts as equal before __eq__ is tried.
bool type_is(nb::handle type, Out a, Out b) {
    for (Out o : {a, b}) {
        int r = PyObject_RichCompareBool(type.ptr(), output_members[static_cast<int>(o)], Py_EQ);
        if (r < 0) throw nb::python_error();
        if (r) return true;
    }
    return false;
}

// Only a None object gives None; a real object that lacks the attribute still raises.
nb::object attr_or_none(nb::handle obj, const char *name) {
    return obj.is_none() ? nb::none() : nb::getattr(obj, rt::literal_str(name));
}

// Returns a borrowed reference, valid only while the map keeps the entry, or null when the key is
// absent. The map must be a dict.
PyObject *dict_get(nb::handle map, const char *key) {
    PyObject *v = PyDict_GetItemWithError(map.ptr(), rt::literal_str(key).ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// Without the lock, two threads could both read 7 and both store 8, losing one count.
void count(Handler &h, const char *key) {
    rt::HeldLock held(h.state_lock);  // for one statistics change
    add_one(h.stats, key);
}

void count_failure(Handler &h, nb::handle text) { failure_counted(h, "errors", text); }
// Has its own counter but shares last_error and last_error_time with count_failure, so those show
// whichever failure came last.
void count_insight_failure(Handler &h, nb::handle text) { failure_counted(h, "insight_rules_errors", text); }

nb::object text_of(nb::handle exc) {
    PyObject *t = PyObject_Str(exc.ptr());
    if (!t) throw nb::python_error();
    return nb::steal(t);
}

std::string joined(std::string_view head, nb::handle exc) { return std::string(head) + rt::str(exc); }

}  // namespace taloma::sink

using namespace nb::literals;
using taloma::sink::Handler;
namespace ts = taloma::sink;

TALOMA_MODULE(result_sink, m,
              "Streaming results handler: writes streamed results to files or a Kafka topic and feeds the event "
              "picker.") {
    ts::module_object = m.ptr();  // the module outlives its instances
    nb::object gateway = nb::module_::import_("taloma_inference.deploy.client.feed_gateway.gateway_setup");
    nb::object output_type = gateway.attr("OutputType");
    const char *names[] = {"KAFKA", "FILE", "BOTH"};
    // The extra reference is never released, which keeps the raw pointers valid for type_is.
    for (int i = 0; i < 3; ++i) ts::output_members[i] = output_type.attr(names[i]).inc_ref().ptr();
    m.attr("OutputType") = output_type;
    m.attr("OutputConfig") = gateway.attr("OutputConfig");
    m.attr("_RealTimeJsonEventPicker") = gateway.attr("_RealTimeJsonEventPicker");
    m.attr("ClientStreamUtils") = nb::module_::import_("taloma_inference.deploy.client.client_feed").attr("ClientStreamUtils");
    // build_post_processor reads this name back through module_attr, so it has to be set here.
    m.attr("PostProcessor") = nb::module_::import_("taloma_inference.deploy.utils.insight_rules").attr("PostProcessor");
    // The Kafka client comes with an extra that file output does not need: it is imported
    // when a Kafka output is set up (or the name is read), and then kept here.
    m.def("__getattr__", [](nb::str name) { return ts::lazy_attr(name); }, "name"_a);

    nb::handle none = Py_None;
    nb::class_<Handler>(m, "StreamingResultsHandler", nb::type_slots(rt::gc_slots<Handler>),
                        nb::is_weak_referenceable(), "Consumes streamed results into result files, a Kafka topic and a callback.")
        .def("__init__", &ts::construct, "client_feed"_a.none(), "output_config"_a.none(), "json_event_picker"_a.none(),
             "service_id"_a.none() = none, "strip_input_from_result"_a.none() = true, "result_callback"_a.none() = none)
        .def_prop_rw("client_feed", ts::getter<&Handler::client_feed>, ts::setter<&Handler::client_feed>, nb::for_setter("value"_a.none()))
        .def_prop_rw("output_config", ts::getter<&Handler::output_config>, ts::setter<&Handler::output_config>, nb::for_setter("value"_a.none()))
        .def_prop_rw("json_event_picker", ts::getter<&Handler::json_event_picker>, ts::setter<&Handler::json_event_picker>, nb::for_setter("value"_a.none()))
        .def_prop_rw("service_id", ts::getter<&Handler::service_id>, ts::setter<&Handler::service_id>, nb::for_setter("value"_a.none()))
        .def_prop_rw("strip_input_from_result", ts::getter<&Handler::strip_input_from_result>, ts::setter<&Handler::strip_input_from_result>, nb::for_setter("value"_a.none()))
        .def_prop_rw("result_callback", ts::getter<&Handler::result_callback>, ts::setter<&Handler::result_callback>, nb::for_setter("value"_a.none()))
        .def_prop_rw("_state_lock", ts::getter<&Handler::state_lock>, ts::setter<&Handler::state_lock>, nb::for_setter("value"_a.none()))
        .def_prop_rw("_stop_streaming", ts::getter<&Handler::stop_streaming>, ts::setter<&Handler::stop_streaming>, nb::for_setter("value"_a.none()))
        .def_rw("_file_counter", &Handler::file_counter)
        .def_prop_rw("kafka_producer", ts::getter<&Handler::kafka_producer>, ts::setter<&Handler::kafka_producer>, nb::for_setter("value"_a.none()))
        .def_prop_rw("stats", ts::getter<&Handler::stats>, ts::setter<&Handler::stats>, nb::for_setter("value"_a.none()))
        .def_prop_rw("post_processor", ts::getter<&Handler::post_processor>, ts::setter<&Handler::post_processor>, nb::for_setter("value"_a.none()))
        .def("_setup_output", &ts::setup_output, "Creates the result folder and the Kafka producer the output needs.")
        .def("_consume_results", &ts::consume_results, "send_to_api"_a.none() = false,
             "Handles streamed results until the stop event is set.")
        .def(
            "_save_result_to_file",
            [](Handler &h, nb::object result, nb::object send_to_api) {
                ts::save_result_to_file(h, result, rt::truthy(send_to_api));
            },
            "result"_a.none(), "send_to_api"_a.none() = false, "Writes one result file.")
        .def("_send_file_to_api_", [](Handler &h, nb::object frame_json) { return ts::send_file_to_api(h, frame_json); },
             "frame_json"_a.none(),
             "Hands one result file record to the event picker.")
        .def("_cleanup_old_files", &ts::cleanup_old_files, "Deletes the oldest result files that fit this handler's pattern.")
        .def("_setup_kafka_producer", &ts::setup_kafka_producer, "Builds the producer for the result topic.")
        .def("_send_result_to_kafka", [](Handler &h, nb::object result) { ts::send_result_to_kafka(h, result); },
             "result"_a.none(),
             "Queues one result on the result topic.")
        .def("_setup_insight_rules", &ts::setup_insight_rules, "Rebuilds the post-processor.")
        .def("_apply_insight_rules", [](Handler &h, nb::object result) { return ts::apply_insight_rules(h, result); },
             "result"_a.none(),
             "The result merged with its post-processing answer.");
}
