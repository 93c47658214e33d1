// The output records (file, Kafka, and the output configuration holding them), their
// map forms, and the output factories.
#include <functional>

#include "common.hpp"

namespace taloma::gateway {

// Empty until bind_outputs fills them through define_record; the checks, map forms and factories
// below all work through these three objects.
RecordKind file_output_config, kafka_output_config, output_config;

namespace {

using namespace nb::literals;

// Field positions within each record. They must follow the order of the parameter names given to
// define_record and of the value arrays in the factories: MAX_FILES is 2 because "max_files" is
// the third name.
enum { DIRECTORY, FILENAME_PATTERN, MAX_FILES };
enum { TOPIC, BOOTSTRAP_SERVERS, KEY_FIELD, PRODUCER_CONFIG };
// FIELD_COUNT is 6 only while it stands last; it sizes the array in output_record, so a new field
// goes before it.
enum { TYPE, FILE_CONFIG, KAFKA_CONFIG, INSIGHT_RULES_CONFIG, APPLY_INSIGHT_RULES, SAVE_ORIGINAL_RESULTS, FIELD_COUNT };

// The braces are stored as plain text; nothing in the record code fills them in.
constexpr const char *kDefaultPattern = "result_{frame_number}_{stream_key}_{timestamp}.json";

PyObject *output_member(int i) { return member(enums.output_type, i); }

// Tests truth, not just None, so an empty string is refused in the same way as a missing value.
void require_present(PyObject *self, RecordKind &kind, int i, const char *message) {
    if (!rt::truthy(field(self, kind, i))) rt::raise_text(PyExc_ValueError, message);
}

void file_post_init(PyObject *self) {
    RecordKind &k = file_output_config;
    require_present(self, k, DIRECTORY, "Directory cannot be empty");
    require_present(self, k, FILENAME_PATTERN, "Filename pattern cannot be empty");
    // None skips the check. Otherwise the limit must be above zero: 0 is refused because 0 <= 0,
    // and 1 is accepted.
    PyObject *max_files = field(self, k, MAX_FILES);
    if (max_files != Py_None && compare_int(max_files, 0, Py_LE))
        rt::raise_text(PyExc_ValueError, "Max files must be positive");
}

void kafka_post_init(PyObject *self) {
    RecordKind &k = kafka_output_config;
    require_present(self, k, TOPIC, "Topic cannot be empty");
    require_present(self, k, BOOTSTRAP_SERVERS, "Bootstrap servers cannot be empty");
    require_present(self, k, KEY_FIELD, "Key field cannot be empty");
}

// Checks that the parts agree with each other. BOTH needs both sub-records, and since the file
// test runs first, a BOTH output with neither of them reports file_config.
void output_post_init(PyObject *self) {
    RecordKind &k = output_config;
    PyObject *type = field(self, k, TYPE);
    using namespace output_type;
    // Members are compared by identity, which works because an Enum keeps a single object for each
    // member.
    if ((type == output_member(FILE) || type == output_member(BOTH)) && !rt::truthy(field(self, k, FILE_CONFIG)))
        rt::raise_text(PyExc_ValueError, "file_config is required when output type includes FILE");
    if ((type == output_member(KAFKA) || type == output_member(BOTH)) && !rt::truthy(field(self, k, KAFKA_CONFIG)))
        rt::raise_text(PyExc_ValueError, "kafka_config is required when output type includes KAFKA");
    // The rule runs one way: a rules configuration without apply_insight_rules is accepted and
    // simply carried along.
    if (rt::truthy(field(self, k, APPLY_INSIGHT_RULES)) && !rt::truthy(field(self, k, INSIGHT_RULES_CONFIG)))
        rt::raise_text(PyExc_ValueError, "insight_rules_config is required when apply_insight_rules is True");
}

nb::object file_to_dict(PyObject *self) { return fields_as_map(self, file_output_config); }
nb::object kafka_to_dict(PyObject *self) { return fields_as_map(self, kafka_output_config); }

// A sub-record's own map form; anything else placed there answers its own to_dict().
nb::object sub_map(PyObject *v, RecordKind &kind) {
    if (v == Py_None) return nb::none();
    // The test is for the exact type, so an instance of a subclass takes the attribute route below
    // and an overridden to_dict() is respected.
    if (Py_TYPE(v) == kind.type) return kind.to_dict(v);
    return nb::borrow(v).attr("to_dict")();
}

nb::object output_to_dict(PyObject *self) {
    RecordKind &k = output_config;
    nb::dict out;
    // The map carries the member's value, such as "kafka", not the member itself;
    // convert_output_map turns that text back into the member.
    out["type"] = enums.output_type.value_of(field(self, k, TYPE));
    out["file_config"] = sub_map(field(self, k, FILE_CONFIG), file_output_config);
    out["kafka_config"] = sub_map(field(self, k, KAFKA_CONFIG), kafka_output_config);
    out["apply_insight_rules"] = nb::borrow(field(self, k, APPLY_INSIGHT_RULES));
    out["save_original_results"] = nb::borrow(field(self, k, SAVE_ORIGINAL_RESULTS));
    // Unlike file_config and kafka_config, which appear as None when unset, this key is left out
    // altogether when there are no rules.
    PyObject *rules = field(self, k, INSIGHT_RULES_CONFIG);
    if (rules != Py_None) out["insight_rules_config"] = nb::borrow(rules).attr("to_dict")();
    return out;
}

// No conversion step is passed for the file and Kafka records, since neither has an enum or a
// nested record among its fields.
nb::object file_from_dict(PyObject *data) { return record_from_map(file_output_config, data, nullptr); }
nb::object kafka_from_dict(PyObject *data) { return record_from_map(kafka_output_config, data, nullptr); }

// Only None and an empty dict count as absent. Any other value, even an empty list, goes on to the
// reader, which has to accept or refuse it.
bool absent_entry(PyObject *v) { return v == Py_None || (PyDict_Check(v) && PyDict_GET_SIZE(v) == 0); }

// A nested entry read by `read`; a null or empty one is stored as None.
void read_nested(std::vector<PyObject *> &values, std::vector<nb::object> &held, int i,
                 const std::function<nb::object(PyObject *)> &read) {
    PyObject *v = values[static_cast<size_t>(i)];
    // A null slot holds no entry to read and is left null, which differs from Py_None, a value in
    // its own right.
    if (!v) return;
    if (absent_entry(v)) {
        values[static_cast<size_t>(i)] = Py_None;
        return;
    }
    // The slots are borrowed pointers, so `held` has to own the new object for as long as `values`
    // is in use. Growing the vector moves the owners but not the Python objects, so earlier slots
    // stay valid.
    held.push_back(read(v));
    values[static_cast<size_t>(i)] = held.back().ptr();
}

// Rewrites the raw map entries in place before the record is made. For {"type": "file",
// "file_config": {"directory": "out"}} the type slot becomes OutputType.FILE and the file_config
// slot a FileOutputConfig; the slots without an entry are not touched.
void convert_output_map(std::vector<PyObject *> &values, std::vector<nb::object> &held) {
    if (PyObject *t = values[TYPE]) {
        // The slot is overwritten by the result, null when nothing matches, so `t` keeps the
        // original for the error message.
        values[TYPE] = enums.output_type.lookup(t);
        if (!values[TYPE]) {
            PyObject *message = PyUnicode_FromFormat("Invalid output type: %S", t);
            if (!message) throw nb::python_error();
            PyErr_SetObject(PyExc_ValueError, message);
            // PyErr_SetObject takes its own reference to the message, so the one made by
            // PyUnicode_FromFormat is released here before throwing.
            Py_DECREF(message);
            throw nb::python_error();
        }
    }
    read_nested(values, held, FILE_CONFIG, file_from_dict);
    read_nested(values, held, KAFKA_CONFIG, kafka_from_dict);
    // The rules are not a record of this module, so the post-processing library's own base class
    // reads them.
    read_nested(values, held, INSIGHT_RULES_CONFIG, [](PyObject *v) {
        return nb::borrow(library.post_processing).attr("from_dict")(nb::handle(v));
    });
}

nb::object output_from_dict(PyObject *data) { return record_from_map(output_config, data, convert_output_map); }

nb::object file_record(nb::handle directory, nb::handle pattern, nb::handle max_files) {
    // The factory fills every slot itself, so a None pattern has to be replaced here; left in
    // place it would fail the emptiness check in file_post_init.
    PyObject *values[] = {directory.ptr(), pattern.is_none() ? rt::literal_str(kDefaultPattern).ptr() : pattern.ptr(),
                          max_files.ptr()};
    return build_record(file_output_config, values);
}

nb::object kafka_record(nb::handle topic, nb::handle servers, nb::handle key_field, nb::handle producer_config) {
    PyObject *values[] = {topic.ptr(), servers.ptr(), key_field.ptr(), producer_config.ptr()};
    return build_record(kafka_output_config, values);
}

// The array holds borrowed pointers, so the callers keep the file and Kafka records in locals
// until this returns.
nb::object output_record(int type, nb::handle file, nb::handle kafka, nb::handle rules, nb::handle apply,
                         nb::handle save) {
    PyObject *values[FIELD_COUNT] = {output_member(type), file.ptr(), kafka.ptr(), rules.ptr(), apply.ptr(), save.ptr()};
    return build_record(output_config, values);
}

}  // namespace

void bind_outputs(nb::module_ &m) {
    // In each of these definitions the number after the names equals the count of leading nullptr
    // defaults: one here, for "directory". A field with a default needs both changed together if
    // it becomes required.
    define_record(m, file_output_config, "FileOutputConfig",
                  new rt::FastParams("FileOutputConfig.__init__", {"directory", "filename_pattern", "max_files"}, 1),
                  {nullptr, rt::literal_str(kDefaultPattern).ptr(), Py_None}, file_post_init, file_to_dict,
                  file_from_dict, "Result files in a directory.");
    define_record(m, kafka_output_config, "KafkaOutputConfig",
                  new rt::FastParams("KafkaOutputConfig.__init__",
                                     {"topic", "bootstrap_servers", "key_field", "producer_config"}, 2),
                  {nullptr, nullptr, rt::literal_str("stream_key").ptr(), Py_None}, kafka_post_init, kafka_to_dict,
                  kafka_from_dict, "A user's Kafka topic.");
    // Only the type must be given. The defaults leave results unprocessed and keep the originals.
    define_record(m, output_config, "OutputConfig",
                  new rt::FastParams("OutputConfig.__init__",
                                     {"type", "file_config", "kafka_config", "insight_rules_config",
                                      "apply_insight_rules", "save_original_results"},
                                     1),
                  {nullptr, Py_None, Py_None, Py_None, Py_False, Py_True}, output_post_init, output_to_dict,
                  output_from_dict, "Where a streaming client's results go, and whether they are post-processed first.");

    nb::handle none = Py_None;
    m.def("create_file_output",
          [](nb::object directory, nb::object filename_pattern, nb::object max_files, nb::object insight_rules_config,
             nb::object apply_insight_rules, nb::object save_original_results) {
              // The arguments are declared with none(), so a None reaches this body and is
              // answered by a check that knows the argument's name. All checks run before the
              // first record is built.
              rt::require_text(directory, "directory");
              rt::optional_text(filename_pattern, "filename_pattern");
              rt::optional_int(max_files, "max_files");
              nb::object file = file_record(directory, filename_pattern, max_files);
              // The rules and the two flags are passed on unchecked; output_post_init holds the
              // rule that applying rules requires a configuration.
              return output_record(output_type::FILE, file, Py_None, insight_rules_config, apply_insight_rules,
                                   save_original_results);
          },
          "directory"_a.none(), "filename_pattern"_a.none() = none, "max_files"_a.none() = none,
          "insight_rules_config"_a.none() = none, "apply_insight_rules"_a.none() = false,
          "save_original_results"_a.none() = true, "An output to result files in a directory.");
    m.def("create_kafka_output",
          [](nb::object topic, nb::object bootstrap_servers, nb::object key_field, nb::object producer_config) {
              rt::require_text(topic, "topic");
              rt::require_text(bootstrap_servers, "bootstrap_servers");
              rt::require_text(key_field, "key_field");
              nb::object kafka = kafka_record(topic, bootstrap_servers, key_field, producer_config);
              // This factory offers no post-processing arguments, so it fixes them: no rules, not
              // applied, originals saved.
              return output_record(output_type::KAFKA, Py_None, kafka, Py_None, Py_False, Py_True);
          },
          "topic"_a.none(), "bootstrap_servers"_a.none(), "key_field"_a.none() = "stream_key",
          "producer_config"_a.none() = none, "An output to a user's Kafka topic.");
    m.def("create_dual_output",
          [](nb::object file_directory, nb::object kafka_topic, nb::object kafka_bootstrap_servers,
             nb::object filename_pattern, nb::object max_files, nb::object kafka_key_field, nb::object producer_config,
             nb::object insight_rules_config, nb::object apply_insight_rules, nb::object save_original_results) {
              rt::require_text(file_directory, "file_directory");
              rt::require_text(kafka_topic, "kafka_topic");
              rt::require_text(kafka_bootstrap_servers, "kafka_bootstrap_servers");
              rt::optional_text(filename_pattern, "filename_pattern");
              rt::optional_int(max_files, "max_files");
              rt::require_text(kafka_key_field, "kafka_key_field");
              // The file record is built first, so when both sub-records would be refused the
              // error is about the file side.
              nb::object file = file_record(file_directory, filename_pattern, max_files);
              nb::object kafka = kafka_record(kafka_topic, kafka_bootstrap_servers, kafka_key_field, producer_config);
              return output_record(output_type::BOTH, file, kafka, insight_rules_config, apply_insight_rules,
                                   save_original_results);
          },
          "file_directory"_a.none(), "kafka_topic"_a.none(), "kafka_bootstrap_servers"_a.none(),
          "filename_pattern"_a.none() = none, "max_files"_a.none() = none, "kafka_key_field"_a.none() = "stream_key",
          "producer_config"_a.none() = none, "insight_rules_config"_a.none() = none,
          "apply_insight_rules"_a.none() = false, "save_original_results"_a.none() = true,
          "An output to both result files and a user's Kafka topic.");
}

}  // namespace taloma::gateway
