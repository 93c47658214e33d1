// Cameras to input records: one InputConfig per usable camera, each camera on its own,
// and the two roads that fetch the cameras first (a gateway's groups, or a service's).
#include "support.hpp"

#include <array>

namespace taloma::autofeed_support {

namespace {

using namespace nb::literals;

// The pointer is borrowed from the literal's handle: callers must not release it, and must add a
// reference before handing it to anything that steals one.
PyObject *name(const char *s) { return rt::literal_str(s).ptr(); }

// For fields a camera, group or settings object must have: a missing one throws, and inside
// convert_one() that costs the camera. Optional fields go through attr_or_none() instead.
nb::object get(nb::handle obj, const char *member) {
    PyObject *v = PyObject_GetAttr(obj.ptr(), name(member));
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

std::string text(nb::handle v) { return rt::str(v); }

// value if value > 0, else fallback.
nb::object positive_or(nb::handle value, nb::handle fallback) {
    // With a fallback of 10, a value of 25 stays 25, while 0 and -1 give 10. None does not fall
    // back: comparing it with 0 raises a TypeError, which ends the conversion of that camera.
    static PyObject *zero = PyLong_FromLong(0);
    int above = PyObject_RichCompareBool(value.ptr(), zero, Py_GT);
    if (above < 0) throw nb::python_error();
    return nb::borrow(above ? value : fallback);
}

bool present(nb::handle v) { return !v.is_none() && rt::truthy(v); }

// The twelve keywords of every converted camera, in the order they are given.
constexpr std::array<const char *, 12> kInputKeywords = {
    "type",   "source", "fps", "stream_key", "stream_group_key", "quality", "width", "height", "model_input_type",
    "video_duration", "video_format", "simulate_video_file_stream"};

nb::handle input_keywords() {
    // Built on the first call and kept, so converting a camera does not allocate the keyword tuple
    // again.
    static PyObject *names = [] {
        PyObject *t = PyTuple_New(kInputKeywords.size());
        for (size_t i = 0; i < kInputKeywords.size(); ++i) {
            PyObject *s = name(kInputKeywords[i]);
            // PyTuple_SET_ITEM steals a reference and name() only lends one; without this the
            // tuple would release a reference it never had.
            Py_INCREF(s);
            PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), s);
        }
        return t;
    }();
    return names;
}

// What one call reads once; the instance defaults are read again for every camera.
struct Call {
    // Borrowed handles, valid while convert() runs, so a Call must not be kept beyond it. The two
    // objects below own their references.
    nb::handle self, groups, deployment_id, model_input_type;
    nb::object input_config, auto_type;
    const rt::Logger &log = rt::root_logger();
};

void log_preparing(const Call &c, nb::handle camera, nb::handle settings, nb::handle url) {
    // Tested first, so that with debug off none of the attributes below are read for each camera.
    if (!c.log.enabled(rt::DEBUG)) return;
    // The values go to the Python logger as %s arguments, and missing fields show as None. The URL
    // is given just as present or not, which keeps its text out of this line.
    c.log.py().attr("debug")(
        "Preparing input for camera name=%s id=%s group_id=%s | stream_url_present=%s | "
        "effective_settings={fps:%s, quality:%s, width:%s, height:%s}",
        attr_or_none(camera, name("camera_name")), attr_or_none(camera, name("id")),
        attr_or_none(camera, name("camera_group_id")), nb::bool_(present(url)), attr_or_none(settings, name("fps")),
        attr_or_none(settings, name("video_quality")), attr_or_none(settings, name("width")),
        attr_or_none(settings, name("height")));
}

// Steps for one camera; errors leave to the caller's per-camera guard.
void convert_one(const Call &c, nb::handle camera, nb::handle out) {
    nb::object group_id = get(camera, "camera_group_id");
    // Null stands for both a missing group and a failed lookup, such as an unhashable id; only the
    // latter leaves an error pending and is thrown.
    PyObject *group = PyDict_GetItemWithError(c.groups.ptr(), group_id.ptr());
    if (!group && PyErr_Occurred()) throw nb::python_error();
    // Without its group a camera has no default settings to start from, so it is skipped with a
    // warning and the list simply ends up shorter.
    if (!group || group == Py_None) {
        c.log.lazy(rt::WARNING, [&] {
            return "Camera group " + text(group_id) + " not found for camera " + text(get(camera, "camera_name"));
        });
        return;
    }
    nb::object settings = camera.attr("get_effective_stream_settings")(get(group, "default_stream_settings"));
    // Read as optional, so that a missing attribute, None and an empty text all lead to the same
    // warning and skip below, not to an error.
    nb::object url = attr_or_none(camera, name("stream_url"));
    log_preparing(c, camera, settings, url);
    if (!present(url)) {
        c.log.lazy(rt::WARNING, [&] {
            return "Camera " + text(attr_or_none(camera, name("camera_name"))) + " has no stream_url; skipping";
        });
        return;
    }
    nb::object none = nb::none();
    // Frame rate and quality fall back to the instance's defaults, but width and height to None: a
    // camera with width 0 is passed on with no width at all.
    nb::object fps = positive_or(get(settings, "fps"), get(c.self, "default_fps"));
    nb::object quality = positive_or(get(settings, "video_quality"), get(c.self, "default_quality"));
    nb::object width = positive_or(get(settings, "width"), none);
    nb::object height = positive_or(get(settings, "height"), none);
    nb::object camera_name = get(camera, "camera_name");
    // Name and group id are turned into text, so both keys are strings whatever types the registry
    // uses.
    nb::str stream_key = nb::str(camera_name);
    nb::str group_key = nb::str(group_id);
    nb::object duration = get(c.self, "default_video_chunk_duration");
    nb::object format = get(c.self, "default_video_format");
    nb::object simulate = get(c.self, "simulate_video_file_stream");
    // Values stand in the order of kInputKeywords, shifted by one: args[1] is "type" and args[12]
    // is "simulate_video_file_stream". The two lists must change together, since swapping width
    // and height here would raise no error. The locals above own the values and keep them alive
    // through the call.
    PyObject *args[] = {nullptr,         c.auto_type.ptr(), url.ptr(),    fps.ptr(),
                        stream_key.ptr(), group_key.ptr(),  quality.ptr(), width.ptr(),
                        height.ptr(),    c.model_input_type.ptr(), duration.ptr(), format.ptr(), simulate.ptr()};
    // PY_VECTORCALL_ARGUMENTS_OFFSET allows the callee to overwrite the slot before its arguments
    // for a while, which is why args starts with a spare null and args + 1 is passed. The
    // positional count is 0, as the values are all matched by keyword.
    PyObject *made = PyObject_Vectorcall(c.input_config.ptr(), args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         input_keywords().ptr());
    if (!made) throw nb::python_error();
    nb::object input = nb::steal(made);
    // Appending takes a reference of its own, so the one held by `input` is still released
    // normally. A camera whose record could not be made never gets this far.
    if (PyList_Append(out.ptr(), input.ptr()) < 0) throw nb::python_error();
    // without_userinfo is applied because a stream URL can carry a user name and password ahead of
    // its host.
    c.log.lazy(rt::INFO, [&] {
        return "Added camera input for " + text(c.deployment_id) + ": " + text(camera_name) + " (" +
               rt::without_userinfo(text(url)) + ") from group " + text(get(group, "name"));
    });
}

nb::list convert(nb::handle self, nb::handle cameras, nb::handle groups, nb::handle deployment_id,
                 nb::handle model_input_type) {
    rt::require_list(cameras, "camera_configs");
    rt::require_map(groups, "camera_groups");
    rt::require_text(deployment_id, "deployment_id");
    // Both names are looked up once here, so the cameras of one call are converted with the same
    // class and the same AUTO value.
    Call c{self, groups, deployment_id, model_input_type, bound("InputConfig"), bound("InputType").attr("AUTO")};
    nb::list out;
    // A copy, so a host changing its list meanwhile cannot move the walk.
    nb::object snapshot = nb::steal(PySequence_List(cameras.ptr()));
    if (!snapshot.is_valid()) throw nb::python_error();
    for (nb::handle camera : nb::borrow<nb::list>(snapshot)) {
        // The guard is inside the loop, so an ordinary error costs one camera: of five with one
        // broken, four are returned. An interrupt is not ordinary and ends the whole call.
        try {
            convert_one(c, camera, out);
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e)) throw;
            nb::object error = nb::borrow(e.value());
            c.log.lazy(rt::ERROR, [&] {
                return "Failed to create input config for camera " + text(get(camera, "camera_name")) + " in " +
                       text(deployment_id) + ": " + text(error);
            });
        }
    }
    return out;
}

