// taloma_inference.deploy.utils.zone_canvas.zone_tool: EasyBoundaryTool, the one-call
// front of the zone drawing tool, working in per-run folders inside the package.
#include <string>

#include "common.hpp"
#include "taloma/rt.hpp"

namespace nb = nanobind;
namespace rt = taloma::rt;
namespace zn = taloma::zone;

namespace {

// Puts a small Python class and three one-call functions in front of the zone drawing tool. A
// video or image path is checked, given a folder and passed to the inner drawing tool, which makes
// the page whose path is returned. The per-run folder is remembered on the instance, and cleanup
// later offers to delete it. The standalone page and the template code take another path: one is
// read from beside the module, the other is assembled from text. Methods call each other through
// Python attributes, so a subclass can override a step.
struct EasyBoundaryTool {};  // its fields live in the instance dict

// Set by the module body before anything is bound; the methods that build paths depend on it.
nb::handle this_module;  // kept for good: its file locates the data folder and the page
// The module-level functions call the class through this handle, so their tools go through the
// same Python constructor as a user's.
nb::handle tool_class;   // EasyBoundaryTool, kept for good

nb::handle os() { return rt::cached_import("os"); }

// The checks and the import come before the C++ object is constructed, so a bad grid step or a
// failed import leaves no fields set.
void init_tool(EasyBoundaryTool *p, nb::handle auto_open_browser, nb::handle grid_step) {
    rt::require_int(grid_step, "grid_step");
    zn::require_positive_step(grid_step);
    nb::object canvas = nb::module_::import_("taloma_inference.deploy.utils.zone_canvas.zone_canvas");
    new (p) EasyBoundaryTool();
    // The struct is empty, so the state has to go on the Python object that owns this pointer.
    // That works only because the class is bound with dynamic_attr.
    nb::handle self = nb::find(p);
    self.attr("auto_open_browser") = auto_open_browser;
    self.attr("grid_step") = grid_step;
    self.attr("tool") = canvas.attr("BoundaryDrawingTool")();
    // None means no per-run folder has been made yet; get_data_directory returns it as it is and
    // cleanup takes it as nothing to do.
    self.attr("_data_dir") = nb::none();
}

// Makes the folder and records it on the instance, replacing the one from an earlier call. Only
// the latest folder is therefore known to cleanup and get_data_directory.
nb::object create_unique_data_dir(nb::handle self, nb::handle input_filename) {
    rt::require_text(input_filename, "input_filename");
    nb::handle path = zn::os_path();
    nb::object parent = path.attr("join")(zn::module_folder(this_module), "data");
    os().attr("makedirs")(parent, nb::arg("exist_ok") = true);
    nb::object stamp = rt::cached_import("datetime").attr("datetime").attr("now")().attr("strftime")("%Y%m%d_%H%M%S");
    // The time stamp is only fine to the second, so two runs on the same file within one second
    // are told apart by these eight characters of a random UUID.
    nb::object id = zn::substr(nb::str(rt::cached_import("uuid").attr("uuid4")()), 0, 8);
    // The directory and the last extension are dropped: clips/camera.mp4 gives camera, and the
    // folder name becomes camera, the stamp and the id joined by underscores.
    nb::object stem = path.attr("splitext")(path.attr("basename")(input_filename))[0];
    nb::object folder = path.attr("join")(parent, zn::join({stem, nb::str("_"), stamp, nb::str("_"), id}));
    os().attr("makedirs")(folder, nb::arg("exist_ok") = true);
    self.attr("_data_dir") = folder;
    return folder;
}

// Shared body of the video and image methods, which differ only in the argument name used for
// checks and in the messages. It does not look at the file type itself; quick_setup does that
// before choosing.
nb::object create_from(nb::handle self, nb::handle input, nb::handle output_dir, const char *arg, const char *missing,
                       const char *created) {
    rt::require_text(input, arg);
    rt::optional_text(output_dir, "output_dir");
    // Checked before a folder is made, so a mistyped path leaves no empty per-run folder behind.
    if (!zn::exists(input)) zn::raise_path(PyExc_FileNotFoundError, missing, input);
    nb::object folder = nb::borrow(output_dir);
    // Only the per-run branch sets _data_dir. A folder the caller chose is created if needed but
    // not recorded, so cleanup never offers to delete it on account of this call.
    if (folder.is_none())
        folder = self.attr("_create_unique_data_dir")(input);
    else
        os().attr("makedirs")(folder, nb::arg("exist_ok") = true);
    // Read once, so the flag given to the drawing tool and the message printed below agree.
    nb::object auto_open = self.attr("auto_open_browser");
    nb::object outputs = self.attr("tool").attr("process_input_file")(
        nb::arg("input_path") = input, nb::arg("output_dir") = folder, nb::arg("grid_step") = self.attr("grid_step"),
        nb::arg("open_browser") = auto_open, nb::arg("embed_image") = true);
    // The drawing tool returns several outputs by key; only the page's path goes back to the
    // caller, and the folder is reached through get_data_directory when it was a per-run one.
    nb::object page = outputs["html_tool"];
    zn::say(created, input);
    zn::say("📁 Files saved to: ", folder);
    if (rt::truthy(auto_open))
        zn::say("🌐 Interactive tool opened in your browser");
    else
        zn::say("🌐 Open this file in browser: ", page);
    return page;
}

nb::object create_from_video(nb::handle self, nb::handle video_path, nb::handle output_dir) {
    return create_from(self, video_path, output_dir, "video_path", "Video file not found: ",
                       "🎯 Boundary drawing tool created from video: ");
}

nb::object create_from_image(nb::handle self, nb::handle image_path, nb::handle output_dir) {
    return create_from(self, image_path, output_dir, "image_path", "Image file not found: ",
                       "🎯 Boundary drawing tool created from image: ");
}

// Picks the video or image method from the type the drawing tool reports, and calls it without an
// output folder, so the files go to a new per-run folder. zones_needed is only printed as a
// reminder; it does not reach the page.
nb::object quick_setup(nb::handle self, nb::handle file_path, nb::handle zones_needed) {
    rt::require_text(file_path, "file_path");
    rt::optional_list(zones_needed, "zones_needed");
    // The existence check precedes the type check, so a missing file is reported as missing even
    // when its extension is not supported.
    if (!zn::exists(file_path)) zn::raise_path(PyExc_FileNotFoundError, "File not found: ", file_path);
    nb::object kind = self.attr("tool").attr("get_file_type")(file_path);
    nb::object page;
    if (kind.equal(nb::str("video")))
        page = self.attr("create_from_video")(file_path);
    else if (kind.equal(nb::str("image")))
        page = self.attr("create_from_image")(file_path);
    else
        zn::raise_path(PyExc_ValueError, "Unsupported file format: ", zn::os_path().attr("splitext")(file_path)[1]);
    // PyList_GET_SIZE checks nothing itself, so the optional_list call above must stay ahead of
    // it. None and an empty list both skip the line.
    if (!zones_needed.is_none() && PyList_GET_SIZE(zones_needed.ptr()) > 0)
        zn::say("\n📝 Zones you plan to create: ", nb::str(", ").attr("join")(zones_needed));
    for (const char *line : {"\n💡 Tips:", "1. Select a zone type from the sidebar", "2. Click on the image to add points",
                             "3. Right-click or press Enter to complete a zone",
                             "4. Use the 'Generate Code' button to get Python code",
                             "5. Copy the generated code for use in your applications"})
        zn::say(line);
    return page;
}

nb::object get_data_directory(nb::handle self) { return self.attr("_data_dir"); }

// Copies the page kept beside this module to output_path. The inner drawing tool takes no part, no
// per-run folder is made, and _data_dir keeps its value.
nb::object create_standalone_tool(nb::handle self, nb::handle output_path) {
    rt::require_text(output_path, "output_path");
    nb::object page = zn::os_path().attr("join")(zn::module_folder(this_module), "boundary_tool_template.html");
    if (!zn::exists(page)) {
        PyErr_SetString(PyExc_FileNotFoundError, "Template HTML file not found");
        throw nb::python_error();
    }
    // The encoding is given outright because the default text encoding can depend on the platform,
    // and the page may hold characters outside ASCII.
    nb::object text = rt::cached_import("pathlib").attr("Path")(page).attr("read_text")(nb::arg("encoding") = "utf-8");
    zn::write_text(output_path, text);
    zn::say("🎯 Standalone boundary drawing tool created: ", output_path);
    // The page is already written at this point, so a browser that fails to open costs only a
    // printed hint and the path is still returned.
    if (rt::truthy(self.attr("auto_open_browser"))) {
        try {
            zn::open_file_url(output_path);
            zn::say("🌐 Standalone tool opened in your browser");
        } catch (nb::python_error &e) {
            // Exceptions that is_ordinary does not accept go on to the caller instead of being
            // turned into a message.
            if (!rt::is_ordinary(e)) throw;
            nb::str error(e.value());
            zn::say("Could not open browser: ", error);
            zn::say("🌐 Please manually open: ", output_path);
        }
    } else {
        zn::say("🌐 Open this file in browser: ", output_path);
    }
    for (const char *line : {"\n💡 With the standalone tool you can:", "- Drag & drop any video or image file",
                             "- Create multiple zone configurations", "- Save and load configurations",
                             "- Generate code for different projects"})
        zn::say(line);
    return nb::borrow(output_path);
}

// A double-quoted Python literal that reads back as exactly `text`, so generated code
// holds data only, whatever a zone is called.
nb::object python_literal(nb::handle value) {
    // Anything that is not text is converted with str() first, so a zone type of 7 becomes the
    // literal "7" in quotes.
    nb::str text(value);
    // The length counts code points, not UTF-8 bytes, so the loop handles one whole character at a
    // time.
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    std::u32string out = U"\"";
    const char *hex = "0123456789abcdef";
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
        // These five have short escapes. Each continue moves on to the next character of the outer
        // loop, past the hex test below.
        switch (c) {
            case '\\': out += U"\\\\"; continue;
            case '"': out += U"\\\""; continue;
            case '\n': out += U"\\n"; continue;
            case '\r': out += U"\\r"; continue;
            case '\t': out += U"\\t"; continue;
        }
        // Control characters, the two Unicode line separators and surrogates are escaped by
        // number. A raw line break would split the literal, and a lone surrogate could not be
        // encoded as UTF-8 when the code is saved.
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || (c >= 0xd800 && c <= 0xdfff)) {
            bool wide = c > 0xff;
            out += wide ? U"\\u" : U"\\x";
            for (int shift = wide ? 12 : 4; shift >= 0; shift -= 4) out += (char32_t) hex[(c >> shift) & 0xf];
        } else {
            out += (char32_t) c;
        }
    }
    out += U"\"";
    PyObject *r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), (Py_ssize_t) out.size());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Ends inside an open dictionary: the entries built by get_template_code follow directly, and the
