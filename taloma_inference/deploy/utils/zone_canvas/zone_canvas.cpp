// taloma_inference.deploy.utils.zone_canvas.zone_canvas: BoundaryDrawingTool, which
// turns a video's first frame or an image into a grid reference image and a zone
// drawing page, and the module's command line.
#include <string_view>

#include "common.hpp"
#include "taloma/rt.hpp"

namespace nb = nanobind;
namespace rt = taloma::rt;
namespace zn = taloma::zone;

namespace taloma::zone {
// Turns a video or an image into a drawing page in steps: take the first frame, draw a coordinate
// grid over it, and write an HTML page showing the grid picture. process_input_file runs these
// steps in order, each working on the previous one's result, and calls them through self, so a
// Python subclass can replace one. cut_page splits the page text once at module load into `page`,
// which generate_html_template later reads. main_entry parses the command line, runs
// process_input_file on a new instance and prints the results.
extern const char zone_page_text[];
extern const size_t zone_page_size;
}  // namespace taloma::zone

namespace {

struct BoundaryDrawingTool {};  // its one field lives in the instance dict

// The page resource cut at its three insertion points.
struct PagePieces {
    // Views into zone_page_text, which lives as long as the program, so nothing is copied or
    // freed. The fields are in page order, with one inserted value between each two.
    std::string_view head, style_to_src, src_to_script, script_rest;
};
PagePieces page;

constexpr std::string_view kNameText = "{{IMAGE_NAME_TEXT}}";
constexpr std::string_view kSrc = "{{IMAGE_SRC}}";
constexpr std::string_view kNameScript = "{{IMAGE_NAME_SCRIPT}}";

// Works from front to back, dropping what it has cut, so the markers must stand in the page in the
// order of the calls below; one that comes too early counts as missing. A text made of A, name
// marker, B, source marker, C, script marker, D gives head A, style_to_src B, src_to_script C and
// script_rest D.
void cut_page() {
    std::string_view text(zn::zone_page_text, zn::zone_page_size);
    auto cut = [&](std::string_view marker) {
        size_t at = text.find(marker);
        if (at == std::string_view::npos) throw std::runtime_error("zone page resource lacks a marker");
        std::string_view before = text.substr(0, at);
        text.remove_prefix(at + marker.size());
        return before;
    };
    page.head = cut(kNameText);
    page.style_to_src = cut(kSrc);
    page.src_to_script = cut(kNameScript);
    page.script_rest = text;
}

nb::str piece(std::string_view v) { return nb::str(v.data(), v.size()); }

// Suffix (with its dot) and stem of a path's final component: a dot that is the
// component's first or last character starts no suffix.
std::pair<nb::object, nb::object> split_name(nb::handle path) {
    nb::str name = nb::borrow<nb::str>(zn::os_path().attr("basename")(path));
    Py_ssize_t n = PyUnicode_GetLength(name.ptr());
    Py_ssize_t dot = PyUnicode_FindChar(name.ptr(), '.', 0, n, -1);
    if (dot == -2) throw nb::python_error();
    // The pair is stem, then suffix. The search runs from the end and gives -1 for no dot, which
    // the first test also covers. "clip.tar.gz" has n = 11 and dot = 8 and gives "clip.tar" and
    // ".gz"; ".env" has dot = 0 and stays whole with an empty suffix.
    if (dot <= 0 || dot == n - 1) return {name, nb::str("")};
    return {zn::substr(name, 0, dot), zn::substr(name, dot, n)};
}

nb::object cv2() { return nb::module_::import_("cv2"); }

nb::object formats_of(nb::handle self) { return self.attr("supported_formats"); }

bool listed(nb::handle formats, const char *kind, nb::handle suffix) {
    int r = PySequence_Contains(formats[kind].ptr(), suffix.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object get_file_type(nb::handle self, nb::handle file_path) {
    rt::require_text(file_path, "file_path");
    // Lower-cased because the default suffixes are, so "DOOR.MP4" counts as video. The file itself
    // is not opened; with the default lists a name without a suffix is "unknown".
    nb::object suffix = split_name(file_path).second.attr("lower")();
    nb::object formats = formats_of(self);
    if (listed(formats, "video", suffix)) return nb::str("video");
    if (listed(formats, "image", suffix)) return nb::str("image");
    return nb::str("unknown");
}

void write_image(nb::handle path, nb::handle picture) {
    // imwrite can report failure by returning false instead of raising, so without this test a
    // picture that was not written would pass for saved.
    if (!rt::truthy(cv2().attr("imwrite")(path, picture))) zn::raise_path(PyExc_ValueError, "Cannot write image file: ", path);
}

nb::object extract_first_frame(nb::handle, nb::handle video_path, nb::handle output_path) {
    rt::require_text(video_path, "video_path");
    rt::optional_text(output_path, "output_path");
    if (!zn::exists(video_path)) zn::raise_path(PyExc_FileNotFoundError, "Video file not found: ", video_path);
    nb::object capture = cv2().attr("VideoCapture")(video_path);
    if (!rt::truthy(capture.attr("isOpened")())) zn::raise_path(PyExc_ValueError, "Cannot open video file: ", video_path);
    nb::object read = capture.attr("read")();
    // Released before the result is looked at, so a failed read does not leave the video open.
    capture.attr("release")();
    nb::object got[2];
    rt::unpack(read, got, 2);
    if (!rt::truthy(got[0])) zn::raise_path(PyExc_ValueError, "Cannot read first frame from video: ", video_path);
    nb::object out = nb::borrow(output_path);
    // The stem has no folder part, so "clips/door.mp4" gives "door_first_frame.jpg" in the current
    // folder, not beside the video.
    if (out.is_none()) out = zn::join({split_name(video_path).first, nb::str("_first_frame.jpg")});
    write_image(out, got[1]);
    zn::say("First frame extracted and saved to: ", out);
    return out;
}

// A step beyond the picture draws only the line at 0.
long long step_within(nb::handle grid_step, long long limit) {
    // The caller passes the picture's longer side as limit. For 640 by 480 a step of 1000 becomes
    // 640, so each loop stops after its line at 0. A Python int too large for long long sets
    // overflow without an error and is capped the same way, which also keeps the loop counters
    // from overflowing.
    int overflow = 0;
    long long step = PyLong_AsLongLongAndOverflow(grid_step.ptr(), &overflow);
    // -1 is also the value returned on overflow, so only a pending Python error marks a real
    // failure.
    if (step == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow != 0 || step > limit ? limit : step;
}

nb::object create_grid_reference_image(nb::handle, nb::handle frame_path, nb::handle output_path,
                                       nb::handle grid_step) {
    rt::require_text(frame_path, "frame_path");
    rt::optional_text(output_path, "output_path");
    rt::require_int(grid_step, "grid_step");
    zn::require_positive_step(grid_step);
    nb::object cv = cv2();
    nb::object picture = cv.attr("imread")(frame_path);
    if (picture.is_none()) zn::raise_path(PyExc_ValueError, "Cannot read image file: ", frame_path);
    nb::object shape = picture.attr("shape");
    long long h = nb::cast<long long>(shape[0]), w = nb::cast<long long>(shape[1]);
    nb::object grid = picture.attr("copy")();
    long long step = step_within(grid_step, w > h ? w : h);
    if (step <= 0) step = 1;  // an empty picture: nothing to step over
    nb::object line = cv.attr("line"), put_text = cv.attr("putText");
    nb::object white = nb::make_tuple(255, 255, 255), font = cv.attr("FONT_HERSHEY_SIMPLEX");
    for (long long x = 0; x < w; x += step) {
        line(grid, nb::make_tuple(x, 0), nb::make_tuple(x, h), white, 1);
        // Labels go only to lines whose coordinate is a multiple of 100: a step of 50 labels every
        // second line, a step of 30 only 0, 300, 600 and so on. putText takes the text's lower
        // left corner, so the label for 300 starts at (302, 20), just right of its line.
        if (x % 100 == 0) put_text(grid, nb::str(nb::int_(x)), nb::make_tuple(x + 2, 20), font, 0.5, white, 1);
    }
    for (long long y = 0; y < h; y += step) {
        line(grid, nb::make_tuple(0, y), nb::make_tuple(w, y), white, 1);
        if (y % 100 == 0) put_text(grid, nb::str(nb::int_(y)), nb::make_tuple(5, y - 5), font, 0.5, white, 1);
    }
    nb::object out = nb::borrow(output_path);
    if (out.is_none()) out = zn::join({split_name(frame_path).first, nb::str("_grid_reference.jpg")});
    write_image(out, grid);
    zn::say("Grid reference image saved to: ", out);
    return out;
}

nb::object image_to_base64(nb::handle, nb::handle image_path) {
    rt::require_text(image_path, "image_path");
    nb::object data = rt::cached_import("pathlib").attr("Path")(image_path).attr("read_bytes")();
    nb::object encoded = rt::b64encode(data);
    nb::object suffix = split_name(image_path).second.attr("lower")();
    nb::str media("image/jpeg");
    // Both JPEG endings use the type image/jpeg; for others the suffix without its dot is the
    // subtype, so ".PNG" gives "image/png".
    if (!suffix.equal(nb::str(".jpg")) && !suffix.equal(nb::str(".jpeg")))
        media = zn::join({nb::str("image/"), zn::substr(suffix, 1, PyUnicode_GetLength(suffix.ptr()))});
    return zn::join({nb::str("data:"), media, nb::str(";base64,"), encoded});
}

// Each inserted value is escaped for its place, so no name can leave it.
nb::object html_text(nb::handle v) { return rt::cached_import("html").attr("escape")(v, true); }

nb::object script_string(nb::handle v) {
    nb::object quoted = rt::cached_import("json").attr("dumps")(v, nb::arg("ensure_ascii") = false);
    nb::object inner = zn::substr(quoted, 1, -1);
    for (auto [from, to] : {std::pair{"'", "\\'"}, {"<", "\\u003c"}, {">", "\\u003e"},
                            {"\u2028", "\\u2028"}, {"\u2029", "\\u2029"}})
        inner = inner.attr("replace")(from, to);
    return inner;
}

// The name goes in twice and is escaped differently each time, as HTML text and as script text, so
// the two insertions cannot be swapped. The order here must match the cuts made in cut_page.
nb::object generate_html_template(nb::handle, nb::handle image_src, nb::handle image_name) {
    rt::require_text(image_src, "image_src");
    rt::require_text(image_name, "image_name");
    return zn::join({piece(page.head), html_text(image_name), piece(page.style_to_src), html_text(image_src),
                     piece(page.src_to_script), script_string(image_name), piece(page.script_rest)});
}

// A file name as a relative URL path: "#", "?", "%", "\", ":" or a control character
// would otherwise make the browser ask for another file.
nb::object relative_url(nb::handle name) {
    // fsencode gives the name's bytes as the file system has them, so a name that is not valid
    // UTF-8 can be encoded too. With no safe characters added, "run#1 50%.png" becomes
    // "run%231%2050%25.png".
    nb::object raw = rt::cached_import("os").attr("fsencode")(name);
    return rt::cached_import("urllib.parse").attr("quote")(raw, nb::arg("safe") = "");
}

nb::object create_interactive_html(nb::handle self, nb::handle image_path, nb::handle output_html,
                                   nb::handle embed_image) {
    rt::require_text(image_path, "image_path");
    rt::optional_text(output_html, "output_html");
    if (!zn::exists(image_path)) zn::raise_path(PyExc_FileNotFoundError, "Image file not found: ", image_path);
    nb::object out = nb::borrow(output_html);
    auto [stem, suffix] = split_name(image_path);
    if (out.is_none()) out = zn::join({stem, nb::str("_boundary_tool.html")});
    nb::object name = zn::os_path().attr("basename")(image_path);
    // An embedded picture travels inside the page. Otherwise the page holds only the file name, so
    // it must stay in the same folder as the picture.
    nb::object src = rt::truthy(embed_image) ? self.attr("image_to_base64")(image_path) : relative_url(name);
    nb::object text = self.attr("_generate_html_template")(src, name);
    zn::write_text(out, text);
    zn::say("Interactive HTML boundary tool created: ", out);
    return out;
}

// An ordinary failure to open the browser does not reach the caller: the path is printed for
// opening by hand, so process_input_file can still return its results.
void open_in_browser(nb::handle, nb::handle html_path) {
    rt::require_text(html_path, "html_path");
    try {
        zn::open_file_url(html_path);
        zn::say("Opened boundary tool in browser: ", html_path);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        nb::str text(e.value());
        zn::say("Could not open browser: ", text);
        zn::say("Please manually open: ", html_path);
    }
}

}  // namespace

namespace {

nb::object process_input_file(nb::handle self, nb::handle input_path, nb::handle output_dir, nb::handle grid_step,
                              nb::handle open_browser, nb::handle embed_image) {
    rt::require_text(input_path, "input_path");
    rt::optional_text(output_dir, "output_dir");
    rt::require_int(grid_step, "grid_step");
    if (!zn::exists(input_path)) zn::raise_path(PyExc_FileNotFoundError, "Input file not found: ", input_path);
    nb::object kind = self.attr("get_file_type")(input_path);
    auto [stem, suffix] = split_name(input_path);
    if (kind.equal(nb::str("unknown"))) zn::raise_path(PyExc_ValueError, "Unsupported file format: ", suffix);
    // The last of the checks, all made before makedirs, so a refused input leaves no folder or
    // files behind. create_grid_reference_image tests the step again, but by then a video's frame
    // would already be written.
    zn::require_positive_step(grid_step);

    nb::handle path = zn::os_path();
    nb::object folder = nb::borrow(output_dir);
    if (folder.is_none()) {
        folder = path.attr("dirname")(input_path);
        // dirname of a bare name such as "frame.jpg" is empty, and makedirs fails on an empty
        // path.
        if (!rt::truthy(folder)) folder = nb::str(".");
    }
    rt::cached_import("os").attr("makedirs")(folder, nb::arg("exist_ok") = true);
    // Names are built from the original input's stem: "clip.mp4" into "out" gives
    // "clip_first_frame.jpg", "clip_grid_reference.jpg" and "clip_boundary_tool.html" there. Left
    // to their defaults, the steps would add ending upon ending and write to the current folder.
    auto output = [&](const char *ending) { return path.attr("join")(folder, zn::join({stem, nb::str(ending)})); };

    nb::dict outputs;
    // A video needs its frame written out first; an image serves as its own frame and is not
    // copied.
    if (kind.equal(nb::str("video")))
        outputs["frame"] = self.attr("extract_first_frame")(input_path, output("_first_frame.jpg"));
    else
        outputs["frame"] = input_path;
    outputs["grid_reference"] =
        self.attr("create_grid_reference_image")(outputs["frame"], output("_grid_reference.jpg"), grid_step);
    // The page shows the picture with the grid, not the bare frame, and lands in the same folder,
    // which the form without embedding relies on.
    outputs["html_tool"] = self.attr("create_interactive_html")(outputs["grid_reference"],
                                                                output("_boundary_tool.html"), embed_image);
    if (rt::truthy(open_browser)) self.attr("open_in_browser")(outputs["html_tool"]);
    return std::move(outputs);
}

constexpr const char *kEpilog = R"(
Examples:
  # Process a video file
  zone_canvas --input video.mp4 --output ./boundaries/
  
  # Process an image file with custom grid spacing
  zone_canvas --input frame.jpg --grid-step 25
  
  # Create tool without opening browser
  zone_canvas --input video.mp4 --no-browser
  
  # Create tool with external image reference (not embedded)
  zone_canvas --input video.mp4 --no-embed
        )";

nb::object parse_arguments() {
    nb::handle argparse = rt::cached_import("argparse");
    nb::object parser = argparse.attr("ArgumentParser")(
        nb::arg("prog") = "zone_canvas",
        nb::arg("description") = "Boundary Drawing Tool - Create interactive tools for defining zones and boundaries",
        nb::arg("formatter_class") = argparse.attr("RawDescriptionHelpFormatter"), nb::arg("epilog") = kEpilog);
    nb::object add = parser.attr("add_argument");
    add("--input", "-i", nb::arg("required") = true, nb::arg("help") = "Input video or image file");
    add("--output", "-o", nb::arg("help") = "Output directory for generated files");
    // argparse turns "25" into an int, which require_int expects. Zero and negative numbers pass
    // here and are refused in process_input_file.
    add("--grid-step", nb::arg("type") = rt::cached_import("builtins").attr("int"), nb::arg("default") = 50,
        nb::arg("help") = "Grid line spacing in pixels (default: 50)");
    add("--no-browser", nb::arg("action") = "store_true", nb::arg("help") = "Do not open the tool in browser automatically");
    add("--no-embed", nb::arg("action") = "store_true", nb::arg("help") = "Do not embed image as base64 in HTML");
    return parser.attr("parse_args")();
}

void print_summary(nb::handle outputs, bool browser) {
    nb::str rule("============================================================");
    zn::say("");
    zn::say(rule);
    zn::say("🎯 Boundary Drawing Tool - Results");
    zn::say(rule);
    for (auto [key, value] : nb::borrow<nb::dict>(outputs)) {
        // "grid_reference" becomes "Grid_Reference" and then "Grid Reference".
        nb::object label = key.attr("title")().attr("replace")("_", " ");
        zn::say(zn::join({label, nb::str(": "), value}));
    }
    for (const char *line : {"", "📝 Instructions:", "1. Use the interactive HTML tool to draw zones",
                             "2. Select zone types (queue, staff, entry, exit, etc.)",
                             "3. Click on the image to add points", "4. Right-click or press Enter to complete a zone",
                             "5. Copy the generated code for use in your applications", ""})
        zn::say(line);
    zn::say(browser ? "🌐 Tool opened in browser: " : "🌐 Open this file in browser: ", outputs["html_tool"]);
}

nb::handle tool_class;  // BoundaryDrawingTool, kept for good

void main_entry() {
    zn::run_console(
        [] {
            nb::object args = parse_arguments();
            bool browser = !rt::truthy(args.attr("no_browser"));
            // Without --output, output_dir is None and the files go beside the input. The two
            // negative options are turned round here.
            nb::object outputs = tool_class().attr("process_input_file")(
                nb::arg("input_path") = args.attr("input"), nb::arg("output_dir") = args.attr("output"),
                nb::arg("grid_step") = args.attr("grid_step"), nb::arg("open_browser") = browser,
                nb::arg("embed_image") = !rt::truthy(args.attr("no_embed")));
            print_summary(outputs, browser);
            return 0;
        },
        true);
}

// Entries are lower case with the dot, the form get_file_type looks for. Each instance gets new
// lists, so editing one does not affect another.
nb::dict supported_formats() {
    nb::dict formats;
    formats["video"] = nb::list(nb::make_tuple(".mp4", ".avi", ".mov", ".mkv", ".wmv", ".flv", ".webm"));
    formats["image"] = nb::list(nb::make_tuple(".jpg", ".jpeg", ".png", ".bmp", ".tiff", ".tif"));
    return formats;
}

}  // namespace

TALOMA_MODULE(zone_canvas, m,
              "Zone drawing tool: turns an image or a video's first frame into an HTML page for drawing zones; "
              "also the zone_canvas command.") {
    // The tool's pictures go through OpenCV (and so NumPy); without them it does not load.
    rt::cached_import("numpy");
    rt::cached_import("cv2");
    // Must succeed before a page can be generated, as generate_html_template reads the pieces
    // without checking them.
    cut_page();
    nb::handle none = Py_None;

    // dynamic_attr gives instances a dict, without which __init__ could not set supported_formats.
    // The none() marks below let None through to the functions, which do their own argument
    // checks.
    auto cls = nb::class_<BoundaryDrawingTool>(
        m, "BoundaryDrawingTool", nb::dynamic_attr(),
        "A comprehensive tool for drawing boundaries, polygons, and lines on video frames or images.\n"
        "Supports multiple zones with custom tags like queue, staff, entry, exit, restricted zone, etc.");
    cls.def("__init__",
            [](BoundaryDrawingTool *p) {
                // nanobind supplies raw memory, so the object is constructed in place before find
                // looks up its Python instance to set the attribute.
                new (p) BoundaryDrawingTool();
                nb::find(p).attr("supported_formats") = supported_formats();
            })
        .def("extract_first_frame", &extract_first_frame, nb::sig("def extract_first_frame(self, video_path: str, output_path: str | None = None) -> str"), nb::arg("video_path").none(),
             nb::arg("output_path").none() = none, "Extract the first frame of a video and save it as an image.")
        .def("create_grid_reference_image", &create_grid_reference_image, nb::sig("def create_grid_reference_image(self, frame_path: str, output_path: str | None = None, grid_step: int = 50) -> str"), nb::arg("frame_path").none(),
             nb::arg("output_path").none() = none, nb::arg("grid_step").none() = 50,
             "Draw a labelled coordinate grid over an image and save it.")
        .def("image_to_base64", &image_to_base64, nb::sig("def image_to_base64(self, image_path: str) -> str"), nb::arg("image_path").none(),
             "Return an image file as a Base64 data URL.")
        .def("create_interactive_html", &create_interactive_html, nb::sig("def create_interactive_html(self, image_path: str, output_html: str | None = None, embed_image: bool = True) -> str"), nb::arg("image_path").none(),
             nb::arg("output_html").none() = none, nb::arg("embed_image").none() = true,
             "Write the interactive zone drawing page for an image.")
        .def("_generate_html_template", &generate_html_template, nb::sig("def _generate_html_template(self, image_src: str, image_name: str) -> str"), nb::arg("image_src").none(),
             nb::arg("image_name").none(), "Return the drawing page's text.")
        .def("open_in_browser", &open_in_browser, nb::sig("def open_in_browser(self, html_path: str) -> None"), nb::arg("html_path").none(),
             "Open a page file in the default web browser.")
        .def("get_file_type", &get_file_type, nb::sig("def get_file_type(self, file_path: str) -> str"), nb::arg("file_path").none(),
             "Classify a path as 'video', 'image' or 'unknown' by its suffix.")
        .def("process_input_file", &process_input_file, nb::sig("def process_input_file(self, input_path: str, output_dir: str | None = None, grid_step: int = 50, open_browser: bool = True, embed_image: bool = True) -> dict[str, str]"), nb::arg("input_path").none(),
             nb::arg("output_dir").none() = none, nb::arg("grid_step").none() = 50,
             nb::arg("open_browser").none() = true, nb::arg("embed_image").none() = true,
             "Process an input video or image file and create the boundary drawing tool.");
    tool_class = cls.inc_ref();
    m.def("main", &main_entry, nb::sig("def main() -> None"), "Main function for command line usage.");
}
