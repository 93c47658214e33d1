// InferencePipelineManager: a project's entry to its pipelines (check, create, load by
// id, list one page). It keeps no pipelines; every answer holds new pipeline objects.
#include "common.hpp"

namespace taloma::serving_pipeline {

namespace {

// The object holds plain references and nothing of its own state beyond them. A new nb::object
// field must also join the list in each(), or code that goes through the fields by way of each()
// will miss it.
struct Manager {
    nb::object session, rpc, project_id;

    template <class F>
    void each(F f) {
        for (nb::object *o : {&session, &rpc, &project_id}) f(*o);
    }
};

void construct(Manager *self, nb::object session, nb::object project_id) {
    // Checked before the session is touched, so a project_id of the wrong type raises whatever the
    // session looks like.
    rt::optional_text(project_id, "project_id");
    // The session must have an rpc attribute, and a lookup error goes to the caller. A missing
    // project_id attribute is allowed and leaves None.
    nb::object rpc = session.attr("rpc");
    // The session's project as it is now, an empty one included.
    if (!rt::truthy(project_id)) project_id = optional_attr(session, "project_id");
    // Constructs into the storage nanobind has set aside. It comes last, so an error in an earlier
    // step leaves no Manager behind.
    new (self) Manager{std::move(session), std::move(rpc), std::move(project_id)};
}

// Falls back on an empty string as well as on None: given "" and a fallback of "p1", the answer is
// "p1". The fallback may be empty too, so the result can still be falsy, and list_page tests for
// that.
nb::object chosen(nb::handle given, nb::handle fallback) {
    return nb::borrow(rt::truthy(given) ? given : fallback);
}

// Runs validation, construction and save in that order and stops at the first that reports an
// error. On success the first slot holds the pipeline object, not the raw backend result that save
// returns. There is no catch here, so an exception from validation or from the constructor reaches
// the caller.
nb::object create(Manager &m, nb::handle config, nb::handle project_id) {
    rt::optional_text(project_id, "project_id");
    nb::tuple verdict = validate_config(config);
    if (!rt::truthy(verdict[0])) return answer(nb::none(), verdict[1], nb::str("Invalid configuration"));
    nb::object pipeline = pipeline_type()(m.session, "config"_a = config);
    nb::object saved[3];
    // save uses the configuration's own project only when it is handed an empty one, so the
    // manager's project wins. With no argument, a manager on "p1" and a configuration naming "p2",
    // save gets "p1" and writes it into the configuration.
    rt::unpack(pipeline.attr("save")("project_id"_a = chosen(project_id, m.project_id)), saved, 3);
    if (rt::truthy(saved[1])) return answer(nb::none(), saved[1], saved[2]);
    return answer(pipeline, nb::none(), saved[2]);
}

// A value that is not text raises, while an empty id comes back as a failed answer without any
// request.
nb::object load(Manager &m, nb::handle pipeline_id) {
    rt::require_text(pipeline_id, "pipeline_id");
    if (!rt::truthy(pipeline_id)) return failed(kMissingId);
    try {
        // Given an id and no configuration, the constructor itself fetches the details, so a
        // backend error surfaces here as an exception and is turned into an answer below.
        nb::object pipeline = pipeline_type()(m.session, "pipeline_id"_a = pipeline_id);
        return answer(pipeline, nb::none(), nb::str("Pipeline loaded successfully"));
    } catch (nb::python_error &e) {
        // Exceptions that rt::is_ordinary turns down go on to the caller unchanged instead of
        // being reported as a failed load.
        if (!rt::is_ordinary(e)) throw;
        return answer(nb::none(), error_text(e), nb::str("Failed to load pipeline"));
    }
}

// One listed element; a bad one costs only itself and a printed warning.
void add_listed(const Manager &m, nb::handle element, nb::list &out) {
    try {
        // The append is the last step, so an element that fails to parse or to construct leaves
        // the list as it was.
        out.append(pipeline_type()(m.session, "config"_a = config_from_dict(element)));
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        static nb::handle builtins = rt::cached_import("builtins");
        std::string line = "Warning: Failed to parse pipeline data: " + rt::str(e.value());
        // Passing the length keeps the whole message even if it contains a null byte.
        builtins.attr("print")(nb::str(line.data(), line.size()));
    }
}

nb::object list_page(Manager &m, nb::handle page, nb::handle limit, nb::handle search, nb::handle project_id) {
    // These checks stand outside the try block: wrong argument types raise, whereas trouble with
    // the request itself becomes an answer. Only the types are checked here, not the range of page
    // or limit.
    rt::require_int(page, "page");
    rt::require_int(limit, "limit");
    rt::optional_text(search, "search");
    rt::optional_text(project_id, "project_id");
    nb::object project = chosen(project_id, m.project_id);
    if (!rt::truthy(project)) return failed(kMissingProject);
    try {
        nb::str path = path_with_id("/v1/inference/list_serving_pipelines/", nb::str(project));
        nb::dict params;
        params["page"] = page;
        params["limit"] = limit;
        // An empty search is left out of the query altogether: page 2, limit 10 and search "" send
        // just page and limit.
        if (rt::truthy(search)) params["search"] = search;
        nb::object reply = m.rpc.attr("get")("path"_a = path, "params"_a = params);
        Answer a = handle_response(reply, "Inference pipelines retrieved successfully",
                                   "Failed to retrieve inference pipelines");
        // A reported error is passed on as the three values handle_response gave, message
        // included.
        if (rt::truthy(a.error)) return a.tuple();
        // An empty result is a success with an empty list. A non-empty result that lacks "items"
        // also gives an empty list, but keeps the backend helper's message.
        if (!rt::truthy(a.result)) return answer(nb::list(), nb::none(), nb::str("No pipelines found"));
        nb::list pipelines;
        // Errors in one element are dealt with in add_listed, so ten items with one malformed give
        // nine pipelines. An error in going through "items" itself lands in the catch below and
        // fails the whole page.
        for (nb::handle element : a.result.attr("get")("items", nb::list())) add_listed(m, element, pipelines);
        return answer(pipelines, nb::none(), a.message);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        return answer(nb::none(), error_text(e), nb::str("Failed to retrieve inference pipelines"));
    }
}

}  // namespace

void bind_manager(nb::module_ &m) {
    // The arguments are marked none() so that None passes nanobind's own matching and reaches the
    // functions, whose checks then decide whether to raise, answer or fall back.
    nb::class_<Manager>(m, "InferencePipelineManager", nb::type_slots(rt::gc_slots<Manager>))
        .def("__init__", &construct, "session"_a.none(), "project_id"_a.none() = nb::none())
        .def_rw("session", &Manager::session, nb::arg("value").none())
        .def_rw("rpc", &Manager::rpc, nb::arg("value").none())
        .def_rw("project_id", &Manager::project_id, nb::arg("value").none())
        .def("create_serving_pipeline", &create, "config"_a.none(), "project_id"_a.none() = nb::none())
        .def("get_serving_pipeline_by_id", &load, "pipeline_id"_a.none())
        .def("get_serving_pipelines", &list_page, "page"_a.none() = 1, "limit"_a.none() = 10,
             "search"_a.none() = nb::none(), "project_id"_a.none() = nb::none())
        .def("_validate_pipeline_config", [](Manager &, nb::handle config) { return validate_config(config); },
             "config"_a.none());
}

}  // namespace taloma::serving_pipeline
