// TalomaTritonServer: construction, model repository and model download.
#include <array>
#include <string>

#include "bridge.hpp"

namespace taloma::triton {

// Prepares what the Triton server will serve. Construction copies the deployment's identifiers
// from the job tracker, chooses the protocol, counts the GPUs and starts the image pull, whose
// process is checked only at launch. The repository step then makes a versioned folder for the
// model, and the download step puts the file there under a name chosen by export format. PyTorch
// files are turned into TorchScript in place and OpenVINO archives are unpacked beside the
// download. Steps share their results through attributes of the Python object, so construction
// must come first.
void log_failure(const char *what, nb::handle exc) {
    if (!rt::is_ordinary(exc)) return;
    rt::root_logger().log_exc(rt::ERROR, std::string(what) + rt::str(exc), exc);
}

nb::object os_path() { return nb::borrow(rt::cached_import("os.path")); }

nb::object attr_or_none(nb::handle obj, const char *name) {
    return nb::hasattr(obj, name) ? nb::object(obj.attr(name)) : nb::none();
}

namespace {

const rt::Logger &root() { return rt::root_logger(); }

void info(const std::string &m) { root().info(m); }

// Looked up at each call, so settings changed on the Python module are seen.
nb::object module_setting(const char *name) {
    return rt::cached_import("taloma_inference.deploy.server.inference.triton_bridge").attr(name);
}

// Export format to model file name, in the order the error line lists them.
constexpr std::array<std::pair<const char *, const char *>, 5> model_map{{
    {"onnx", "model.onnx"},
    {"torchscript", "model.pt"},
    {"pytorch", "model.pt"},
    {"tensorrt", "model.engine"},
    {"openvino", "model_openvino.zip"},
}};

// The comparison is exact, so callers pass the format in lower case. An unknown format gives a
// null pointer, which the caller must test.
const char *model_file_for(const std::string &format) {
    for (auto &[key, file] : model_map)
        if (format == key) return file;
    return nullptr;
}

// Builds text in the style of a Python list: "['onnx', 'torchscript', ...]".
std::string supported_formats() {
    std::string out = "[";
    for (size_t i = 0; i < model_map.size(); ++i) out += (i ? ", '" : "'") + std::string(model_map[i].first) + "'";
    return out + "]";
}

// Uses Python's own lower(), so a value without that method raises AttributeError.
std::string lower_text(nb::handle v) { return nb::cast<std::string>(v.attr("lower")()); }

// The model folder must lie directly under the repository root.
void check_model_id(nb::handle model_id) {
    if (!PyUnicode_Check(model_id.ptr()))
        rt::raise_text(PyExc_ValueError, "Model id must be text, got " + rt::type_name(model_id));
    std::string id = nb::cast<std::string>(model_id);
    nb::handle path = rt::cached_import("os");
    std::string sep = nb::cast<std::string>(path.attr("sep"));
    nb::object alt = path.attr("altsep");
    bool has_sep = id.find(sep) != std::string::npos || id.find('/') != std::string::npos ||
                   (!alt.is_none() && id.find(nb::cast<std::string>(alt)) != std::string::npos);
    // The id is joined to the base path later, where "..", or an absolute path, would lead out of
    // the repository. "m1" passes, while "a/b" is refused on each platform because '/' is tested
    // besides the system's separator.
    if (id.empty() || id == "." || id == ".." || has_sep)
        rt::raise_text(PyExc_ValueError, "Model id " + rt::repr(model_id) +
                                             " is not a single folder name: it must be non-empty, hold no path "
                                             "separator and not be '.' or '..'");
}

void extract_openvino(const nb::object &archive_path, const nb::object &version_dir) {
    info("Starting OpenVINO model extraction");
    nb::object target = os_path().attr("join")(version_dir, "model_openvino");
    // zipfile drops absolute prefixes and ".." parts of member names, so every member
    // lands inside the target folder.
    nb::object archive = rt::cached_import("zipfile").attr("ZipFile")(archive_path, "r");
    // The archive is closed on failure as well, and the error then goes on unchanged.
    try {
        archive.attr("extractall")(target);
    } catch (...) {
        archive.attr("close")();
        throw;
    }
    archive.attr("close")();
    info("OpenVINO model extracted successfully");
}

}  // namespace

void server_init(ServerSelf self, nb::object job_tracker, nb::object trust_pickled_model) {
    // Checked before anything is built, so a wrong type leaves no half-filled object.
    rt::require_bool(trust_pickled_model, "trust_pickled_model");
    // nanobind hands a custom __init__ raw storage, and the C++ instance has to be constructed in
    // it.
    new (self.p) TalomaTritonServer();
    nb::handle h = self.h;
    h.attr("trust_pickled_model") = trust_pickled_model;
    rt::cached_import("taloma_common.utils").attr("dependencies_check")("torch");
    nb::object torch = nb::module_::import_("torch");
    info("Initializing TalomaTritonServer");
    h.attr("job_tracker") = job_tracker;
    nb::object details = job_tracker.attr("action_details");
    h.attr("action_details") = details;
    // The three identifiers are required: a missing key raises KeyError here rather than at a
    // later step.
    h.attr("model_id") = details["_idModelDeploy"];
    h.attr("deployment_id") = details["_idDeployment"];
    h.attr("deployment_instance_id") = details["_idModelDeployInstance"];
    info("Model ID: " + rt::str(h.attr("model_id")));
    info("Deployment ID: " + rt::str(h.attr("deployment_id")));
    info("Deployment Instance ID: " + rt::str(h.attr("deployment_instance_id")));

    std::string server_type = lower_text(details.attr("get")("server_type", "rest"));
    // Any text containing "grpc" selects gRPC, so "GRPC-v2" does too. Everything else, unknown
    // names included, falls back to REST.
    const char *protocol = server_type.find("grpc") != std::string::npos ? "grpc" : "rest";
    h.attr("connection_protocol") = protocol;
    info(std::string("Using connection protocol: ") + protocol);

    nb::object job_params = job_tracker.attr("get_job_params")();
    h.attr("job_params") = job_params;
    root().lazy(rt::DEBUG, [&] { return "Job parameters: " + rt::str(job_params); });

    nb::object gpus = torch.attr("cuda").attr("device_count")();
    // Read again when a PyTorch model is compiled and when the container's GPU option is chosen.
    h.attr("gpus_count") = gpus;
    info("Found " + rt::str(gpus) + " GPUs available for inference");

    // Only the process handle is kept here. The pull can go on while the model is prepared, and
    // check_triton_docker_image waits for its result.
    h.attr("docker_pull_process") =
        rt::cached_import("taloma.container_kit").attr("pull_docker_image")(module_setting("TRITON_DOCKER_IMAGE"));
}

nb::object create_model_repository(nb::handle self) {
    return logged("Failed to create model repository: ", [&] {
        nb::object model_id = self.attr("model_id");
        // Must precede the joins below, since os.path.join drops the base when the second part is
        // absolute.
        check_model_id(model_id);
        nb::object base = module_setting("BASE_PATH");
        nb::object model_dir = os_path().attr("join")(base, model_id);
        // Triton looks for numbered version folders inside each model folder.
        nb::object version_dir = os_path().attr("join")(model_dir, "1");
        info("Creating model repository structure:");
        info("Base path: " + rt::str(base));
        info("Model directory: " + rt::str(model_dir));
        info("Version directory: " + rt::str(version_dir));
        // An existing folder is accepted, so a repeated set-up for the same model does not fail
        // here.
        rt::cached_import("os").attr("makedirs")(version_dir, nb::arg("exist_ok") = true);
        info("Model repository directories created successfully");
        return nb::object(nb::make_tuple(model_dir, version_dir));
    });
}

void download_model(nb::handle self, nb::object model_version_dir) {
    logged("Model download failed: ", [&] {
        nb::object tracker = self.attr("job_tracker");
        std::string format = lower_text(tracker.attr("export_format"));
        info("Downloading model with runtime framework: " + format);
        const char *file = model_file_for(format);
        // Tested before any path is built or any byte fetched.
        if (!file) {
            root().error("Runtime framework '" + format + "' not supported. Supported frameworks: " +
                         supported_formats());
            rt::raise_text(PyExc_ValueError, "Unsupported runtime framework: " + format);
        }
        nb::object path = os_path().attr("join")(model_version_dir, file);
        info("Downloading model to path: " + rt::str(path));
        const char *model_type = rt::truthy(tracker.attr("is_exported")) ? "exported" : "trained";
        info(std::string("Model type: ") + model_type);
        tracker.attr("download_model")(path, nb::arg("model_type") = model_type);
        info("Model download completed successfully");
        // "torchscript" is stored under the same file name but skips this step, as it needs no
        // conversion.
        if (format == "pytorch") self.attr("compile_torch_model")(path);
        if (format == "openvino") extract_openvino(path, model_version_dir);
    });
}

namespace {

// For a file that the restricted load rejects while pickled models are not allowed.
const char *const pickle_refused =
    "The PyTorch model file is a pickled model object, which is not unpickled by default (unpickling runs "
    "code from the file): export the model as TorchScript, or construct TalomaTritonServer with "
    "trust_pickled_model=True for a model file from a trusted source";
// Used both when the restricted load succeeds and when a permitted full load yields something that
// is not a module.
const char *const state_dict_refused =
    "The PyTorch model file holds weights only (a state dict), with no model to compile: export the model as "
    "TorchScript (trust_pickled_model applies to pickled model objects, not to state dicts)";

// Loads the model only to see whether that works, and drops it. An ordinary error means "not
// TorchScript", so a missing file also gives false and shows up in the torch.load that follows;
// other exceptions, such as an interrupt, pass through.
bool is_torchscript(const nb::object &torch, const nb::object &path, const nb::object &location) {
    try {
        torch.attr("jit").attr("load")(path, nb::arg("map_location") = location);
        return true;
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        return false;
    }
}

}  // namespace

void compile_torch_model(nb::handle self, nb::object model_path) {
    nb::object torch = nb::module_::import_("torch");
    info("Compiling PyTorch model");
    // The comparison returns -1 on error, which reads as false here, so the pending Python error
    // is tested on the next line.
    bool on_gpu = PyObject_RichCompareBool(self.attr("gpus_count").ptr(), nb::int_(0).ptr(), Py_GT) == 1;
    if (PyErr_Occurred()) throw nb::python_error();
    // Without a GPU the tensors must be mapped to the CPU, or a file saved from a GPU would not
    // load.
    nb::object location = on_gpu ? nb::none() : nb::object(torch.attr("device")("cpu"));
    // Already TorchScript: the file is served as it is.
    if (is_torchscript(torch, model_path, location)) {
        info("PyTorch model compiled successfully");
        return;
    }
    nb::object model;
    // A full load can run code from the file, so it happens only when the constructor was told to
    // allow it.
    if (rt::truthy(self.attr("trust_pickled_model"))) {
        model = on_gpu ? torch.attr("load")(model_path, nb::arg("weights_only") = false)
                       : torch.attr("load")(model_path, nb::arg("map_location") = location,
                                            nb::arg("weights_only") = false);
    } else {
        try {
            // The result is discarded; the load serves to pick the right message. UnpicklingError
            // points to a pickled object, success to bare weights, and both end in ValueError.
            torch.attr("load")(model_path, nb::arg("map_location") = location, nb::arg("weights_only") = true);
        } catch (nb::python_error &e) {
            if (!e.matches(rt::cached_import("pickle").attr("UnpicklingError").ptr())) throw;
            rt::raise_with_cause(PyExc_ValueError, pickle_refused, e.value());
        }
        rt::raise_text(PyExc_ValueError, state_dict_refused);
    }
    if (!nb::isinstance(model, torch.attr("nn").attr("Module"))) rt::raise_text(PyExc_ValueError, state_dict_refused);
    // Evaluation mode is set before scripting, so that layers such as dropout are saved with their
    // inference behaviour.
    model.attr("eval")();
    nb::object scripted = torch.attr("jit").attr("script")(model);
    // Overwrites the downloaded file, so Triton finds TorchScript under the expected name and a
    // second call returns early.
    scripted.attr("save")(model_path);
    info("PyTorch model compiled successfully");
}

}  // namespace taloma::triton
