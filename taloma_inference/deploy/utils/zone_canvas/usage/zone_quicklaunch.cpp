// taloma_inference.deploy.utils.zone_canvas.usage.zone_quicklaunch: opens the zone tool
// on any video with any zone names; as a program, on the site's video with security zones.
#include <string>

#include "../common.hpp"
#include "taloma/rt.hpp"

namespace nb = nanobind;
namespace rt = taloma::rt;
namespace zn = taloma::zone;

namespace {

// Opens the zone tool for a video and zone names given by the caller or, through main, for a fixed
// video with six security zones. launch_boundary_tool does the work and turns a failed import, a
// missing file or an ordinary tool error into a printed message and None. run_quicklaunch binds
// its inputs and the result on the module, calls the launch function through the module, and turns
// that result into the exit status.
constexpr const char *kSiteTitle = "Security Checkpoint";
constexpr const char *kVideoPath = "videos/security_camera.mp4";

nb::handle this_module;  // kept for good: main binds its names there

nb::object launch_boundary_tool(nb::handle video_path, nb::handle custom_zones) {
    nb::object tool_class;
    try {
        // Imported at the call, not at module load, so this module still loads when the tool
        // cannot, and the ImportError becomes a message and None.
        tool_class = zn::import_name(zn::kZonePackage, "EasyBoundaryTool");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        nb::str error(e.value());
        zn::say("❌ Error importing taloma modules: ", error);
        return nb::none();
    }
    nb::object zones = nb::borrow(custom_zones);
    // Only None brings the four default names; an empty list is kept and passed on as it is.
    if (zones.is_none()) zones = nb::list(nb::make_tuple("zone1", "zone2", "zone3", "zone4"));
    zn::say("🎯 Launching boundary tool for: ", zn::os_path().attr("basename")(video_path));
    // This runs outside the try blocks, and str.join accepts only strings, so a zone name of
    // another type raises TypeError to the caller instead of giving None.
    zn::say("📍 Zones to create: ", nb::str(", ").attr("join")(zones));
    if (!zn::exists(video_path)) {
        zn::say("❌ File not found: ", nb::str(video_path));
        return nb::none();
    }
    try {
        nb::object tool = tool_class(nb::arg("auto_open_browser") = true, nb::arg("grid_step") = 20);
        nb::object page = tool.attr("quick_setup")(video_path, nb::arg("zones_needed") = zones);
        zn::say("✅ Tool created successfully!");
        zn::say("🌐 Browser should open automatically");
        zn::say("📄 Tool file: ", nb::str(page));
        // The page goes back as the tool gave it; the nb::str above is for printing alone.
        return page;
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        nb::str error(e.value());
        zn::say("❌ Error creating tool: ", error);
        return nb::none();
    }
}

// Answers the exit status: 1 when the tool could not be opened.
int run_quicklaunch() {
    nb::handle m = this_module;
    // These names, and result below, are bound here when main runs, not at module load, and each
    // run binds them anew.
    m.attr("VIDEO_PATH") = kVideoPath;
    m.attr("SECURITY_ZONES") = nb::list(
        nb::make_tuple("entry_door", "security_line", "checkpoint", "waiting_area", "restricted_zone", "exit_door"));
    zn::say(zn::join({nb::str("🔒 "), nb::str(kSiteTitle), nb::str(" Boundary Drawing Tool")}));
    zn::say(std::string(45, '=').c_str());
    // Inputs and function are read back from the module, so a launch_boundary_tool replaced there
    // is the one called.
    m.attr("result") = m.attr("launch_boundary_tool")(m.attr("VIDEO_PATH"), m.attr("SECURITY_ZONES"));
    // None marks a failure, and an empty page path counts as one too.
    if (!rt::truthy(m.attr("result"))) {
        zn::say("");
        zn::say("❌ Failed to launch the tool. Please check the error messages above.");
        return 1;
    }
    for (const char *line : {"", "✨ Success! The boundary drawing tool is now open.", "", "📋 How to use:",
                             "1. Select a zone type from the dropdown menu",
                             "2. Click points on the video frame to draw boundaries",
                             "3. Complete each zone by right-clicking or pressing Enter",
                             "4. Click 'Generate Code' when finished",
                             "5. Copy the generated Python code for your application", "",
                             "💾 The generated code will look like:", "zones = {",
                             "    \"entry_door\": [[x1, y1], [x2, y2], ...],",
                             "    \"security_line\": [[x1, y1], [x2, y2], ...],", "    ...", "}"})
        zn::say(line);
    return 0;
}

void main_entry() {
    zn::run_without_options("zone_quicklaunch",
                            "Open the zone drawing tool on the Security Checkpoint video videos/security_camera.mp4 "
                            "(relative to the current folder) with six security zone names on a 20-pixel grid, "
                            "and print a usage guide. Ends with status 1 when the tool cannot be opened.",
                            &run_quicklaunch);
}

}  // namespace

TALOMA_MODULE(zone_quicklaunch, m,
              "Opens the zone drawing tool on any video with any zone names; also the zone_quicklaunch command.") {
    this_module = m.inc_ref();
    // The path must be set before launch_boundary_tool is called, because its import searches
    // sys.path.
    zn::setup_import_path(m);
    m.attr("SITE_TITLE") = kSiteTitle;
    m.def("launch_boundary_tool", &launch_boundary_tool,
          nb::sig("def launch_boundary_tool(video_path: str, custom_zones: list[str] | None = None) -> str | None"), nb::arg("video_path").none(),
          nb::arg("custom_zones").none() = nb::none(),
          "Open the boundary drawing tool on a video with the given zone names; the page's path, or None.");
    m.def("main", &main_entry, nb::sig("def main() -> None"), "Open the tool on the site's default video with the security zones and print a guide.");
}
