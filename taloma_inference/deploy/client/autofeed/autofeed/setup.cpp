// Set-up: each gateway's backend record and cameras as input records, then one client
// streaming engine per gateway that has both.
#include "autofeed.hpp"

namespace taloma::autofeed {

namespace {

using namespace nb::literals;

nb::handle key(const char *k) { return rt::literal_str(k); }

// None, an empty text, an empty list and 0 all count as absent.
bool present(nb::handle v) { return !v.is_none() && rt::truthy(v); }

// The loops call Python code that may change the id list; walking a copy keeps such a change from
// skipping or repeating a gateway.
nb::list snapshot(nb::handle list) { return nb::steal<nb::list>(PySequence_List(list.ptr())); }

bool has(nb::handle map, nb::handle k) {
    int r = PyDict_Contains(map.ptr(), k.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The fields both set-up steps read.
struct Object {
    // A borrowed handle: an Object must not outlive the call that was given self.
    nb::handle self;
    // Read once and held, so the whole set-up works on the same statistics, lock and session even
    // if the attributes are replaced meanwhile.
    nb::object stats, stats_lock, session;
    explicit Object(nb::handle s)
        : self(s), stats(s.attr("stats")), stats_lock(s.attr("_stats_lock")), session(s.attr("session")) {}

    void fail(nb::handle gateway_id, const std::string &message, nb::handle failure) const {
        report_failure(stats, stats_lock, gateway_id, message, failure);
    }
    // Unlike fail(), leaves out the error log and record_error: a gateway without cameras is noted
    // as failed but not counted as an error.
    void set_failed(nb::handle gateway_id, nb::handle detail) const {
        Held held(stats_lock);
        stats[key("failed_streams")][gateway_id] = detail;
    }
};

// A record without the attribute gives an empty list; any other error from reading it is passed
// on.
nb::object group_ids_of(nb::handle record) {
    PyObject *v = PyObject_GetAttr(record.ptr(), key("camera_group_ids").ptr());
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::list();
}

void log_loaded(nb::handle gateway_id, nb::handle deployment_id, nb::handle record) {
    try {
        // Building the line runs Python code on the record: a camera_group_ids of None, for one,
        // makes len() raise a TypeError. Such an error costs just this line, while one that is not
        // ordinary goes on.
        rt::root_logger().lazy(rt::DEBUG, [&] {
            nb::object groups = group_ids_of(record);
            return "Gateway " + text(gateway_id) + " config loaded | service_id=" + text(deployment_id) +
                   " | camera_groups_count=" + std::to_string(nb::len(groups)) + " | camera_groups=" + text(groups);
        });
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;  // the line never fails a gateway
    }
}

// One gateway's input set-up; true when it got its input records.
bool setup_inputs(const Object &o, nb::handle gid) {
    const rt::Logger &log = rt::root_logger();
    nb::object reply[3];
    rt::unpack(bound("StreamingGatewayManager")(o.session).attr("get_feed_gateway_by_id")(gid), reply, 3);
    nb::object record = reply[0];
    // The error is looked at first, since the record is of use only without one.
    if (present(reply[1])) {
        o.fail(gid, "Failed to get gateway config for " + text(gid) + ": " + text(reply[1]), reply[1]);
        return false;
    }
    nb::object check[2];
    rt::unpack(utils_call("validate_streaming_gateway_config", record), check, 2);
    if (!rt::truthy(check[0])) {
        o.fail(gid, "Invalid gateway config for " + text(gid) + ": " + text(check[1]), check[1]);
        return false;
    }
    // Stored once validated but before the cameras are fetched, so a gateway whose cameras fail
    // still has its record here. setup_engine() therefore checks for record and inputs separately.
    o.self.attr("gateway_configs")[gid] = record;
    nb::object deployment_id = record.attr("id_service");
    log_loaded(gid, deployment_id, record);
    nb::object cameras = bound("CameraManager")(o.session, "service_id"_a = deployment_id);
    nb::object got[3];
    rt::unpack(o.self.attr("utils").attr("get_gateway_cameras_as_inputs")(
                   "camera_registry"_a = cameras, "streaming_gateway_config_instance"_a = record,
                   "model_input_type"_a = o.self.attr("model_input_type")),
               got, 3);
    // The reply is inputs, error, message. An error ends this gateway's set-up; empty inputs
    // without an error are handled further down as a warning.
    if (present(got[1])) {
        std::string message = "Failed to get camera inputs for gateway " + text(gid) + ": " + text(got[1]);
        log.error(message);
        if (present(got[2]))
            log.lazy(rt::DEBUG, [&] { return "Gateway " + text(gid) + " camera input fetch message: " + text(got[2]); });
        // Both entries change under one hold of the lock, so statistics() cannot copy one without
        // the other. The log lines come before it to keep logging outside the lock.
        Held held(o.stats_lock);
        utils_call("record_error", o.stats, py_text(message));
        o.stats[key("failed_streams")][gid] = got[1];
        return false;
    }
    if (!present(got[0])) {
        // The fetch's own message is the better detail, as it can name the groups that were
        // checked; the general text stands in when it is empty.
        nb::object detail =
            present(got[2]) ? got[2] : nb::object(py_text("No camera configurations found for gateway " + text(gid)));
        log.lazy(rt::WARNING, [&] {
            return "No camera configurations found for gateway " + text(gid) + " | service_id=" +
                   text(deployment_id) + " | camera_groups=" + text(group_ids_of(record)) + " | details=" +
                   text(detail);
        });
        o.set_failed(gid, detail);
        return false;
    }
    o.self.attr("gateway_input_configs")[gid] = got[0];
    {
        // Reading, adding and writing back need one hold of the lock, or a concurrent update could
        // be lost. The count adds up over set-ups: a gateway with 4 cameras set up twice adds 8.
        Held held(o.stats_lock);
        nb::object loaded = o.stats[key("camera_configs_loaded")];
        o.stats[key("camera_configs_loaded")] = loaded + nb::int_(nb::len(got[0]));
    }
    log.lazy(rt::INFO, [&] {
        return "Setup input configs for gateway " + text(gid) + " with " + std::to_string(nb::len(got[0])) +
               " cameras (deployment: " + text(deployment_id) + ")";
    });
    return true;
}

nb::object setup_input_configs(nb::handle self) {
    Object o(self);
    const rt::Logger &log = rt::root_logger();
    size_t succeeded = 0;
    for (nb::handle gid : snapshot(self.attr("streaming_gateway_ids"))) {
        // Each gateway has its own guard, so an ordinary error is recorded against that id and the
        // loop goes on to the next.
        guarded([&] { succeeded += setup_inputs(o, gid) ? 1 : 0; },
                [&](nb::object error) {
                    o.fail(gid, "Failed to setup input configs for gateway " + text(gid) + ": " + text(error),
                           py_text(text(error)));
                });
    }
    // None tells setup_engines() to give up. One success is enough to continue: with 1 of 3
    // gateways ready, the other two are left as failed.
    if (succeeded == 0) {
        log.error("Failed to setup input configs for any streaming gateways");
        return nb::none();
    }
    log.lazy(rt::INFO, [&] {
        return "Successfully setup input configs for " + std::to_string(succeeded) + "/" +
               std::to_string(nb::len(nb::object(self.attr("streaming_gateway_ids")))) + " streaming gateways";
    });
    // The live map, not a copy, so it can also hold gateways from an earlier set-up.
    return self.attr("gateway_input_configs");
}

// One gateway's engine; `built` counts it as soon as it is stored.
void setup_engine(const Object &o, nb::handle gid, size_t &built) {
    nb::object configs = o.self.attr("gateway_configs"), inputs_by_id = o.self.attr("gateway_input_configs");
    // A gateway that failed in the first step ends here or at the next check: it is reported and
    // skipped, and the others still get their engines.
    if (!has(configs, gid)) {
        std::string message = "No gateway config found for " + text(gid);
        o.fail(gid, message, py_text(message));
        return;
    }
    // stop() empties gateway_configs and streaming_gateways but leaves gateway_input_configs, so
    // the inputs found here can come from an earlier set-up.
    if (!has(inputs_by_id, gid)) {
        std::string message = "No input configs found for " + text(gid);
        o.fail(gid, message, py_text(message));
        return;
    }
    nb::object record = configs[gid], inputs = inputs_by_id[gid];
    nb::object service_id = record.attr("id_service");
    nb::object engine = bound("StreamingGateway")(
        "session"_a = o.session, "service_id"_a = service_id,
        "output_config"_a = o.self.attr("output_configs").attr("get")(gid), "inputs_config"_a = inputs,
        "result_callback"_a = o.self.attr("result_callback"),
        "strip_input_from_result"_a = o.self.attr("strip_input_from_result"));
    // start() launches what this map holds, so from here on the engine takes part even if a later
    // step throws. Counting it at once keeps `built` in line with the map.
    o.self.attr("streaming_gateways")[gid] = engine;
    ++built;
    // Counted before the lock is taken, so the inputs' own code does not run under it.
    size_t cameras = nb::len(inputs);
    {
        Held held(o.stats_lock);
        utils_call("update_stream_status", o.stats, gid, "configured", cameras);
    }
    rt::root_logger().lazy(rt::INFO, [&] {
        return "Setup streaming gateway for " + text(gid) + " with " + std::to_string(cameras) +
               " cameras (deployment: " + text(service_id) + ")";
    });
}

nb::object setup_engines(nb::handle self, nb::handle given) {
    rt::optional_map(given, "gateway_input_configs");
    const rt::Logger &log = rt::root_logger();
    if (given.is_none() || !rt::truthy(given)) {
        // Called as an attribute of self, so an override in a Python subclass is used.
        nb::object inputs = self.attr("setup_streaming_gateways_input_configs")();
        if (inputs.is_none() || !rt::truthy(inputs)) {
            log.error("Failed to setup streaming gateways input configs");
            return nb::bool_(false);
        }
    }
    Object o(self);
    size_t built = 0;
    // The ids are read again after the input set-up, which may have run Python code that changed
    // them.
    for (nb::handle gid : snapshot(self.attr("streaming_gateway_ids"))) {
        guarded([&] { setup_engine(o, gid, built); },
                [&](nb::object error) {
                    o.fail(gid, "Failed to setup streaming gateway for " + text(gid) + ": " + text(error),
                           py_text(text(error)));
                });
    }
    // Nothing more is needed to signal this to start(): an empty map is falsy, and start() treats
    // that as a failed set-up.
    if (built == 0) log.error("Failed to setup any streaming gateways");
    log.lazy(rt::INFO, [&] {
        return "Successfully setup " + std::to_string(built) + "/" +
               std::to_string(nb::len(nb::object(self.attr("streaming_gateway_ids")))) + " streaming gateways";
    });
    return self.attr("streaming_gateways");
}

}  // namespace

void bind_setup(nb::class_<AutoStreaming> &cls) {
    cls.def("setup_streaming_gateways_input_configs", &setup_input_configs)
        .def("setup_streaming_gateways", &setup_engines, "gateway_input_configs"_a.none() = nb::none());
}

}  // namespace taloma::autofeed
