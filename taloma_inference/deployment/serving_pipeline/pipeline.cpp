// InferencePipeline: one backend pipeline, its configuration, its load by id and its
// creation, with camera and gateway registry objects bound to its id.
#include "common.hpp"

namespace taloma::serving_pipeline {

namespace {

constexpr const char *kGetPath = "/v1/inference/get_serving_pipeline/";
// Holds no reference of its own and stays null until bind_pipeline has finished binding the class.
nb::handle the_pipeline_type;

// A config field as the accessors give it: exactly `kind`, or None.
nb::object checked(nb::object v, rt::Kind kind, const char *accessor) {
    if (!v.is_none() && !rt::is_kind(v, kind)) rt::raise_kind_error(accessor, kind, v, true);
    return v;
}

// no_config is what a pipeline without a configuration reports: an empty string for name and
// description, None for status. With one, the value is read afresh from the configuration at each
// access.
nb::object read_text(const Pipeline &p, const char *field, nb::handle no_config) {
    if (!p.has_config()) return nb::borrow(no_config);
    return checked(p.config.attr(field), rt::Kind::text, field);
}

// With a configuration this is the configuration's own list, so changing it in place changes the
// pipeline. Without one it is a new empty list tied to nothing.
nb::object read_list(const Pipeline &p, const char *field) {
    if (!p.has_config()) return nb::list();
    return checked(p.config.attr(field), rt::Kind::list, field);
}

// The type check comes first, so a wrong type raises even when there is no configuration. A value
// of the right type is then stored only if there is one to store it in.
void write(Pipeline &p, const char *field, nb::handle value, rt::Kind kind) {
    rt::require(value, kind, "value");
    if (p.has_config()) p.config.attr(field) = value;
}

// Keeps the order of the applications and any duplicates, and skips those without an id: "d1",
// None, "d1" gives ["d1", "d1"].
nb::list deployment_ids(const Pipeline &p) {
    nb::list ids;
    for (nb::handle app : read_list(p, "applications")) {
        nb::object id = app.attr("deployment_id");
        if (rt::truthy(id)) ids.append(id);
    }
    return ids;
}

void construct(Pipeline *self, nb::object session, nb::object config, nb::object pipeline_id) {
    rt::optional_text(pipeline_id, "pipeline_id");
    // Built aside and moved in, so that a failed load leaves no half-made instance.
    Pipeline p;
    p.session = session;
    p.rpc = session.attr("rpc");
    p.config = config;
    p.pipeline_id = pipeline_id;
    p.camera_registry = p.gateway_registry = nb::none();
    // The backend is asked only when an id comes without a configuration. When both are given, the
    // configuration is taken as it stands and no request is made.
    if (rt::truthy(pipeline_id) && !rt::truthy(config)) p.load_from_id(pipeline_id);
    // Needed for the paths that load nothing, where this is the only call that replaces the None
    // placeholders.
    p.rebuild_registries();
    new (self) Pipeline(std::move(p));
}

}  // namespace

// Callers construct through this Python class, so instances go through the bound __init__ and the
// loading it does.
nb::handle pipeline_type() { return the_pipeline_type; }

// A configuration takes precedence even when its id is None. pipeline_id counts only while there
// is no configuration, so a pipeline given id "p7" and a configuration without an id reports None.
nb::object Pipeline::id() const {
    return checked(has_config() ? config.attr("id") : pipeline_id, rt::Kind::text, "id");
}

// The registries receive the id when they are made, so they must be made again after the id
// changes, as loading, saving and the config setter do. These are new objects: a reference someone
// kept to an earlier registry is not updated.
void Pipeline::rebuild_registries() {
    nb::object service_id = id();
    camera_registry = imported("CameraManager")(session, "service_id"_a = service_id);
    gateway_registry = imported("StreamingGatewayManager")(session, "service_id"_a = service_id);
}

Answer Pipeline::request(const char *method, const char *prefix, nb::handle id, nb::handle params,
                         const char *success, const char *failure) {
    nb::str path = path_with_id(prefix, id);
    // A null handle leaves the params keyword out of the call, which differs from passing None:
    // None is a valid handle and would be sent as params=None.
    nb::object reply = params.is_valid() ? rpc.attr(method)("path"_a = path, "params"_a = params)
                                         : rpc.attr(method)("path"_a = path);
    return handle_response(reply, success, failure);
}

void Pipeline::load_from_id(nb::handle requested) {
    // Outside the try block, so a wrong type raises its own error without the "Failed to load"
    // wrapping.
    rt::require_text(requested, "pipeline_id");
    try {
        Answer a = request("get", kGetPath, requested, nb::handle(), "Pipeline details retrieved successfully",
                           "Failed to retrieve pipeline details");
        // Thrown inside the try block, so the catch below wraps it once more. For id "p1" and
        // error "not found" the final text is "Failed to load inference pipeline p1: Failed to
        // load pipeline: not found".
        if (rt::truthy(a.error)) rt::raise_text(PyExc_Exception, "Failed to load pipeline: " + rt::str(a.error));
        // An empty result without an error leaves the configuration, id and registries as they
        // were.
        if (!rt::truthy(a.result)) return;
        // Parsing comes first, so a result that cannot be parsed changes nothing. The registries
        // come last because they take their id from the new configuration.
        config = config_from_dict(a.result);
        pipeline_id = nb::borrow(requested);
        rebuild_registries();
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        // Callers see one exception type for ordinary failures, with the first exception kept as
        // its cause.
        rt::raise_with_cause(PyExc_Exception,
                             "Failed to load inference pipeline " + rt::str(requested) + ": " + rt::str(e.value()),
                             e.value());
    }
}

// Posts the configuration and answers with (result, error, message). The missing configuration,
// failed validation and missing project are answered before anything is sent, and ordinary
// exceptions from conversion or the request become answers too.
nb::object Pipeline::save(nb::handle project_id) {
    rt::optional_text(project_id, "project_id");
    if (!has_config()) return answer(nb::none(), "No pipeline configuration to save", "Missing configuration");
    nb::tuple verdict = validate_config(config);
    if (!rt::truthy(verdict[0])) return answer(nb::none(), verdict[1], nb::str("Invalid configuration"));

    nb::object project = nb::borrow(project_id);
    // The first non-empty project wins: the argument, then the configuration's, then the
    // session's.
    if (!rt::truthy(project)) project = config.attr("project_id");
    if (!rt::truthy(project)) project = optional_attr(session, "project_id");
    if (!rt::truthy(project)) return failed(kMissingProject);
    // Must precede to_dict, which takes "_idProject" from this field. The assignment stays in
    // place even if the request then fails.
    config.attr("project_id") = project;

    try {
        nb::object body = config.attr("to_dict")();
        nb::dict headers;
        headers["Content-Type"] = "application/json";
        nb::object reply = rpc.attr("post")("path"_a = "/v1/inference/serving_pipeline", "headers"_a = headers,
                                            "payload"_a = body);
        Answer a = handle_response(reply, "Inference pipeline created successfully",
                                   "Failed to create inference pipeline");
        if (rt::truthy(a.error)) return answer(nb::none(), a.error, a.message);
        if (rt::truthy(a.result)) {
            // A result without "_id" still counts as a success, but the pipeline keeps the id it
            // had.
            nb::object new_id = a.result.attr("get")("_id");
            if (rt::truthy(new_id)) {
                // Both copies of the id are set before the registries are rebuilt, since id()
                // reads the configuration's and the registries are bound to what it returns.
                config.attr("id") = new_id;
                pipeline_id = new_id;
                rebuild_registries();
            }
        }
        // The caller gets the raw backend result here. Manager's create replaces it with the
        // pipeline object.
        return answer(a.result, nb::none(), a.message);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        return answer(nb::none(), error_text(e), nb::str("Failed to save inference pipeline"));
    }
}

void bind_pipeline(nb::module_ &m) {
    nb::class_<Pipeline> cls(m, "InferencePipeline", nb::type_slots(rt::gc_slots<Pipeline>));
    cls.def("__init__", &construct, "session"_a.none(), "config"_a.none() = nb::none(),
            "pipeline_id"_a.none() = nb::none())
        .def_rw("session", &Pipeline::session, nb::arg("value").none())
        .def_rw("rpc", &Pipeline::rpc, nb::arg("value").none())
        .def_rw("_config", &Pipeline::config, nb::arg("value").none())
        .def_rw("_pipeline_id", &Pipeline::pipeline_id, nb::arg("value").none())
        .def_rw("camera_registry", &Pipeline::camera_registry, nb::arg("value").none())
        .def_rw("gateway_registry", &Pipeline::gateway_registry, nb::arg("value").none())
        .def("_load_from_id", [](Pipeline &p, nb::handle id) { p.load_from_id(id); }, "pipeline_id"_a.none())
        .def("save", [](Pipeline &p, nb::handle project_id) { return p.save(project_id); },
             "project_id"_a.none() = nb::none())
        .def("_validate_pipeline_config", [](Pipeline &p) { return validate_config(p.config); })
        .def_prop_ro("id", [](const Pipeline &p) { return p.id(); })
        .def_prop_rw(
            "name", [](const Pipeline &p) { return read_text(p, "name", nb::str("")); },
            [](Pipeline &p, nb::handle v) { write(p, "name", v, rt::Kind::text); }, nb::arg("value").none())
        .def_prop_rw(
            "description", [](const Pipeline &p) { return read_text(p, "description", nb::str("")); },
            [](Pipeline &p, nb::handle v) { write(p, "description", v, rt::Kind::text); }, nb::arg("value").none())
        .def_prop_rw(
            "applications", [](const Pipeline &p) { return read_list(p, "applications"); },
            [](Pipeline &p, nb::handle v) { write(p, "applications", v, rt::Kind::list); }, nb::arg("value").none())
        .def_prop_ro("deployment_ids", &deployment_ids)
        .def_prop_rw(
            "aggregators", [](const Pipeline &p) { return read_list(p, "aggregators"); },
            [](Pipeline &p, nb::handle v) { write(p, "aggregators", v, rt::Kind::list); }, nb::arg("value").none())
        .def_prop_ro("status", [](const Pipeline &p) { return read_text(p, "status", nb::none()); })
        .def_prop_rw(
            "config", [](const Pipeline &p) { return p.config; },
            [](Pipeline &p, nb::object v) {
                // The new configuration must be in place first, because rebuild_registries reads
                // the id from it. Setting None brings id back to pipeline_id. If the rebuild
                // raises, the new configuration remains set.
                p.config = std::move(v);
                p.rebuild_registries();
            },
            nb::arg("value").none());
    bind_lifecycle(cls);
    bind_registry_operations(cls);
    // Read by pipeline_type(), which Manager calls to create, load and list pipelines.
    the_pipeline_type = cls;
}

}  // namespace taloma::serving_pipeline
