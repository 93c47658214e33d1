// taloma_inference.deploy.utils.zone_canvas.usage.zone_launcher: opens the zone tool on
// the site's default video with preset zone names, from a source checkout.
#include <string>

#include "../common.hpp"
#include "taloma/rt.hpp"

namespace nb = nanobind;
namespace rt = taloma::rt;
namespace zn = taloma::zone;

namespace {

// Opens the zone drawing tool on one fixed video and reports each step as printed lines. Importing
// the module first runs the body, which sets the import path and defines main, and then
// import_tool, which binds the two tool names on the module. main goes through run_without_options
// to run_launcher, which checks the video, tries launch and turns to fall_back when that fails.
// Both roads read the tool names from this_module, so the import must have succeeded first.
constexpr const char *kSiteTitle = "Security Checkpoint";
constexpr const char *kVideoPath = "videos/security_camera.mp4";

nb::handle this_module;  // kept for good: main finds the tool through its names

void print_lines(std::initializer_list<const char *> lines) {
    for (const char *line : lines) zn::say(line);
}

void launch(nb::handle video_path) {
    nb::list zones = nb::list(nb::make_tuple("entry_zone", "security_checkpoint", "waiting_area", "restricted_area",
                                             "exit_zone", "monitoring_zone"));
    // The function is looked up on the module at each call, so a replacement bound there is the
    // one used.
    nb::object page = this_module.attr("quick_boundary_tool")(video_path, nb::arg("zones_needed") = zones);
    zn::say("✅ Boundary drawing tool launched!");
    zn::say("🌐 Tool URL: ", nb::str(page));
    print_lines({"", "📋 Instructions:", "1. The tool should open in your default browser",
                 "2. Select a zone type from the dropdown", "3. Click on the video frame to create boundary points",
                 "4. Right-click or press Enter to complete a zone", "5. Generate Python code when finished",
                 "6. Copy the generated code for use in your application", ""});
    // Lower-cased for use inside the sentence: "Security Checkpoint" prints as "Suggested zones
    // for security checkpoint:".
    zn::say(zn::join({nb::str("💡 Suggested zones for "), nb::str(kSiteTitle).attr("lower")(), nb::str(":")}));
    print_lines({"- entry_zone: Area where people enter", "- security_checkpoint: X-ray and metal detector area",
                 "- waiting_area: Queue or waiting zones", "- restricted_area: Staff-only or secure areas",
                 "- exit_zone: Exit doors and pathways", "- monitoring_zone: Areas under special surveillance"});
}

// Answers the exit status: 1 when this road failed too.
int fall_back(nb::handle video_path) {
    try {
        // This road gets the video path alone, so the preset zone names of launch are not passed
        // on.
        nb::object tool = this_module.attr("EasyBoundaryTool")(nb::arg("auto_open_browser") = true);
        nb::object page = tool.attr("create_from_video")(video_path);
        zn::say("✅ Alternative launch successful!");
        zn::say("🌐 Tool URL: ", nb::str(page));
        return 0;
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        nb::str error(e.value());
        zn::say("❌ Alternative method also failed: ", error);
        zn::say("Please check the taloma installation and try again.");
        return 1;
    }
}

// Answers the exit status: 1 when the video is missing or no road opened the tool.
int run_launcher() {
    nb::str video_path(kVideoPath);
    zn::say(zn::join({nb::str("🎯 "), nb::str(kSiteTitle), nb::str(" Boundary Drawing Tool")}));
    zn::say(std::string(50, '=').c_str());
    zn::say("📹 Video: ", video_path);
    if (!zn::exists(video_path)) {
        zn::say("❌ Video file not found: ", video_path);
        print_lines({"", "Please check that the file exists and the path is correct."});
        return 1;
    }
    print_lines({"✅ Video file found!", "", "🚀 Launching boundary drawing tool..."});
    try {
        launch(video_path);
        return 0;
    } catch (nb::python_error &e) {
        // An error that is not ordinary skips the fallback and goes up to run_without_options. A
        // print that fails inside this handler leaves the same way, since a catch block does not
        // guard itself.
        if (!rt::is_ordinary(e)) throw;
        nb::str error(e.value());
        zn::say("❌ Error launching tool: ", error);
        print_lines({"", "Trying alternative method..."});
    }
    return fall_back(video_path);
}

void main_entry() {
    zn::run_without_options("zone_launcher",
                            "Open the zone drawing tool on the Security Checkpoint video videos/security_camera.mp4 "
                            "(relative to the current folder) with six preset zone names, and print instructions "
                            "and zone suggestions. Ends with status 1 when the video is missing or the tool "
                            "cannot be opened.",
                            &run_launcher);
}

// `from <package> import EasyBoundaryTool, quick_boundary_tool`; a failed import ends
// the process (status 1), as the launcher cannot work without the tool.
int import_tool(PyObject *m) {
    try {
        try {
            zn::import_names(m, zn::kZonePackage, {"EasyBoundaryTool", "quick_boundary_tool"});
            return 0;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ImportError)) throw;
            nb::str error(e.value());
            zn::say("❌ Error importing taloma modules: ", error);
            zn::say("Make sure you're running this from the talomaai directory");
        }
        // Reached only after an ImportError, as success has returned and other errors were
        // rethrown. The exit request is left as the pending Python error, and -1 tells the
        // importer to raise it.
        PyErr_SetObject(PyExc_SystemExit, nb::int_(1).ptr());
        return -1;
    } catch (nb::python_error &e) {
        // Takes in both the rethrown error and one raised by the prints above, and hands it back
        // as the pending Python error, since no C++ exception may cross into the C caller.
        e.restore();
        return -1;
    }
}

}  // namespace

TALOMA_MODULE(zone_launcher_body, m,
              "Opens the zone drawing tool on the site's default video with preset zone names; also the "
              "zone_launcher command.") {
    this_module = m.inc_ref();
    zn::setup_import_path(m);
    m.attr("SITE_TITLE") = kSiteTitle;
    m.def("main", &main_entry, nb::sig("def main() -> None"), "Open the boundary drawing tool on the site's default video.");
}

namespace {

// Null until PyInit_zone_launcher hands its address to wrap_module_exec; launcher_exec calls
// through it, so it must be filled before the module executes.
rt::module_exec body_exec = nullptr;

int launcher_exec(PyObject *m) {
    // The body goes first because import_tool needs the sys.path entry it adds; if the body fails,
    // its error stands and nothing is imported.
    if (body_exec(m) < 0) return -1;
    return import_tool(m);
}

}  // namespace

// The tool is imported after the module's own set-up, outside nanobind's wrapper, so
// an exit request and the package's own errors leave the import unchanged.
extern "C" NB_EXPORT PyObject *PyInit_zone_launcher(void) {
    return rt::wrap_module_exec(PyInit_zone_launcher_body(), &body_exec, launcher_exec);
}
