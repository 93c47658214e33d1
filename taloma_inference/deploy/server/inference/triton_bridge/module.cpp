// Bindings of taloma_inference.deploy.server.inference.triton_bridge.
#include "bridge.hpp"

namespace tt = taloma::triton;
namespace nb = nanobind;

// Defines the Python module: its two settings, the server class and the inference clients. The
// methods are thin wrappers that pass the Python object itself to the C++ functions, which keep
// their state as attributes on it. A caller constructs the server and then calls setup, which runs
// the other steps in order.
TALOMA_MODULE(triton_bridge, m,
              "Triton Inference Server support: model repository, configuration file and container launch, and "
              "REST and gRPC inference clients.") {
    // The C++ code reads both settings back through the module when it needs them. The image is
    // looked up when a server is constructed, for the pull, and again at launch, so a change
    // between the two would start an image that was not pulled here.
    m.attr("TRITON_DOCKER_IMAGE") = "nvcr.io/nvidia/tritonserver:23.08-py3";
    // Relative to the working directory of the process; the launch makes it absolute for docker.
    m.attr("BASE_PATH") = "./model_repository";

    using Self = tt::ServerSelf;
    // Dynamic attributes give the instances a dictionary. Without it, assignments such as
    // model_dir or process from C++ would fail.
    nb::class_<tt::TalomaTritonServer>(m, "TalomaTritonServer", nb::dynamic_attr(),
                                       "Prepares the model repository of one deployed model and starts a Triton "
                                       "server container on it.")
        .def("__init__", &tt::server_init, nb::arg("job_tracker").none(), nb::kw_only(),
             nb::arg("trust_pickled_model").none() = false)
        .def("create_model_repository", [](Self s) { return tt::create_model_repository(s.h); })
        .def("download_model", [](Self s, nb::object dir) { tt::download_model(s.h, std::move(dir)); },
             nb::arg("model_version_dir").none())
        .def("compile_torch_model", [](Self s, nb::object path) { tt::compile_torch_model(s.h, std::move(path)); },
             nb::arg("model_path").none())
        .def("get_config_params", [](Self s) { return tt::get_config_params(s.h); })
        .def(
            "write_config_file",
            [](Self s, nb::object model_dir, nb::object max_batch_size, nb::object num_model_instances,
               nb::object image_size, nb::object num_classes, nb::object input_data_type, nb::object output_data_type,
               nb::object dynamic_batching, nb::object preferred_batch_size, nb::object max_queue_delay_microseconds,
               nb::object input_pinned_memory, nb::object output_pinned_memory, nb::kwargs) {
                // The trailing keyword arguments are accepted but not passed on, which lets setup
                // hand over its whole parameter dictionary.
                tt::write_config_file(s.h, model_dir, max_batch_size, num_model_instances, image_size, num_classes,
                                      input_data_type, output_data_type, dynamic_batching, preferred_batch_size,
                                      max_queue_delay_microseconds, input_pinned_memory, output_pinned_memory);
            },
            nb::arg("model_dir").none(), nb::arg("max_batch_size").none() = 0,
            nb::arg("num_model_instances").none() = 1,
            nb::arg("image_size").none() = nb::list(nb::make_tuple(224, 224)), nb::arg("num_classes").none() = 10,
            nb::arg("input_data_type").none() = "TYPE_FP32", nb::arg("output_data_type").none() = "TYPE_FP32",
            nb::arg("dynamic_batching").none() = false,
            nb::arg("preferred_batch_size").none() = nb::list(nb::make_tuple(2, 4, 8)),
            nb::arg("max_queue_delay_microseconds").none() = 100, nb::arg("input_pinned_memory").none() = true,
            nb::arg("output_pinned_memory").none() = true, nb::arg("kwargs"))
        .def("setup", [](Self s) { return tt::setup(s.h); })
        .def("check_triton_docker_image", [](Self s) { tt::check_triton_docker_image(s.h); })
        .def("start_server", [](Self s) { return tt::start_server(s.h); })
        .def("log_output", [](Self s) { tt::log_output(s.h); });

    tt::bind_client(m);
}