// tail begins with the closing brace. Neither half is valid Python alone.
constexpr const char *kTemplateHead = R"(# Template code for using your boundary zones
from taloma_inference.deploy.utils.insight_rules import (
    CustomerServiceProcessor, 
    AdvancedTrackingProcessor,
    CountingProcessor
)

# Your zones dictionary (replace with generated code)
zones = {
)";

// The sample code reads zones with get and a default, so it still runs past a name such as service
// that the chosen zone types do not include.
constexpr const char *kTemplateTail = R"(}

# Usage examples:

# 1. Customer Service Processor
customer_processor = CustomerServiceProcessor(
    customer_areas=zones.get("queue", {}),
    staff_areas=zones.get("staff", {}),
    service_areas=zones.get("service", {})
)

# 2. Advanced Tracking with Boundaries
from taloma_inference.deploy.utils.insight_rules.config import AdvancedTrackingConfig

tracking_config = AdvancedTrackingConfig(
    boundary_config={
        "points": zones.get("entry", []),
        "type": "line"
    }
)
tracking_processor = AdvancedTrackingProcessor(tracking_config)

# 3. Counting in Zones
from taloma_inference.deploy.utils.insight_rules.config import CountingConfig

counting_config = CountingConfig(
    count_rules={"enable_time_based_counting": True}
)
counting_processor = CountingProcessor(counting_config)