// Read at call time, so the module body can finish binding ModelInputType before it is needed.
nb::object frames() { return bound("ModelInputType").attr("FRAMES"); }

PyObject *convert_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const rt::FastParams params("convert_camera_configs_to_inputs",
                                       {"camera_configs", "camera_groups", "deployment_id", "model_input_type"}, 3);
    return rt::fast_call([&]() -> nb::object {
        PyObject *a[4];
        params.bind(args, nargs, kwnames, a);
        // A null slot means the argument was not given. An explicit None is not null and is passed
        // on as it is.
        nb::object type = a[3] ? nb::borrow(a[3]) : frames();
        return convert(self, a[0], a[1], a[2], type);
    });
}

// Groups by id, a later group with an equal id replacing an earlier one.
nb::dict groups_by_id(nb::handle groups) {
    // No groups gives an empty map, with which convert_one() skips each camera as having no known
    // group.
    nb::dict map;
    if (groups.is_none()) return map;
    for (nb::handle g : groups) map[get(g, "id")] = g;
    return map;
}

struct Reply {
    nb::object result, error, message;
};

// Registry replies come as result, error, message, the same order triple() builds.
Reply ask(nb::object reply) {
    nb::object out[3];
    rt::unpack(reply, out, 3);
    return Reply{out[0], out[1], out[2]};
}

