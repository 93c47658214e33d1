// taloma_inference.deploy.client.autofeed.autofeed_support: AutoStreamingUtils.
#include "support.hpp"

namespace taloma::autofeed_support {

namespace {

using namespace nb::literals;

PyObject *this_module = nullptr;  // kept for good, like every loaded module

// One import and the attributes taken from it; bind_names walks kBindings in order, so a new name
// needs just an entry here to become readable through bound().
struct From {
    const char *module;
    std::initializer_list<const char *> names;
};

const From kBindings[] = {
    {"taloma_inference.deployment.camera_registry", {"Camera", "CameraGroup", "CameraManager"}},
    {"taloma_inference.deployment.gateway_registry", {"StreamingGateway"}},
    {"taloma_inference.deploy.client.feed_gateway", {"ModelInputType", "InputConfig", "InputType"}},
};

// The four checks run before the placement new, so a rejected argument leaves no constructed Utils
// behind. The simulate value is stored as given, without a check.
void init(Utils *p, nb::handle fps, nb::handle quality, nb::handle chunk, nb::handle format, nb::handle simulate) {
    rt::require_int(fps, "default_fps");
    rt::require_int(quality, "default_quality");
    rt::require_int(chunk, "default_video_chunk_duration");
    rt::require_text(format, "default_video_format");
    new (p) Utils();
    // Utils has no fields, so the settings go on the Python object that nb::find gets back from
    // the C++ address.
    nb::handle self = nb::find(p);
    self.attr("default_fps") = fps;
    self.attr("default_quality") = quality;
    self.attr("default_video_chunk_duration") = chunk;
    self.attr("default_video_format") = format;
    self.attr("simulate_video_file_stream") = simulate;
}

}  // namespace

// Usable only after bind_names has set this_module, which is null before that.
nb::object bound(const char *name) { return nb::borrow(this_module).attr(name); }

void bind_names(nb::module_ &m) {
    this_module = m.inc_ref().ptr();
    for (const From &from : kBindings) {
        // A failed import or a missing attribute throws from here and ends the loading of this
        // module.
        nb::module_ source = nb::module_::import_(from.module);
        for (const char *name : from.names) m.attr(name) = source.attr(name);
    }
}

}  // namespace taloma::autofeed_support

namespace nb = nanobind;

TALOMA_MODULE(autofeed_support, m,
              "Auto-streaming utilities: turn gateway cameras into input configurations and keep streaming "
              "statistics.") {
    namespace as = taloma::autofeed_support;
    using namespace nb::literals;
    // Must come first: bind_conversion below is given ModelInputType.FRAMES, which is read from
    // the names this call puts on the module.
    as::bind_names(m);
    // dynamic_attr gives instances the attribute dictionary that init writes the five defaults
    // into; without it those assignments would fail.
    nb::class_<as::Utils> cls(m, "AutoStreamingUtils", nb::dynamic_attr(),
                              "Stream defaults for turning cameras into input records, and the statistics record.");
    cls.def("__init__", &as::init, "default_fps"_a.none() = 30, "default_quality"_a.none() = 80,
            "default_video_chunk_duration"_a.none() = 10, "default_video_format"_a.none() = "mp4",
            "simulate_video_file_stream"_a.none() = false);
    as::bind_conversion(cls, m.attr("ModelInputType").attr("FRAMES"));
    as::bind_stats(cls);
}
