// taloma_inference.deploy.client.autofeed.autofeed: AutoStreaming.
#include "autofeed.hpp"

namespace taloma::autofeed {

namespace {

PyObject *this_module = nullptr;  // kept for good, like every loaded module

struct From {
    const char *module;
    std::initializer_list<std::pair<const char *, const char *>> names;  // (bound as, source name)
};

// StreamingGateway exists in two of the source modules, so the one from gateway_registry is bound
// as StreamingGatewayConfig; under its own name, the later entry would replace it.
const From kBindings[] = {
    {"taloma_inference.deployment.camera_registry", {{"CameraManager", "CameraManager"}}},
    {"taloma_inference.deployment.gateway_registry",
     {{"StreamingGatewayManager", "StreamingGatewayManager"}, {"StreamingGatewayConfig", "StreamingGateway"}}},
    {"taloma_inference.deploy.client.feed_gateway",
     {{"StreamingGateway", "StreamingGateway"}, {"ModelInputType", "ModelInputType"},
      {"OutputConfig", "OutputConfig"}, {"InputConfig", "InputConfig"}}},
    {"taloma_inference.deploy.client.autofeed.autofeed_support", {{"AutoStreamingUtils", "AutoStreamingUtils"}}},
};

}  // namespace

// Reads the attribute afresh on each call, so a name rebound on the module takes effect at the
// next use. It needs this_module, set at the start of the module body.
nb::object bound(const char *name) { return nb::borrow(this_module).attr(name); }

// Logs before taking the lock, so no log handler runs while the statistics are held.
void report_failure(nb::handle stats, nb::handle stats_lock, nb::handle gateway_id, const std::string &message,
                    nb::handle failure) {
    rt::root_logger().error(message);
    Held held(stats_lock);
    utils_call("record_error", stats, py_text(message));
    stats[rt::literal_str("failed_streams")][gateway_id] = failure;
}

}  // namespace taloma::autofeed

namespace nb = nanobind;

TALOMA_MODULE(autofeed, m,
              "Auto streaming: finds the streaming gateways of services and runs one streaming worker per "
              "gateway.") {
    namespace af = taloma::autofeed;
    // The added reference is never given back, which keeps the raw pointer valid for bound().
    af::this_module = m.inc_ref().ptr();
    // A source that fails to import, or lacks a name, throws out of the module body here.
    for (const af::From &from : af::kBindings) {
        nb::module_ source = nb::module_::import_(from.module);
        for (const auto &[as, name] : from.names) m.attr(as) = source.attr(name);
    }
    nb::class_<af::AutoStreaming> cls(m, "AutoStreaming", nb::dynamic_attr(),
                                      "Streams the cameras of streaming gateways, one engine and worker per gateway.");
    af::bind_construction(cls);
    af::bind_setup(cls);
    af::bind_run(m, cls);
    af::bind_runtime(cls);
}