// A result of None counts as zero, so the debug line does not fail on a reply without data.
Py_ssize_t count(nb::handle items) { return items.is_none() ? 0 : static_cast<Py_ssize_t>(nb::len(items)); }

nb::object gateway_cameras(nb::handle self, nb::handle registry, nb::handle gateway, nb::handle model_input_type) {
    const rt::Logger &log = rt::root_logger();
    nb::object group_ids = nb::list();
    nb::object listed = attr_or_none(gateway, name("camera_group_ids"));
    // Copied, so the loop below is not moved by a change to the gateway's own list. A missing or
    // empty list leaves no groups to ask, and the call ends at the "No cameras found" reply.
    if (present(listed)) group_ids = nb::steal(PySequence_List(listed.ptr()));
    if (!group_ids.is_valid()) throw nb::python_error();
    // Lambdas, so the ids are read and turned into text only where a line or message is really
    // built.
    auto gateway_id = [&] { return text(attr_or_none(gateway, name("id"))); };
    auto service_id = [&] { return text(attr_or_none(gateway, name("id_service"))); };
    log.lazy(rt::DEBUG, [&] {
        return "Fetching cameras for gateway=" + gateway_id() + " service_id=" + service_id() +
               " groups_count=" + std::to_string(nb::len(group_ids)) + " groups=" + text(group_ids);
    });
    nb::list cameras;
    for (nb::handle gid : nb::borrow<nb::list>(group_ids)) {
        // Requests at most 100 cameras for each group. A group that fails is logged and passed
        // over, so cameras from the other groups are still used.
        Reply r = ask(registry.attr("get_cameras")("group_id"_a = gid, "limit"_a = 100));
        if (rt::truthy(r.error)) {
            log.lazy(rt::WARNING, [&] {
                return "Failed to get cameras for group " + text(gid) + ": " + text(r.error) + " | message=" +
                       text(r.message);
            });
            continue;
        }
        log.lazy(rt::DEBUG, [&] { return "Group " + text(gid) + ": fetched_cameras=" + std::to_string(count(r.result)); });
        if (present(r.result))
            for (nb::handle cam : r.result) cameras.append(cam);
    }
    // Also reached when the request for each group failed. The error slot stays None, so
    // setup_inputs() takes this as a gateway without cameras and stores the message as the detail.
    if (nb::len(cameras) == 0) {
        std::string message = "No cameras found for gateway " + gateway_id() + ". Checked groups=" + text(group_ids) +
                              ". Ensure cameras are assigned and visible to the deployment.";
        return triple(nb::list(), nb::none(), nb::str(message.data(), message.size()));
    }
    // The groups are requested without a gateway filter and matched by id later. Unlike a single
    // failed group above, a failure here ends the call, because no camera can be converted without
    // its group.
    Reply g = ask(registry.attr("get_camera_groups")("limit"_a = 100));
    if (rt::truthy(g.error)) {
        log.lazy(rt::ERROR, [&] {
            return "Failed to get camera groups for service_id=" + service_id() + ": " + text(g.error) +
                   " | message=" + text(g.message);
        });
        return triple(nb::none(), g.error, g.message);
    }
    nb::dict groups = groups_by_id(g.result);
    log.lazy(rt::DEBUG, [&] {
        return "Camera groups available: " + std::to_string(nb::len(groups)) + " | ids=" + text(nb::list(groups.keys()));
    });
    try {
        // id_service must exist here, although the log lines tolerate its absence; without it the
        // AttributeError is turned into the "Conversion failed" reply below.
        nb::list inputs = convert(self, cameras, groups, get(gateway, "id_service"), model_input_type);
        // Counts converted records, not fetched cameras: five cameras with one lacking a
        // stream_url give 4.
        std::string message = "Successfully converted " + std::to_string(nb::len(inputs)) +
                              " camera configs to input configs for gateway " + gateway_id();
        return triple(inputs, nb::none(), nb::str(message.data(), message.size()));
    } catch (nb::python_error &e) {
        // Errors of single cameras were already dealt with inside convert(), so what arrives here
        // concerns the call as a whole, such as an argument of the wrong kind.
        if (!rt::is_ordinary(e)) throw;
        std::string error =
            "Failed to convert camera configs to input configs for gateway " + gateway_id() + ": " + text(e.value());
        log.error(error);
        return triple(nb::none(), nb::str(error.data(), error.size()), nb::str("Conversion failed"));
    }
}

