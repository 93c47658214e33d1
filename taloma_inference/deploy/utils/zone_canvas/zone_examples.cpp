// taloma_inference.deploy.utils.zone_canvas.zone_examples: six runnable examples of the
// zone drawing tool, reached through the zone package as a user would.
#include <string>

#include "common.hpp"
#include "taloma/rt.hpp"

namespace nb = nanobind;
namespace rt = taloma::rt;
namespace zn = taloma::zone;

namespace {

// Runs six console demonstrations of the zone drawing tool, in sequence from the command or one at
// a time from Python. The module body stores os and the tool's entry points as module attributes
// and keeps a handle to the module; the examples look those names up through the handle, so both
// must be set before an example runs. The first three need a sample file and print a hint when it
// is absent, the fourth writes a standalone page, and the last two only print text.
nb::handle this_module;  // kept for good: the examples find the tool through its names

// The attribute is looked up at the call, so a replacement set on the module is the one used. A
// name that is absent raises AttributeError.
nb::object name(const char *n) { return this_module.attr(n); }
// The examples pass relative names, so the files are looked for in the process's current folder,
// not beside this module.
bool sample_exists(const char *path) { return rt::truthy(name("os").attr("path").attr("exists")(path)); }

// The first example passes false for spaced, so no blank line comes between the banner of run_all
// and its title.
void heading(const char *title, bool spaced = true) {
    if (spaced) zn::say("");
    zn::say(title);
    zn::say(std::string(50, '=').c_str());
}

void example_1_quick_video_tool() {
    heading("📹 Example 1: Quick video boundary tool", false);
    if (sample_exists("example_video.mp4")) {
        // auto_open is not passed, so its default of True holds and the page opens in the browser
        // as well as being written.
        nb::object page = name("quick_boundary_tool")(
            "example_video.mp4", nb::arg("zones_needed") = nb::list(nb::make_tuple("queue", "staff", "entry", "exit")));
        zn::say("✅ Tool created: ", page);
    } else {
        zn::say("⚠️  Video file not found: example_video.mp4");
        zn::say("Replace 'example_video.mp4' with your actual video file path");
    }
}

void example_2_image_tool() {
    heading("🖼️  Example 2: Image boundary tool");
    if (sample_exists("example_frame.jpg")) {
        // A tool built without arguments opens the browser and uses a grid step of 50. As no
        // output folder is given, the files go to a new per-run folder.
        nb::object page = name("EasyBoundaryTool")().attr("create_from_image")("example_frame.jpg");
        zn::say("✅ Tool created: ", page);
    } else {
        zn::say("⚠️  Image file not found: example_frame.jpg");
        zn::say("Replace 'example_frame.jpg' with your actual image file path");
    }
}

void example_3_class_usage() {
    heading("🔧 Example 3: Class-based usage with more control");
    // The tool is built before the sample is looked for, so a constructor failure shows even when
    // the file is absent.
    nb::object tool = name("EasyBoundaryTool")(nb::arg("auto_open_browser") = false, nb::arg("grid_step") = 25);
    // Leaving here also skips the template code and the cleanup; the tool has recorded no data
    // folder yet, so cleanup would have nothing to ask about.
    if (!sample_exists("your_file.mp4")) {
        zn::say("⚠️  File not found: your_file.mp4");
        zn::say("Replace 'your_file.mp4' with your actual file path");
        return;
    }
    nb::object page = tool.attr("quick_setup")(
        "your_file.mp4", nb::arg("zones_needed") = nb::list(nb::make_tuple("customer_area", "service_desk", "waiting_zone")));
    zn::say("✅ Tool created (browser not opened): ", page);
    // The template depends only on the names passed here, not on what quick_setup made or what the
    // user draws, so two names are fine after planning three.
    nb::object code = tool.attr("get_template_code")(nb::list(nb::make_tuple("customer_area", "service_desk")));
    zn::say("");
    zn::say("📝 Template code for using your zones:");
    // Text of exactly 300 characters is printed whole; 301 or more is cut to the first 300 plus
    // three dots, 303 in total.
    if (nb::len(code) > 300)
        zn::say(zn::join({zn::substr(code, 0, 300), nb::str("...")}));
    else
        zn::say(code);
    // This asks on the console before deleting the per-run folder, so the run waits here for an
    // answer.
    tool.attr("cleanup")();
}

void example_4_standalone_tool() {
    heading("📎 Example 4: Standalone drag & drop tool");
    // The page lands in the current folder under a fixed name, and auto_open becomes the tool's
    // auto_open_browser setting.
    nb::object page = name("create_standalone_tool")(nb::arg("output_path") = "my_boundary_tool.html",
                                                     nb::arg("auto_open") = true);
    zn::say("✅ Standalone tool created: ", page);
    zn::say("🎯 You can now drag & drop any video or image file into the tool!");
}

// This is text to print, not code that runs here, so the names in it need not exist. The raw
// string starts with a line break, which puts a blank line above the first heading.
constexpr const char *kIntegration = R"(
# 1. Customer Service Processor
from taloma_inference.deploy.utils.insight_rules import CustomerServiceProcessor

processor = CustomerServiceProcessor(
    customer_areas=zones["queue"],
    staff_areas=zones["staff"],
    service_areas=zones.get("service", {})
)

# 2. Advanced Tracking with Entry/Exit
from taloma_inference.deploy.utils.insight_rules import AdvancedTrackingProcessor
from taloma_inference.deploy.utils.insight_rules.config import AdvancedTrackingConfig

config = AdvancedTrackingConfig(
    boundary_config={
        "points": zones["entry"],
        "type": "line"
    }
)
tracker = AdvancedTrackingProcessor(config)

# 3. Count objects in zones
from taloma_inference.deploy.utils.insight_rules import CountingProcessor

counter = CountingProcessor(your_config)
results = counter.count_in_zones(detection_results, zones=zones)
    )";