# Count objects in specific zones
detection_results = {}  # Your detection results
count_results = counting_processor.count_in_zones(
    results=detection_results,
    zones=zones
)

print("Zone counts:", count_results)
)";

// Joins the head, one dictionary entry per zone type and the tail. The instance is not used, so
// the result depends on the names alone.
nb::object get_template_code(nb::handle, nb::handle zone_types) {
    nb::object types = nb::borrow(zone_types);
    if (!rt::optional_list(zone_types, "zone_types")) types = nb::list(nb::make_tuple("queue", "staff", "entry", "exit"));
    nb::list parts;
    parts.append(nb::str(kTemplateHead));
    Py_ssize_t n = PyList_GET_SIZE(types.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle type = PyList_GET_ITEM(types.ptr(), i);
        // Each name gets the same square, 100 units a side. The comma follows all entries but the
        // last: with two names, index 0 gives 1 < 2 and a comma, index 1 gives 2 < 2 and none.
        parts.append(zn::join({nb::str("    "), python_literal(type),
                               nb::str(i + 1 < n ? ": [[100, 100], [200, 100], [200, 200], [100, 200]],\n"
                                                 : ": [[100, 100], [200, 100], [200, 200], [100, 200]]\n")}));
    }
    parts.append(nb::str(kTemplateTail));
    return nb::str("").attr("join")(parts);
}

