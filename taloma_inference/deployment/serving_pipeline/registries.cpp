// Camera and gateway operations of a pipeline: handed to the registry objects the
// pipeline holds, or to a backend gateway record built for the call.
#include "common.hpp"

namespace taloma::serving_pipeline {

namespace {

// Only the outer type is checked: a tuple of any length passes, as do tuple subclasses and None,
// and the reply is returned unchanged. A dict or list raises TypeError with the operation's name
// at the start of the message.
nb::object passed_on(nb::object reply, const char *operation) {
    if (reply.is_none() || PyTuple_Check(reply.ptr())) return reply;
    rt::raise_text(PyExc_TypeError,
                   std::string(operation) + " must return tuple or None, not " + rt::type_name(reply));
}

// The method is looked up by name at call time, so the string has to match the registry's Python
// method. Arguments go positionally, so their order here is part of the contract. There is no try
// block: an exception from the registry reaches the caller, unlike in on_gateway.
template <class... Args>
nb::object forward(nb::object registry, const char *operation, const Args &...args) {
    return passed_on(registry.attr(operation)(args...), operation);
}

// Page and limit are required, while search goes through the optional check because its bound
// default is None.
void check_page(nb::handle page, nb::handle limit, nb::handle search) {
    rt::require_int(page, "page");
    rt::require_int(limit, "limit");
    rt::optional_text(search, "search");
}

// Any failure on the way, the record's own construction included, becomes the
// operation's failure answer.
template <class Call>
nb::object on_gateway(Pipeline &p, nb::handle gateway_id, const char *failure, Call call) {
    // Callers check their arguments before coming here, so a wrong kind raises to the Python
    // caller instead of turning into a failure answer.
    try {
        nb::object record = imported("StreamingGateway")(p.session, "gateway_id"_a = gateway_id);
        return call(record);
    } catch (nb::python_error &e) {
        // Exceptions not counted as ordinary continue unchanged; the bare throw keeps the original
        // exception. Only nb::python_error is caught, so other C++ exceptions also pass through.
        if (!rt::is_ordinary(e)) throw;
        // None stands where a result would go, followed by the text of the error and the fixed
        // sentence for the operation.
        return answer(nb::none(), error_text(e), nb::str(failure));
    }
}

nb::object update_gateway(Pipeline &p, nb::handle gateway_id, nb::handle gateway_config) {
    rt::require_text(gateway_id, "gateway_id");
    // Capturing by reference, here and in the two functions below, is sound because on_gateway
    // runs the lambda before it returns.
    return on_gateway(p, gateway_id, "Failed to update streaming gateway", [&](nb::object record) {
        // The update call takes no arguments, so the new config has to be on the record first. A
        // failure of this assignment is also inside the try block of on_gateway.
        record.attr("config") = gateway_config;
        return passed_on(record.attr("update")(), "StreamingGateway.update");
    });
}

// The force value has no kind check and goes to the record by keyword exactly as the caller gave
// it.
nb::object delete_gateway(Pipeline &p, nb::handle gateway_id, nb::handle force) {
    rt::require_text(gateway_id, "gateway_id");
    return on_gateway(p, gateway_id, "Failed to delete streaming gateway", [&](nb::object record) {
        return passed_on(record.attr("delete")("force"_a = force), "StreamingGateway.delete");
    });
}

// Operation is both the method looked up on the record and the label in a wrong-reply error, so it
// has to be the exact Python method name.
nb::object change_groups(Pipeline &p, nb::handle gateway_id, nb::handle ids, const char *operation,
                         const char *failure) {
    rt::require_text(gateway_id, "gateway_id");
    rt::require_list(ids, "camera_group_ids");
    return on_gateway(p, gateway_id, failure, [&](nb::object record) {
        return passed_on(record.attr(operation)(ids), operation);
    });
}

}  // namespace

void bind_registry_operations(nb::class_<Pipeline> &cls) {
    // Without none(), nanobind would refuse a None argument during dispatch. Letting it in means
    // the checks in each body decide, with an error naming the parameter, or the registry does
    // where there is no check.
    cls.def("create_camera_group",
            [](Pipeline &p, nb::handle group) { return forward(p.camera_registry, "create_camera_group", group); },
            "group"_a.none())
        .def("get_camera_group_by_id",
             [](Pipeline &p, nb::handle group_id) {
                 rt::require_text(group_id, "group_id");
                 return forward(p.camera_registry, "get_camera_group_by_id", group_id);
             },
             "group_id"_a.none())
        .def("get_camera_groups",
             [](Pipeline &p, nb::handle page, nb::handle limit, nb::handle search) {
                 check_page(page, limit, search);
                 return forward(p.camera_registry, "get_camera_groups", page, limit, search);
             },
             "page"_a.none() = 1, "limit"_a.none() = 10, "search"_a.none() = nb::none())
        .def("create_camera",
             [](Pipeline &p, nb::handle camera_config) {
                 return forward(p.camera_registry, "create_camera", camera_config);
             },
             "camera_config"_a.none())
        .def("get_cameras",
             [](Pipeline &p, nb::handle page, nb::handle limit, nb::handle search, nb::handle group_id) {
                 check_page(page, limit, search);
                 // Group_id is an optional filter here, whereas get_camera_group_by_id and
                 // add_cameras_to_group require it.
                 rt::optional_text(group_id, "group_id");
                 return forward(p.camera_registry, "get_cameras", page, limit, search, group_id);
             },
             "page"_a.none() = 1, "limit"_a.none() = 10, "search"_a.none() = nb::none(),
             "group_id"_a.none() = nb::none())
        .def("add_cameras_to_group",
             [](Pipeline &p, nb::handle group_id, nb::handle camera_configs) {
                 rt::require_text(group_id, "group_id");
                 rt::require_list(camera_configs, "camera_configs");
                 return forward(p.camera_registry, "add_cameras_to_group", group_id, camera_configs);
             },
             "group_id"_a.none(), "camera_configs"_a.none())
        .def("create_feed_gateway",
             [](Pipeline &p, nb::handle gateway_config) {
                 // The config is handed over without a kind check, as in create_camera and
                 // create_camera_group.
                 return forward(p.gateway_registry, "create_feed_gateway", gateway_config);
             },
             "gateway_config"_a.none())
        .def("get_feed_gateway_by_id",
             [](Pipeline &p, nb::handle gateway_id) {
                 rt::require_text(gateway_id, "gateway_id");
                 return forward(p.gateway_registry, "get_feed_gateway_by_id", gateway_id);
             },
             "gateway_id"_a.none())
        .def("get_streaming_gateways",
             [](Pipeline &p, nb::handle page, nb::handle limit, nb::handle search) {
                 check_page(page, limit, search);
                 return forward(p.gateway_registry, "get_streaming_gateways", page, limit, search);
             },
             "page"_a.none() = 1, "limit"_a.none() = 10, "search"_a.none() = nb::none())
        .def("update_feed_gateway", &update_gateway, "gateway_id"_a.none(), "gateway_config"_a.none())
        .def("delete_feed_gateway", &delete_gateway, "gateway_id"_a.none(), "force"_a.none() = false)
        .def("add_camera_groups_to_feed_gateway",
             [](Pipeline &p, nb::handle gateway_id, nb::handle ids) {
                 // The Python-facing name is longer than the record's method, so the two strings
                 // must not be unified.
                 return change_groups(p, gateway_id, ids, "add_camera_groups",
                                      "Failed to add camera groups to streaming gateway");
             },
             "gateway_id"_a.none(), "camera_group_ids"_a.none())
        .def("remove_camera_groups_from_feed_gateway",
             [](Pipeline &p, nb::handle gateway_id, nb::handle ids) {
                 return change_groups(p, gateway_id, ids, "remove_camera_groups",
                                      "Failed to remove camera groups from streaming gateway");
             },
             "gateway_id"_a.none(), "camera_group_ids"_a.none());
}

}  // namespace taloma::serving_pipeline
