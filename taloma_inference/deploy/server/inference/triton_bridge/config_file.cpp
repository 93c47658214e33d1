// TalomaTritonServer: configuration parameters and the model's config.pbtxt.
#include <array>
#include <cstdio>
#include <string>

#include "bridge.hpp"

namespace taloma::triton {

namespace {

void info(const std::string &m) { rt::root_logger().info(m); }

// Keys are lower case because write_config_file lowers the export format before comparing, so
// "ONNX" finds "onnx". Two keys share pytorch_libtorch, and that platform value, not the key,
// decides whether the tensor block is written.
constexpr std::array<std::pair<const char *, const char *>, 5> platform_map{{
    {"onnx", "onnxruntime_onnx"},
    {"tensorrt", "tensorrt_plan"},
    {"pytorch", "pytorch_libtorch"},
    {"torchscript", "pytorch_libtorch"},
    {"openvino", "openvino"},
}};

// Data types the server's model configuration knows.
constexpr std::array<const char *, 14> triton_types{
    "TYPE_BOOL",  "TYPE_UINT8", "TYPE_UINT16", "TYPE_UINT32", "TYPE_UINT64", "TYPE_INT8", "TYPE_INT16",
    "TYPE_INT32", "TYPE_INT64", "TYPE_FP16",   "TYPE_FP32",   "TYPE_FP64",   "TYPE_STRING", "TYPE_BF16"};

// Being noreturn lets data_type end on a call to this without a return statement. The message
// carries the repr of the value, so the text '8' and the number 8 look different in the error.
[[noreturn]] void refuse(const char *param, nb::handle v, const char *expected) {
    rt::raise_text(PyExc_ValueError, std::string(param) + " must be " + expected + ", got " + rt::repr(v));
}

// Values land in the file as written, so only whole numbers pass (a bool is refused).
std::string whole(const char *param, nb::handle v) {
    // Python's bool is a subclass of int, so PyLong_Check alone would let True through and put the
    // word True where a number belongs.
    if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) refuse(param, v, "a whole number");
    return rt::str(v);
}

// The match is exact and case-sensitive, so "type_fp32" is refused. An accepted name is written
// unquoted, as an enum value.
std::string data_type(const char *param, nb::handle v) {
    std::string t = nb::cast<std::string>(v);
    for (const char *name : triton_types)
        if (t == name) return t;
    refuse(param, v, "a Triton data type name (TYPE_FP32, TYPE_INT8, ...)");
}

// A protobuf text-format string literal; ordinary ids come out unchanged.
std::string quoted(nb::handle v) {
    // Without this check a number or None would reach the cast below and fail there with an error
    // that doesn't name model_id.
    if (!PyUnicode_Check(v.ptr())) refuse("model_id", v, "text");
    std::string out = "\"";
    // Walking unsigned bytes matters: UTF-8 bytes from 0x80 up would be negative in a signed char,
    // pass the c < 0x20 test and be escaped. Here they are copied through unchanged.
    for (unsigned char c : nb::cast<std::string>(v)) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    // Five bytes hold the backslash, three octal digits and the terminator. The
                    // fixed three digits keep a following digit out of the escape: byte 0x01
                    // followed by "7" becomes \0017, which reads back as the same two characters.
                    char buf[5];
                    std::snprintf(buf, sizeof buf, "\\%03o", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

bool greater(nb::handle a, long b) {
    // The comparison returns -1 with a Python error set when it fails, so that case has to be
    // thrown before the result is read as a yes or no.
    int r = PyObject_RichCompareBool(a.ptr(), nb::int_(b).ptr(), Py_GT);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// A block of the file: a line break, its lines each ending in a line break, then the indent run.
struct Block {
    // Each block opens with a line break and done() closes with the bare indent, so joining blocks
    // leaves a whitespace-only line between them. Block(12).line("x").done() gives a break, 12
    // spaces, "x", a break and 12 more spaces.
    std::string text = "\n";
    std::string pad;
    explicit Block(int indent) : pad(indent, ' ') {}
    Block &line(const std::string &l, int extra = 0) {
        // extra is added to the block's own indent: a line with extra 4 in a Block(16) starts
        // after 20 spaces.
        text += pad + std::string(static_cast<size_t>(extra), ' ') + l + "\n";
        return *this;
    }
    Block &blank() {
        text += "\n";
        return *this;
    }
    std::string done() { return text + pad; }
};

std::string pytorch_block(nb::handle image_size, nb::handle num_classes, nb::handle in_type, nb::handle out_type) {
    // All values are checked before any text is built, and image_size must be indexable with at
    // least two entries. For [640, 640] and 3 classes the dims become [ 3, 640, 640 ] and [ 3 ].
    // The batch dimension is left out because Triton adds it itself when max_batch_size is above
    // zero.
    std::string first = whole("image_size", image_size[0]), second = whole("image_size", image_size[1]);
    std::string classes = whole("num_classes", num_classes);
    std::string in = data_type("input_data_type", in_type), out = data_type("output_data_type", out_type);
    return Block(16)
        .line("# Input configuration")
        .line("input [")
        .line("{")
        .line("name: \"input__0\"")
        .line("data_type: " + in)
        .line("dims: [ 3, " + first + ", " + second + " ]")
        .line("}")
        .line("]")
        .blank()
        .line("# Output configuration")
        .line("output [")
        .line("{")
        .line("name: \"output__0\"", 4)
        .line("data_type: " + out, 4)
        .line("dims: [ " + classes + " ]", 4)
        .line("}")
        .line("]")
        .done();
}

// Each element goes through whole(), so one bad entry refuses the whole list. [2, 4, 8] gives "[2,
// 4, 8]" and an empty list gives "[]".
std::string batch_list(nb::handle sizes) {
    std::string out = "[";
    bool first = true;
    for (nb::handle v : sizes) {
        out += (first ? "" : ", ") + whole("preferred_batch_size", v);
        first = false;
    }
    return out + "]";
}

// Protobuf text format accepts True and False with a capital letter as booleans.
const char *truth(nb::handle v) { return rt::truthy(v) ? "True" : "False"; }

}  // namespace

nb::object get_config_params(nb::handle self) {
    return logged("Failed to get configuration parameters: ", [&] {
        info("Retrieving configuration parameters");
        nb::object tracker = self.attr("job_tracker");
        nb::object input_size = tracker.attr("get_input_size")();
        nb::object categories = tracker.attr("get_index_to_category")(tracker.attr("is_exported"));
        size_t num_classes = nb::len(categories);
        info("Retrieved input size: " + rt::str(input_size));
        info("Retrieved number of classes: " + std::to_string(num_classes));
        nb::dict params;
        params["max_batch_size"] = 8;
        params["num_model_instances"] = 1;
        // The tracker gives a single size, used for both sides: 640 becomes [640, 640].
        params["image_size"] = nb::list(nb::make_tuple(input_size, input_size));
        params["num_classes"] = num_classes;
        params["input_data_type"] = "TYPE_FP32";
        params["output_data_type"] = "TYPE_FP32";
        params["dynamic_batching"] = false;
        params["preferred_batch_size"] = nb::list(nb::make_tuple(2, 4, 8));
        params["max_queue_delay_microseconds"] = 100;
        params["input_pinned_memory"] = true;
        params["output_pinned_memory"] = true;
        nb::object job_params = self.attr("job_params");
        // dict.update also accepts a sequence of key/value pairs, so the type is checked first to
        // hold job_params to a real mapping.
        if (!nb::isinstance(job_params, rt::cached_import("collections.abc").attr("Mapping")))
            rt::raise_text(PyExc_TypeError, "job_params must be a map, got " + rt::type_name(job_params));
        // This has to follow the defaults so that job values win. Keys without a default are added
        // too.
        params.attr("update")(job_params);
        rt::root_logger().lazy(rt::DEBUG, [&] { return "Final configuration parameters: " + rt::str(params); });
        return nb::object(params);
    });
}

void write_config_file(nb::handle self, nb::object model_dir, nb::object max_batch_size,
                       nb::object num_model_instances, nb::object image_size, nb::object num_classes,
                       nb::object input_data_type, nb::object output_data_type, nb::object dynamic_batching,
                       nb::object preferred_batch_size, nb::object max_queue_delay_microseconds,
                       nb::object input_pinned_memory, nb::object output_pinned_memory) {
    // These checks run before the logged wrapper is entered, and they cover types only. Values are
    // checked later, where each one is written.
    rt::require_text(model_dir, "model_dir");
    rt::require_text(input_data_type, "input_data_type");
    rt::require_text(output_data_type, "output_data_type");
    rt::require_list(preferred_batch_size, "preferred_batch_size");
    rt::require_int(max_queue_delay_microseconds, "max_queue_delay_microseconds");
    logged("Failed to write config file: ", [&] {
        std::string framework = nb::cast<std::string>(self.attr("job_tracker").attr("export_format").attr("lower")());
        info("Starting to write Triton config file");
        const char *platform = nullptr;
        // The keys are unique, so scanning on after a match is harmless. The values are string
        // literals, so platform stays valid after the loop.
        for (auto &[key, value] : platform_map)
            if (framework == key) platform = value;
        if (!platform) {
            rt::root_logger().error("Runtime framework '" + framework + "' not found in platform map");
            rt::raise_text(PyExc_ValueError, "Unsupported runtime framework: " + framework);
        }
        nb::object path = os_path().attr("join")(model_dir, "config.pbtxt");
        info("Writing config to: " + rt::str(path));

        // The whole text is assembled in memory before the file is opened. Mode "w" truncates on
        // opening, so a value refused in any block leaves an existing config.pbtxt as it was.
        std::string text = Block(12)
                               .line("name: " + quoted(self.attr("model_id")))
                               .line(std::string("platform: \"") + platform + "\"")
                               .line("max_batch_size: " + whole("max_batch_size", max_batch_size))
                               .done();
        // Wrapping platform in std::string compares the characters rather than the pointers. For
        // other platforms image_size, num_classes and the data types are not written, and their
        // values are not checked.
        if (std::string(platform) == "pytorch_libtorch") {
            info("Adding PyTorch-specific configuration");
            text += pytorch_block(image_size, num_classes, input_data_type, output_data_type);
        }
        // Converted ahead of the test so that a bad count is refused even when no instance group
        // is written, and so that greater() compares a real integer. A count of 1 or less adds no
        // block, and gpus_count is then not read.
        std::string instances = whole("num_model_instances", num_model_instances);
        if (greater(num_model_instances, 1)) {
            const char *kind = greater(self.attr("gpus_count"), 0) ? "KIND_GPU" : "KIND_CPU";
            info("Adding instance group configuration for " + instances + " " + kind + " instances");
            text += Block(16)
                        .line("# Instance groups for GPU/CPU execution")
                        .line("instance_group [")
                        .line("{")
                        .line("count: " + instances, 4)
                        .line(std::string("kind: ") + kind, 4)
                        .line("}")
                        .line("]")
                        .done();
        }
        // When batching is off, the entries of preferred_batch_size are neither written nor
        // checked.
        if (rt::truthy(dynamic_batching)) {
            info("Adding dynamic batching configuration");
            text += Block(16)
                        .line("# Dynamic batching config")
                        .line("dynamic_batching {")
                        .line("preferred_batch_size: " + batch_list(preferred_batch_size), 4)
                        .line("max_queue_delay_microseconds: " + rt::str(max_queue_delay_microseconds), 4)
                        .line("}")
                        .done();
        }
        // The block appears when at least one flag is false, and then states both: true and false
        // give "enable: True" for input and "enable: False" for output. With both true it is left
        // out.
        if (!(rt::truthy(input_pinned_memory) && rt::truthy(output_pinned_memory))) {
            info("Adding pinned memory configuration");
            text += Block(16)
                        .line("optimization {")
                        .line("input_pinned_memory {", 4)
                        .line(std::string("enable: ") + truth(input_pinned_memory), 8)
                        .line("}", 4)
                        .line("output_pinned_memory {", 4)
                        .line(std::string("enable: ") + truth(output_pinned_memory), 8)
                        .line("}", 4)
                        .line("}")
                        .done();
        }
        // The empty newline argument turns off newline translation, so line breaks are written as
        // "\n" on every platform, and the fixed encoding keeps non-ASCII model ids independent of
        // the locale.
        nb::object file = rt::cached_import("builtins").attr("open")(path, "w", nb::arg("encoding") = "utf-8",
                                                                      nb::arg("newline") = "");
        try {
            // Building the Python string decodes the text as UTF-8 and can throw as well, so it
            // sits inside the try and the file is still closed.
            file.attr("write")(nb::str(text.data(), text.size()));
        } catch (...) {
            file.attr("close")();
            throw;
        }
        // Kept outside the try so that a failing close, which may be where buffered text is
        // flushed, is reported without a second close. The success message follows only once the
        // close has worked.
        file.attr("close")();
        info("Config file written successfully");
        info("Config content:\n" + text);
    });
}

}  // namespace taloma::triton