// The class's __del__ does nothing, so per-run files stay on disk until this is called and the
// user agrees.
void cleanup(nb::handle self) {
    nb::object folder = self.attr("_data_dir");
    // Returns without a prompt when no folder was recorded or it is already gone. A second call
    // after a deletion ends here too, although _data_dir still holds the old path.
    if (!rt::truthy(folder) || !zn::exists(folder)) return;
    try {
        nb::object prompt = zn::join({nb::str("🗂️  Delete saved boundary tool files in "), folder, nb::str("? (y/N): ")});
        nb::object answer = rt::cached_import("builtins").attr("input")(prompt).attr("lower")();
        // Lower-casing makes Y and YES count. Any other answer, including a bare Enter or a y with
        // a space before it, keeps the files.
        if (answer.equal(nb::str("y")) || answer.equal(nb::str("yes"))) {
            rt::cached_import("shutil").attr("rmtree")(folder);
            zn::say("🧹 Cleaned up boundary tool files: ", folder);
        } else {
            zn::say("📁 Files preserved in: ", folder);
        }
    } catch (nb::python_error &e) {
        // A failed prompt or deletion that is_ordinary accepts becomes a warning, so cleanup does
        // not bring down the caller's program; the rest is rethrown.
        if (!rt::is_ordinary(e)) throw;
        nb::str error(e.value());
        zn::say("Warning: Could not clean up files: ", error);
    }
}

// The tool lives only for this call and just the page's path is returned. A caller who wants
// get_data_directory or cleanup afterwards has to create the class directly.
nb::object quick_boundary_tool(nb::handle file_path, nb::handle zones_needed, nb::handle auto_open) {
    rt::require_text(file_path, "file_path");
    rt::optional_list(zones_needed, "zones_needed");
    nb::object tool = tool_class(nb::arg("auto_open_browser") = auto_open);
    return tool.attr("quick_setup")(file_path, zones_needed);
}

// auto_open is passed to the constructor because the method takes no such argument and reads the
// setting from the instance.
nb::object create_standalone_tool_fn(nb::handle output_path, nb::handle auto_open) {
    rt::require_text(output_path, "output_path");
    return tool_class(nb::arg("auto_open_browser") = auto_open).attr("create_standalone_tool")(output_path);
}

// Builds a tool with default settings just to reach the method, so the drawing module must be
// importable even though only text is made.
nb::object get_usage_template(nb::handle zone_types) {
    rt::optional_list(zone_types, "zone_types");
    return tool_class().attr("get_template_code")(zone_types);
}

}  // namespace