void example_5_integration_code() {
    heading("🔗 Example 5: Integration with post-processing");
    zn::say("📝 Example integration code:");
    zn::say(kIntegration);
}

// The steps quote method names and zone keys as plain text, so nothing fails at build time if
// those change; keep them in step by hand.
constexpr const char *kWorkflow = R"(
📋 Complete Boundary Drawing Workflow:

1. 📹 Start with your video/image:
   tool = EasyBoundaryTool()
   html_path = tool.create_from_video("security_camera.mp4")

2. 🎨 Use the interactive tool to draw zones:
   - Select zone types (queue, staff, entry, etc.)
   - Click on image to add points
   - Complete zones with right-click or Enter
   - Generate and copy the Python code

3. 📝 Use generated zones in your application:
   # Paste the generated code
   zones = {
       "queue": [[x1, y1], [x2, y2], ...],
       "staff": [[x1, y1], [x2, y2], ...]
   }

4. 🔧 Integrate with post-processing:
   processor = CustomerServiceProcessor(
       customer_areas=zones["queue"],
       staff_areas=zones["staff"]
   )

5. 🚀 Process your data:
   results = processor.process_detections(detection_data)
    )";

void example_6_workflow() {
    heading("🔄 Example 6: Complete workflow");
    zn::say(kWorkflow);
}

// The examples are called directly in C++, so replacing one on the Python module does not change
// this run. An exception from one of them leaves at once, and the later examples and the tips are
// not reached.
int run_all() {
    std::string rule(60, '=');
    zn::say("🎯 Easy Boundary Drawing Tool - Usage Examples");
    zn::say(rule.c_str());
    example_1_quick_video_tool();
    example_2_image_tool();
    example_3_class_usage();
    example_4_standalone_tool();
    example_5_integration_code();
    example_6_workflow();
    zn::say("");
    zn::say(rule.c_str());
    for (const char *line : {"💡 Tips:", "- Replace example file paths with your actual files",
                             "- The tool supports MP4, AVI, MOV, JPG, PNG, and more",
                             "- Generated zones work directly with Taloma post-processing",
                             "- Save configurations as JSON for reuse", "- Use custom zone names for specific use cases"})
        zn::say(line);
    return 0;  // a missing sample file is shown, not failed
}

// run_all is handed over as a pointer, not called here. The help text names the sample files and
// the output page, so it has to change along with the examples.
void main_entry() {
    zn::run_without_options(
        "zone_examples",
        "Run the zone drawing tool's six usage examples in the current folder. Examples 1 to 3 use "
        "example_video.mp4, example_frame.jpg and your_file.mp4 there when present and say so when not; "
        "example 4 copies the platform's standalone page to my_boundary_tool.html there and opens it in the browser. A "
        "failure ends the run with one error line and status 1.",
        &run_all, true);
}

}  // namespace

TALOMA_MODULE(zone_examples, m,
              "Ways of using the zone drawing tool with minimal code for quick zone definition; also the "
              "zone_examples command.") {
    // sample_exists reads os from the module, so this attribute must be there before the first
    // three examples are called.
    m.attr("os") = rt::cached_import("os");
    zn::import_names(m, zn::kZonePackage,
                     {"EasyBoundaryTool", "quick_boundary_tool", "create_standalone_tool", "get_usage_template"});
    // The extra reference is never released, which keeps the bare handle valid for as long as the
    // examples can be called.
    this_module = m.inc_ref();
    m.def("example_1_quick_video_tool", &example_1_quick_video_tool, nb::sig("def example_1_quick_video_tool()"),
          "Example 1: Create a boundary tool from a video file with one line.");
    m.def("example_2_image_tool", &example_2_image_tool, nb::sig("def example_2_image_tool()"),
          "Example 2: Create a boundary tool from an image file.");
    m.def("example_3_class_usage", &example_3_class_usage, nb::sig("def example_3_class_usage()"),
          "Example 3: Using the class for more control.");
    m.def("example_4_standalone_tool", &example_4_standalone_tool, nb::sig("def example_4_standalone_tool()"),
          "Example 4: Create a standalone tool for drag & drop.");
    m.def("example_5_integration_code", &example_5_integration_code, nb::sig("def example_5_integration_code()"),
          "Example 5: Show how to integrate generated zones with post-processing.");
    m.def("example_6_workflow", &example_6_workflow, nb::sig("def example_6_workflow()"),
          "Example 6: Complete workflow example.");
    m.def("main", &main_entry, nb::sig("def main()"), "Run all examples.");
}