PyObject *gateway_cameras_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const rt::FastParams params(
        "get_gateway_cameras_as_inputs",
        {"camera_registry", "streaming_gateway_config_instance", "model_input_type", "feed_gateway_config_instance"}, 1,
        3);
    return rt::fast_call([&]() -> nb::object {
        PyObject *a[4];
        params.bind(args, nargs, kwnames, a);
        // Two keywords name the same argument. Giving both is refused like a repeated argument,
        // and giving neither like a missing one, with the wording Python uses for its own
        // functions.
        if (a[1] && a[3])
            rt::raise_text(PyExc_TypeError, "get_gateway_cameras_as_inputs() got multiple values for argument "
                                            "'streaming_gateway_config_instance'");
        PyObject *gateway = a[1] ? a[1] : a[3];
        if (!gateway)
            rt::raise_text(PyExc_TypeError, "get_gateway_cameras_as_inputs() missing 1 required positional argument: "
                                            "'streaming_gateway_config_instance'");
        nb::object type = a[2] ? nb::borrow(a[2]) : frames();
        return gateway_cameras(self, a[0], gateway, type);
    });
}

// The road for a whole service: the registry is asked without a group id, so the cameras are not
// narrowed to one gateway.
nb::object service_cameras(nb::handle self, nb::handle registry, nb::handle deployment_id, nb::handle model_input_type) {
    rt::require_text(deployment_id, "deployment_id");
    Reply g = ask(registry.attr("get_camera_groups")("limit"_a = 100));
    // Either registry error ends the call and is handed back unchanged with its message, before
    // anything is converted.
    if (rt::truthy(g.error)) return triple(nb::none(), g.error, g.message);
    nb::dict groups = groups_by_id(g.result);
    Reply c = ask(registry.attr("get_cameras")("limit"_a = 100));
    if (rt::truthy(c.error)) return triple(nb::none(), c.error, c.message);
    // No cameras is an empty list without an error, so callers can tell it from a failed request,
    // which has None as its result.
    if (!present(c.result)) return triple(nb::list(), nb::none(), nb::str("No camera configurations found for deployment"));
    try {
        nb::list inputs = convert(self, c.result, groups, deployment_id, model_input_type);
        std::string message =
            "Successfully converted " + std::to_string(nb::len(inputs)) + " camera configs to input configs";
        return triple(inputs, nb::none(), nb::str(message.data(), message.size()));
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        std::string error = "Failed to convert camera configs to input configs: " + text(e.value());
        rt::root_logger().error(error);
        return triple(nb::none(), nb::str(error.data(), error.size()), nb::str("Conversion failed"));
    }
}

// The table entry must stay alive as long as the method does, since Python keeps a pointer to it,
// hence the static storage. The flags have to match the entry's four parameters; the cast hides a
// mismatch from the compiler.
PyMethodDef convert_def = {"convert_camera_configs_to_inputs", (PyCFunction) (void (*)()) convert_entry,
                           METH_FASTCALL | METH_KEYWORDS,
                           "Turns cameras and their groups into one InputConfig per usable camera."};
PyMethodDef gateway_def = {"get_gateway_cameras_as_inputs", (PyCFunction) (void (*)()) gateway_cameras_entry,
                           METH_FASTCALL | METH_KEYWORDS,
                           "The input records of one gateway's cameras: (inputs, error, message)."};

}  // namespace

// Only AttributeError reads as None; an error raised inside a property is passed on. The pending
// error is cleared because a later C API call must not start with one set.
nb::object attr_or_none(nb::handle obj, PyObject *member) {
    PyObject *v = PyObject_GetAttr(obj.ptr(), member);
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::none();
}

nb::tuple triple(nb::handle result, nb::handle error, nb::handle message) {
    return nb::make_tuple(result, error, message);
}

// The default of get_camera_configs_as_inputs is fixed here, at binding time, whereas the other
// two methods look up FRAMES on each call that omits the type.
void bind_conversion(nb::class_<Utils> &cls, nb::handle frames_member) {
    rt::add_method(cls, &convert_def);
    cls.def("get_camera_configs_as_inputs", &service_cameras, "camera_registry"_a.none(), "deployment_id"_a.none(),
            "model_input_type"_a.none() = frames_member);
    rt::add_method(cls, &gateway_def);
}

}  // namespace taloma::autofeed_support