TALOMA_MODULE(zone_tool, m, "Easy boundary tool: one-call helpers around the zone drawing tool.") {
    // Importing the drawing module here makes a problem with it show when this module loads, not
    // at the first tool built.
    nb::module_::import_("taloma_inference.deploy.utils.zone_canvas.zone_canvas");
    this_module = m.inc_ref();
    nb::handle none = Py_None;

    auto cls = nb::class_<EasyBoundaryTool>(
        m, "EasyBoundaryTool", nb::dynamic_attr(),
        "A simplified, easy-to-use boundary drawing tool that can be imported and used\n"
        "with minimal code. Perfect for quickly creating zone definitions from videos or images.\n\n"
        "Example:\n"
        "    from taloma_inference.deploy.utils.zone_canvas import EasyBoundaryTool\n"
        "    tool = EasyBoundaryTool()\n"
        "    html_path = tool.create_from_video(\"camera.mp4\")");
    // none() lets None through the binding, so it reaches the functions' own checks and defaults
    // instead of failing as an argument mismatch.
    cls.def("__init__", &init_tool, nb::sig("def __init__(self, auto_open_browser: bool = True, grid_step: int = 50) -> None"), nb::arg("auto_open_browser").none() = true, nb::arg("grid_step").none() = 50,
            "Initialize the easy boundary drawing tool.\n\n"
            "Args:\n    auto_open_browser: open the page in the web browser\n    grid_step: grid spacing in pixels")
        .def("_create_unique_data_dir", &create_unique_data_dir, nb::sig("def _create_unique_data_dir(self, input_filename: str) -> str"), nb::arg("input_filename").none(),
             "Create a unique directory in the zone_canvas/data folder.\n\nReturns:\n    the new folder's path")
        .def("create_from_video", &create_from_video, nb::sig("def create_from_video(self, video_path: str, output_dir: str | None = None) -> str"), nb::arg("video_path").none(), nb::arg("output_dir").none() = none,
             "Create an interactive boundary drawing tool from a video file.\n"
             "Extracts the first frame and opens the drawing interface.\n\n"
             "Args:\n    video_path: the video\n    output_dir: folder for the files (default: a new per-run folder)\n\n"
             "Returns:\n    the page's path\n\nExample:\n    html_path = tool.create_from_video(\"camera.mp4\")")
        .def("create_from_image", &create_from_image, nb::sig("def create_from_image(self, image_path: str, output_dir: str | None = None) -> str"), nb::arg("image_path").none(), nb::arg("output_dir").none() = none,
             "Create an interactive boundary drawing tool from an image file.\n\n"
             "Args:\n    image_path: the image\n    output_dir: folder for the files (default: a new per-run folder)\n\n"
             "Returns:\n    the page's path")
        .def("quick_setup", &quick_setup, nb::sig("def quick_setup(self, file_path: str, zones_needed: list[str] | None = None) -> str"), nb::arg("file_path").none(), nb::arg("zones_needed").none() = none,
             "Quick setup method that auto-detects file type and creates the tool.\n\n"
             "Args:\n    file_path: a video or an image\n    zones_needed: zone names you plan to draw\n\n"
             "Returns:\n    the page's path")
        .def("get_data_directory", &get_data_directory, nb::sig("def get_data_directory(self) -> str | None"), "Get the data directory where files are saved.")
        .def("create_standalone_tool", &create_standalone_tool, nb::sig("def create_standalone_tool(self, output_path: str = 'boundary_tool.html') -> str"), nb::arg("output_path").none() = "boundary_tool.html",
             "Create a standalone HTML tool that can accept file uploads.\n"
             "This creates a self-contained tool that doesn't need a specific input file.\n\n"
             "Returns:\n    output_path as given")
        .def("get_template_code", &get_template_code, nb::sig("def get_template_code(self, zone_types: list | None = None) -> str"), nb::arg("zone_types").none() = none,
             "Get template Python code showing how to use the generated zones.\n\n"
             "Args:\n    zone_types: zone names (default: queue, staff, entry, exit)\n\nReturns:\n    the code text")
        .def("cleanup", &cleanup, nb::sig("def cleanup(self) -> None"),
             "Optionally clean up data files created by the tool.\n"
             "Note: Files are now saved permanently in zone_canvas/data/")
        .def("__del__", [](nb::handle) {}, nb::sig("def __del__(self) -> None"), "Clean up on object destruction - but don't auto-delete data files.");
    // The additional reference keeps the class alive for the functions below, even if its name is
    // removed from the module.
    tool_class = cls.inc_ref();

    m.def("quick_boundary_tool", &quick_boundary_tool, nb::sig("def quick_boundary_tool(file_path: str, zones_needed: list[str] | None = None, auto_open: bool = True) -> str"), nb::arg("file_path").none(),
          nb::arg("zones_needed").none() = none, nb::arg("auto_open").none() = true,
          "One-line function to create a boundary drawing tool from any file.\n\n"
          "Example:\n    html_path = quick_boundary_tool(\"camera.mp4\", [\"queue\", \"staff\"])");
    m.def("create_standalone_tool", &create_standalone_tool_fn, nb::sig("def create_standalone_tool(output_path: str = 'boundary_tool.html', auto_open: bool = True) -> str"), nb::arg("output_path").none() = "boundary_tool.html",
          nb::arg("auto_open").none() = true, "One-line function to create a standalone boundary drawing tool.");
    m.def("get_usage_template", &get_usage_template, nb::sig("def get_usage_template(zone_types: list | None = None) -> str"), nb::arg("zone_types").none() = none,
          "Get template code for using generated zones.");
}
