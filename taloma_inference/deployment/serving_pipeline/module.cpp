// taloma_inference.deployment.serving_pipeline: ApplicationDeployment, Aggregator,
// InferencePipelineConfig, InferencePipeline and InferencePipelineManager.
#include "common.hpp"

namespace taloma::serving_pipeline {

namespace {

PyObject *this_module = nullptr;  // kept for good, like every loaded module

struct ImportedNames {
    const char *module;
    std::initializer_list<const char *> names;
};

// Names taken over from other Python modules when this one loads. imported() finds a name only if
// it is an attribute of this module, so a new outside class or function used that way needs an
// entry here.
const ImportedNames kImports[] = {
    {"taloma_inference.deployment.camera_registry",
     {"CameraManager", "Camera", "CameraGroup", "CameraGroupConfig", "CameraConfig"}},
    {"taloma_inference.deployment.gateway_registry",
     {"StreamingGatewayManager", "StreamingGateway", "StreamingGatewayConfig"}},
    {"taloma_common.utils", {"handle_response"}},
};

// The characters RFC 3986 leaves unescaped. Plain range tests keep the result independent of the
// locale, and bytes of 0x80 and above fall outside the ranges, so non-ASCII text gets escaped.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

nb::tuple answer(nb::handle result, nb::handle error, nb::handle message) {
    return nb::make_tuple(result, error, message);
}

nb::tuple answer(nb::handle result, std::string_view error, std::string_view message) {
    // Built from pointer and length because a string_view need not end in a null byte.
    return nb::make_tuple(result, nb::str(error.data(), error.size()), nb::str(message.data(), message.size()));
}

nb::tuple failed(const Failure &f) { return answer(nb::none(), f.error, f.message); }

nb::tuple pair(bool ok, const char *message) { return nb::make_tuple(nb::bool_(ok), nb::str(message)); }

// Looks the name up on the module at each call, so a replacement set on the Python module takes
// effect at the next use. import_names must have run first, since it sets this_module.
nb::object imported(const char *name) { return nb::borrow(this_module).attr(name); }

void import_names(nb::module_ &m) {
    // The extra reference is never given back, which keeps the pointer valid for later calls to
    // imported().
    this_module = m.inc_ref().ptr();
    for (const ImportedNames &from : kImports) {
        nb::module_ source = nb::module_::import_(from.module);
        for (const char *name : from.names) {
            // Tested first so that a missing name raises ImportError with the wording of a Python
            // from-import, rather than a bare AttributeError.
            if (!nb::hasattr(source, name))
                rt::raise_text(PyExc_ImportError,
                               std::string("cannot import name '") + name + "' from '" + from.module + "'");
            m.attr(name) = source.attr(name);
        }
    }
}

Answer handle_response(nb::handle reply, const char *success, const char *failure) {
    nb::object out[3];
    // Calls the Python helper of the same name, which must give three values. They are read as
    // result, error and message, in that order.
    rt::unpack(imported("handle_response")(reply, success, failure), out, 3);
    return Answer{std::move(out[0]), std::move(out[1]), std::move(out[2])};
}

// Appends the id to the prefix as one percent-encoded path segment, working on its UTF-8 bytes.
// "a/b c" becomes "a%2Fb%20c", so a slash inside an id cannot add a path level. The id must be a
// str: another type, or text that has no UTF-8 form, raises. An empty id yields the prefix alone,
// so callers test for emptiness themselves.
nb::str path_with_id(const char *prefix, nb::handle id) {
    Py_ssize_t n = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(id.ptr(), &n);
    if (!utf8) throw nb::python_error();
    std::string_view bytes(utf8, static_cast<size_t>(n));
    // "." and ".." would be folded into the path by clients and servers alike.
    bool dots_only = !bytes.empty() && bytes.find_first_not_of('.') == std::string_view::npos;
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string path(prefix);
    for (unsigned char c : bytes) {
        // A dot is escaped only when the id consists of nothing but dots: ".." becomes "%2E%2E",
        // while "v1.2" stays as it is.
        if (unreserved(c) && !(dots_only && c == '.')) {
            path += static_cast<char>(c);
        } else {
            path += '%';
            // High half of the byte first, then the low half: a slash is 0x2F and gives "2" and
            // "F".
            path += hex[c >> 4];
            path += hex[c & 15];
        }
    }
    return nb::str(path.data(), path.size());
}

nb::object optional_attr(nb::handle obj, const char *name) {
    PyObject *v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) return nb::steal(v);
    // Only AttributeError counts as absent. Another error, such as one raised inside a property,
    // still goes to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::none();
}

// None, "" and "   " are blank. A truthy value that is not a str, such as 5, is not, because only
// strings are stripped.
bool blank(nb::handle v) {
    if (!rt::truthy(v)) return true;
    return PyUnicode_Check(v.ptr()) && !rt::truthy(v.attr("strip")());
}

// Gives (ok, message) for the first rule broken, in the order configuration, name, applications,
// application ids. Fields are read as attributes, so an object lacking one raises instead of
// getting a verdict. Aggregators are not looked at.
nb::tuple validate_config(nb::handle config) {
    if (!rt::truthy(config)) return pair(false, "Pipeline configuration is missing");
    if (blank(config.attr("name"))) return pair(false, "Pipeline name is required");
    nb::object applications = config.attr("applications");
    if (!rt::truthy(applications)) return pair(false, "At least one application is required");
    for (nb::handle app : applications) {
        if (blank(app.attr("application_id"))) return pair(false, "Application ID is required for all applications");
    }
    return pair(true, "Valid configuration");
}

}  // namespace taloma::serving_pipeline

TALOMA_MODULE(serving_pipeline, m,
              "Inference pipeline management: the pipeline records and the objects that create, start, stop and "
              "list pipelines through the backend.") {
    namespace sp = taloma::serving_pipeline;
    // Runs first so that a failed import stops the load before any class is bound. It also sets
    // the module pointer that each new InferencePipeline needs when its registries are built.
    sp::import_names(m);
    sp::bind_records(m);
    sp::bind_pipeline(m);
    sp::bind_manager(m);
}
