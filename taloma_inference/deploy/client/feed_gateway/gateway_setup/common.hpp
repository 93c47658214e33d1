// What the streaming gateway configuration module shares between its files: the enumerations, the
// plain native records and the text helpers the records and factories use.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "taloma/rt.hpp"

namespace taloma::gateway {

namespace nb = nanobind;
namespace rt = taloma::rt;

constexpr const char *kModuleName = "taloma_inference.deploy.client.feed_gateway.gateway_setup";

// ---------------------------------------------------------------------------------------
// Enumerations: plain enum.Enum classes made at load; members kept for good.

struct EnumInfo {
    PyObject *cls = nullptr;
    std::vector<PyObject *> members;  // declaration order
    std::vector<PyObject *> values;   // their value texts
    PyObject *by_value = nullptr;     // value text -> member

    // The member itself, or the member whose value equals `v`; null when none does.
    PyObject *lookup(PyObject *v) const;
    // The value text of a member of this enumeration, else `v.value`.
    nb::object value_of(PyObject *v) const;
};

struct Enums {
    EnumInfo input_type, model_input_type, output_type;
};
extern Enums enums;

namespace input_type { enum { AUTO, CAMERA, VIDEO_FILE, RTSP_STREAM, HTTP_STREAM, HTTP_VIDEO_FILE }; }
namespace model_input { enum { FRAMES, VIDEO }; }
namespace output_type { enum { KAFKA, FILE, BOTH }; }

inline PyObject *member(const EnumInfo &e, int i) { return e.members[static_cast<size_t>(i)]; }

// The post-processing library's configuration classes, bound at load, kept for good.
struct Library {
    PyObject *post_processing = nullptr, *alerting = nullptr, *tracking = nullptr, *counting = nullptr;
};
extern Library library;

// callable(name=value, ...), the keywords in the order given.
nb::object call_with_keywords(PyObject *callable, std::initializer_list<std::pair<const char *, nb::handle>> kwargs);

// ---------------------------------------------------------------------------------------
// Plain records: a fixed list of fields held as object slots, read and written as
// attributes, constructed by position or by name, compared field by field.

struct RecordObject {
    PyObject_HEAD
    PyObject *weakrefs;
    PyObject *fields[1];  // really as many as the kind has
};

struct RecordKind {
    const char *name = nullptr;                   // class name
    const rt::FastParams *params = nullptr;       // the fields, as __init__ takes them
    std::vector<PyObject *> defaults;             // per field, null for required ones
    void (*post_init)(PyObject *self) = nullptr;  // checks and completion; raises
    nb::object (*to_dict)(PyObject *self) = nullptr;
    nb::object (*from_dict)(PyObject *data) = nullptr;
    const char *doc = nullptr;

    PyTypeObject *type = nullptr;
    std::vector<PyObject *> interned;  // field names
    int size() const { return params->size(); }
    const char *field_name(int i) const { return params->name(i); }
};

extern RecordKind input_config, file_output_config, kafka_output_config, output_config;

// Describes `kind`, creates its class and adds it to the module.
void define_record(nb::module_ &m, RecordKind &kind, const char *name, const rt::FastParams *params,
                   std::vector<PyObject *> defaults, void (*post_init)(PyObject *),
                   nb::object (*to_dict)(PyObject *), nb::object (*from_dict)(PyObject *), const char *doc);

inline PyObject *&slot(PyObject *self, int i) { return reinterpret_cast<RecordObject *>(self)->fields[i]; }
// The field's value (borrowed); AttributeError when it was deleted.
PyObject *field(PyObject *self, RecordKind &kind, int i);
void set_field(PyObject *self, int i, PyObject *value);  // takes a new reference to value

// A new record of `kind` from values per field (null: the default), after its checks.
nb::object build_record(RecordKind &kind, PyObject *const *values);

// Reads a map into values per field (borrowed), then lets `convert` rewrite some of
// them (owning what it stores in `held`), then builds the record, raising what the
// constructor would for unknown or missing keys. The map is not changed.
using Converter = void (*)(std::vector<PyObject *> &values, std::vector<nb::object> &held);
nb::object record_from_map(RecordKind &kind, PyObject *data, Converter convert);

// "Input data must be a dictionary" unless `data` is a map.
void require_input_map(PyObject *data);

// A new map of the record's fields, values copied deeply, in field order.
nb::dict fields_as_map(PyObject *self, RecordKind &kind);
// copy.deepcopy, skipping the values that are their own copies.
nb::object deep_copy(PyObject *v);

// ---------------------------------------------------------------------------------------
// Text helpers over Python str.

bool is_text(PyObject *v);                              // isinstance(v, str)
bool starts_with(PyObject *text, const char *prefix);    // text.startswith(prefix), str only
bool digits_only(PyObject *v);                          // str and v.isdigit()
bool blank(PyObject *text);                             // text.strip() == ""
bool path_exists(PyObject *text);                       // os.path.exists(text)
// The last "/"-separated component without its final extension (os.path.splitext).
nb::object stem_of_last_component(PyObject *path);
// Python comparisons `a <op> number`.
bool compare_int(PyObject *a, long number, int op);
nb::object text(const char *s);
// str(v), without a call for an exact str.
nb::object as_text(nb::handle v);
// The parts, each a str, joined into one new str.
nb::object join(std::initializer_list<nb::handle> parts);

// Module initialisation of each part (the enumerations exist by then).
void bind_inputs(nb::module_ &m);
void bind_outputs(nb::module_ &m);
void bind_presets(nb::module_ &m);
void bind_picker(nb::module_ &m);

}  // namespace taloma::gateway
