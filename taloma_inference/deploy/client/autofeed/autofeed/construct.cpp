// Construction (with discovery of the gateways of services), refresh and scope use.
#include "autofeed.hpp"

namespace taloma::autofeed {

namespace {

using namespace nb::literals;

// Reads the size without a type check, so the argument must be None or already known to be a list;
// init runs optional_list on both arguments first.
bool non_empty(nb::handle list) { return !list.is_none() && PyList_GET_SIZE(list.ptr()) > 0; }

// Asks for the gateways of each service in turn and joins their ids in service order, without
// removing duplicates. A service that fails is logged and skipped, so the result can be partial or
// empty without an exception.
nb::list discover(nb::handle self) {
    const rt::Logger &log = rt::root_logger();
    nb::list found;
    nb::object session = self.attr("session");
    // Walks a copy, so a change to the attribute's list during the calls does not disturb the
    // loop.
    nb::list services = nb::steal<nb::list>(PySequence_List(self.attr("service_ids").ptr()));
    for (nb::handle service : services) {
        guarded(
            [&] {
                nb::object manager = bound("StreamingGatewayManager")(session, "service_id"_a = service);
                nb::object reply[3];
                rt::unpack(manager.attr("get_streaming_gateways")("limit"_a = 100), reply, 3);
                // The second item of the reply is the error; when it is set, the gateways in the
                // first are ignored.
                if (rt::truthy(reply[1])) {
                    log.lazy(rt::WARNING, [&] {
                        return "Failed to get gateways for service " + text(service) + ": " + text(reply[1]);
                    });
                    // Leaves only the body given to guarded; the loop goes on with the next
                    // service.
                    return;
                }
                if (reply[0].is_none() || !rt::truthy(reply[0])) {
                    log.lazy(rt::INFO, [&] { return "No gateways found for service " + text(service); });
                    return;
                }
                // Gathered apart from the total, so if reading a gateway raises halfway through,
                // none of this service's ids are added.
                nb::list ids;
                for (nb::handle gateway : reply[0]) {
                    nb::object id = gateway.attr("id");
                    // Gateways whose id is None or empty are left out.
                    if (rt::truthy(id)) ids.append(id);
                }
                for (nb::handle id : ids) found.append(id);
                log.lazy(rt::INFO, [&] {
                    return "Discovered " + std::to_string(nb::len(ids)) + " gateways for service " + text(service);
                });
            },
            [&](nb::object error) {
                log.lazy(rt::ERROR, [&] {
                    return "Error discovering gateways for service " + text(service) + ": " + text(error);
                });
            });
    }
    log.lazy(rt::INFO, [&] { return "Total discovered gateways: " + std::to_string(nb::len(found)); });
    return found;
}

// Checks all arguments before the object is constructed, then sets the attributes in an order that
// discover and the statistics depend on. The C++ struct is empty; all state lives in the Python
// object's attributes.
void init(AutoStreaming *p, nb::handle session, nb::handle service_ids, nb::handle gateway_ids,
          nb::handle model_input_type, nb::handle output_configs, nb::handle result_callback, nb::handle strip,
          nb::handle fps, nb::handle quality, nb::handle chunk, nb::handle format, nb::handle simulate,
          nb::handle feed_gateway_ids) {
    // A second name for streaming_gateway_ids. Giving both raises TypeError, as Python does for an
    // argument passed twice.
    if (!feed_gateway_ids.is_none()) {
        if (!gateway_ids.is_none())
            rt::raise_text(PyExc_TypeError,
                           "AutoStreaming() got multiple values for argument 'streaming_gateway_ids'");
        gateway_ids = feed_gateway_ids;
    }
    rt::optional_list(service_ids, "service_ids");
    rt::optional_list(gateway_ids, "streaming_gateway_ids");
    rt::optional_map(output_configs, "output_configs");
    rt::require_int(fps, "default_fps");
    rt::require_int(quality, "default_quality");
    rt::require_int(chunk, "default_video_chunk_duration");
    rt::require_text(format, "default_video_format");
    // An empty list counts as not given: [] with ["g1"] is accepted as a choice by gateway, while
    // [] with None fails the check below.
    const bool by_service = non_empty(service_ids), by_gateway = non_empty(gateway_ids);
    if (!by_service && !by_gateway)
        rt::raise_text(PyExc_ValueError, "Either service_ids or streaming_gateway_ids must be provided");
    if (by_service && by_gateway)
        rt::raise_text(PyExc_ValueError, "Cannot provide both service_ids and streaming_gateway_ids");

    new (p) AutoStreaming();
    // Finds the Python object that wraps p, so attributes can be set on it from inside its own
    // initializer.
    nb::handle self = nb::find(p);
    self.attr("session") = session;
    self.attr("service_ids") = by_service ? nb::borrow(service_ids) : nb::object(nb::list());
    // The caller's own list is kept, not a copy, so later changes to it are seen here. When
    // services are given, a new list is made for discovery to fill.
    nb::object ids = by_gateway ? nb::borrow(gateway_ids) : nb::object(nb::list());
    self.attr("streaming_gateway_ids") = ids;
    self.attr("model_input_type") = model_input_type;
    self.attr("output_configs") =
        !output_configs.is_none() && rt::truthy(output_configs) ? nb::borrow(output_configs) : nb::object(nb::dict());
    self.attr("result_callback") = result_callback;
    self.attr("strip_input_from_result") = strip;
    // discover reads session and service_ids from the object, so both must be set by now.
    // Extending in place also updates the streaming_gateway_ids attribute, which holds this same
    // list.
    if (by_service) ids.attr("extend")(discover(self));
    self.attr("utils") = bound("AutoStreamingUtils")("default_fps"_a = fps, "default_quality"_a = quality,
                                                     "default_video_chunk_duration"_a = chunk,
                                                     "default_video_format"_a = format,
                                                     "simulate_video_file_stream"_a = simulate);
    for (const char *map : {"streaming_gateways", "gateway_input_configs", "streaming_threads", "gateway_configs"})
        self.attr(map) = nb::dict();
    self.attr("is_running") = false;
    nb::handle threading = rt::cached_import("threading");
    self.attr("_stop_event") = threading.attr("Event")();
    // Reentrant, so refresh can hold it while the setup it calls takes it again. The statistics
    // lock below is a plain one and must not be taken twice by the same thread.
    self.attr("_state_lock") = threading.attr("RLock")();
    self.attr("_stats_lock") = threading.attr("Lock")();
    // Comes after discovery, so the statistics also cover the gateways found through services.
    self.attr("stats") = utils_call("create_autofeed_stats", ids);
    rt::root_logger().lazy(rt::INFO, [&] {
        return "AutoStreaming initialized for " + std::to_string(nb::len(ids)) + " streaming gateways";
    });
}

// Returns False without touching anything while streaming runs, else whatever the setup returns.
// The lock is held across both the check and the setup, so a thread that changes the running state
// under it cannot slip in between.
nb::object refresh(nb::handle self) {
    Held state(self.attr("_state_lock"));
    if (rt::truthy(self.attr("is_running"))) {
        rt::root_logger().warning("Cannot refresh camera configs while auto streaming is running");
        return nb::bool_(false);
    }
    rt::root_logger().info("Refreshing camera configurations...");
    // Called through the attribute, so an override in a Python subclass is the one that runs.
    return self.attr("setup_streaming_gateways")();
}

}  // namespace

// The default for model_input_type is read once, when the class is bound, so ModelInputType must
// be available by then and replacing it later does not change the default. Entering a with block
// starts nothing; leaving it calls stop and returns None, so an exception raised in the block goes
// on.
void bind_construction(nb::class_<AutoStreaming> &cls) {
    cls.def("__init__", &init, "session"_a.none(), "service_ids"_a.none() = nb::none(),
            "streaming_gateway_ids"_a.none() = nb::none(),
            "model_input_type"_a.none() = bound("ModelInputType").attr("FRAMES"),
            "output_configs"_a.none() = nb::none(), "result_callback"_a.none() = nb::none(),
            "strip_input_from_result"_a.none() = true, "default_fps"_a.none() = 30, "default_quality"_a.none() = 80,
            "default_video_chunk_duration"_a.none() = 10, "default_video_format"_a.none() = "mp4",
            "simulate_video_file_stream"_a.none() = false, nb::kw_only(), "feed_gateway_ids"_a.none() = nb::none())
        .def_prop_rw(
            "feed_gateway_ids", [](nb::handle self) { return self.attr("streaming_gateway_ids"); },
            [](nb::handle self, nb::handle ids) { self.attr("streaming_gateway_ids") = ids; }, nb::arg("ids").none(),
            "The same list as streaming_gateway_ids.")
        .def("_discover_gateways_from_services", [](nb::handle self) { return discover(self); })
        .def("refresh_camera_configs", &refresh)
        .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__exit__", [](nb::handle self, nb::args) { self.attr("stop")(); });
}

}  // namespace taloma::autofeed
