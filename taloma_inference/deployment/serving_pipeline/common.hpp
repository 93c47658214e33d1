// Inference pipeline management: the pipeline records, the pipeline object and the
// project-level manager. Everything runs on the caller's thread and talks to the backend
// only through the session's `rpc` and `handle_response`.
#pragma once

#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

#include "taloma/rt.hpp"

namespace taloma::serving_pipeline {

namespace nb = nanobind;
namespace rt = taloma::rt;
using namespace nb::literals;

// The (error, message) of an answer whose result is None.
struct Failure {
    const char *error;
    const char *message;
};

inline constexpr Failure kMissingId{"Pipeline ID is required", "Invalid pipeline ID"};
inline constexpr Failure kMissingProject{"Project ID is required", "Missing project ID"};

nb::tuple answer(nb::handle result, nb::handle error, nb::handle message);
nb::tuple answer(nb::handle result, std::string_view error, std::string_view message);
nb::tuple failed(const Failure &f);
nb::tuple pair(bool ok, const char *message);

// A name the module imported when it was loaded, read from the module at the call, so a
// host that replaces it there is heard.
nb::object imported(const char *name);
void import_names(nb::module_ &m);

// What `handle_response` made of a reply.
struct Answer {
    nb::object result, error, message;
    nb::tuple tuple() const { return answer(result, error, message); }
};
Answer handle_response(nb::handle reply, const char *success, const char *failure);

// `prefix` followed by `id` (text) as one percent-encoded path segment: an id can never
// reach another route or add a query.
nb::str path_with_id(const char *prefix, nb::handle id);

// getattr(obj, name, None): only a missing member reads as None.
nb::object optional_attr(nb::handle obj, const char *name);
// Empty, or text that is white space only.
bool blank(nb::handle v);
// (is_valid, message) for a pipeline configuration; shared by the pipeline and the manager.
nb::tuple validate_config(nb::handle config);

// The text of a failure, as the answers carry it.
inline nb::str error_text(const nb::python_error &e) { return nb::str(e.value()); }

// The class's own InferencePipelineConfig.from_dict.
nb::object config_from_dict(nb::handle data);

class Pipeline {
public:
    nb::object session, rpc, config, pipeline_id, camera_registry, gateway_registry;

    template <class F>
    void each(F f) {
        for (nb::object *o : {&session, &rpc, &config, &pipeline_id, &camera_registry, &gateway_registry}) f(*o);
    }

    nb::object id() const;
    bool has_config() const { return !config.is_none(); }
    void rebuild_registries();
    void load_from_id(nb::handle pipeline_id);
    nb::object save(nb::handle project_id);

    // GET/PUT `prefix` + id through rpc, answered by handle_response.
    Answer request(const char *method, const char *prefix, nb::handle id, nb::handle params,
                   const char *success, const char *failure);
};

void bind_records(nb::module_ &m);
void bind_pipeline(nb::module_ &m);
void bind_lifecycle(nb::class_<Pipeline> &cls);
void bind_registry_operations(nb::class_<Pipeline> &cls);
void bind_manager(nb::module_ &m);

// The InferencePipeline class, for the manager's constructions.
nb::handle pipeline_type();

}  // namespace taloma::serving_pipeline
