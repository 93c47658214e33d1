// Bindings of the streaming gateway configuration module: what a streaming client
// reads and where its results go, as checked records with map forms, their factories,
// the post-processing presets and the real-time event picker.
#include "common.hpp"

namespace nb = nanobind;
namespace rt = taloma::rt;
using namespace taloma::gateway;

namespace {

// Builds a Python Enum through its functional call and fills `info` for the C++ side. Members and
// values are kept in the order of the list, so for OutputType position 0 is KAFKA and position 2
// is BOTH; reordering a list moves those positions.
void make_enum(nb::module_ &m, EnumInfo &info, const char *name,
               std::initializer_list<std::pair<const char *, const char *>> members) {
    nb::list pairs;
    for (const auto &[member_name, value] : members) pairs.append(nb::make_tuple(member_name, value));
    // Enum's functional call cannot know where it belongs, so the module and qualified name are
    // passed in; pickling finds the class through them.
    nb::object cls = rt::cached_import("enum").attr("Enum")(name, pairs, nb::arg("module") = kModuleName,
                                                             nb::arg("qualname") = name);
    // The reference added here belongs to `info` and is not given back in this function, so the
    // raw pointer stays valid after `cls` goes out of scope. The members and values below are held
    // the same way.
    info.cls = cls.inc_ref().ptr();
    info.by_value = PyDict_New();
    if (!info.by_value) throw nb::python_error();
    for (const auto &[member_name, value] : members) {
        nb::object member_obj = cls.attr(member_name);
        nb::object value_obj = member_obj.attr("value");
        info.members.push_back(member_obj.inc_ref().ptr());
        info.values.push_back(value_obj.inc_ref().ptr());
        if (PyDict_SetItem(info.by_value, value_obj.ptr(), member_obj.ptr()) < 0) throw nb::python_error();
    }
    m.attr(name) = cls;
}

}  // namespace

TALOMA_MODULE(gateway_setup, m,
              "Streaming gateway configuration: input and output records with their factories, post-processing "
              "presets and the real-time event picker.") {
    // The picker posts through requests; without the post-processing library the
    // module does not load at all.
    rt::cached_import("requests");
    nb::object config = nb::module_::import_("taloma_inference.deploy.utils.insight_rules.core.config");
    // These references are kept because other code reaches the classes through `library`; the
    // output map reader, for one, calls from_dict on post_processing.
    library.post_processing = config.attr("BaseConfig").inc_ref().ptr();
    library.alerting = config.attr("AlertConfig").inc_ref().ptr();
    library.tracking = config.attr("TrackingConfig").inc_ref().ptr();
    library.counting = config.attr("ZoneConfig").inc_ref().ptr();
    m.attr("PostProcessingConfig") = nb::handle(library.post_processing);
    m.attr("AlertingConfig") = nb::handle(library.alerting);
    m.attr("TrackingConfig") = nb::handle(library.tracking);
    m.attr("CountingConfig") = nb::handle(library.counting);

    // The output checks and the output map reader use these tables, so they are filled before the
    // records that need them are bound.
    make_enum(m, enums.input_type, "InputType",
              {{"AUTO", "auto"}, {"CAMERA", "camera"}, {"VIDEO_FILE", "video_file"}, {"RTSP_STREAM", "rtsp_stream"},
               {"HTTP_STREAM", "http_stream"}, {"HTTP_VIDEO_FILE", "http_video_file"}});
    make_enum(m, enums.model_input_type, "ModelInputType", {{"FRAMES", "frames"}, {"VIDEO", "video"}});
    make_enum(m, enums.output_type, "OutputType", {{"KAFKA", "kafka"}, {"FILE", "file"}, {"BOTH", "both"}});

    bind_inputs(m);
    bind_outputs(m);
    bind_presets(m);
    bind_picker(m);
}
