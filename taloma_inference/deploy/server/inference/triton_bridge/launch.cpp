// TalomaTritonServer: the set-up sequence, the container launch and the log relay.
#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bridge.hpp"

namespace taloma::triton {

namespace {

// Takes a deployed model from an empty repository to a running Triton container whose output lands
// in the log. The set-up runs in a fixed order, and its results are kept as attributes of the
// Python server object, where later steps read them. The launch first waits for the image pull
// that the constructor began, then starts docker with both output streams piped. A separate thread
// polls the two pipes without the GIL, cuts the bytes into lines and logs them with the GIL held,
// until both streams end.
void info(const std::string &m) { rt::root_logger().info(m); }

// The attribute is read from the Python module at each call, so a value assigned there before the
// call takes effect.
nb::object module_setting(const char *name) {
    return rt::cached_import("taloma_inference.deploy.server.inference.triton_bridge").attr(name);
}

// Raises KeyError when the variable is not set, as there is no fallback port.
nb::object internal_port() { return rt::cached_import("os").attr("environ")["INTERNAL_PORT"]; }

}  // namespace

// The steps go through the object's Python attributes rather than the C++ functions, so a method
// overridden in a subclass is the one that runs. The order matters: the download needs
// version_dir, and the configuration needs model_dir.
nb::object setup(nb::handle self) {
    return logged("Triton server setup failed: ", [&] {
        info("Beginning Triton server setup");
        info("Step 1: Creating model repository");
        nb::object dirs = self.attr("create_model_repository")();
        self.attr("model_dir") = dirs[0];
        self.attr("version_dir") = dirs[1];
        info("Step 2: Downloading model");
        self.attr("download_model")(self.attr("version_dir"));
        info("Step 3: Getting configuration parameters");
        self.attr("config_params") = self.attr("get_config_params")();
        info("Step 4: Writing configuration file");
        nb::object write = self.attr("write_config_file");
        nb::object args = nb::make_tuple(self.attr("model_dir"));
        // The parameters become keyword arguments. The binding of write_config_file also takes
        // unknown keywords, so extra entries do not fail the call.
        nb::object kwargs = nb::dict(self.attr("config_params"));
        // The C API call returns a new reference, or null with the Python error set, hence the
        // check that follows.
        nb::object done = nb::steal(PyObject_Call(write.ptr(), args.ptr(), kwargs.ptr()));
        if (!done) throw nb::python_error();
        info("Step 5: Starting Triton server");
        self.attr("process") = self.attr("start_server")();
        info("Triton server setup completed successfully");
        return nb::object(self.attr("process"));
    });
}

void check_triton_docker_image(nb::handle self) {
    info("Checking docker image download status");
    nb::object pull = self.attr("docker_pull_process");
    // Blocks until the pull has ended and its pipes are read. The return code is only meaningful
    // after that.
    nb::object outputs = pull.attr("communicate")();
    nb::object code = pull.attr("returncode");
    nb::object image = module_setting("TRITON_DOCKER_IMAGE");
    // A return code that is no integer, such as None, counts as a failed pull.
    if (PyLong_Check(code.ptr()) && PyLong_AsLong(code.ptr()) == 0) {
        info("Docker image " + rt::str(image) + " downloaded successfully");
        return;
    }
    nb::object err = outputs[1];
    // Standard error is None when it was not piped, and bytes or text otherwise. Undecodable bytes
    // are replaced, so that the real failure is still reported.
    nb::object text = err.is_none() ? nb::str("")
                      : PyBytes_Check(err.ptr()) ? nb::object(err.attr("decode")("utf-8", "replace"))
                                                  : nb::object(nb::str(err));
    rt::root_logger().error("Docker pull failed with return code " + rt::str(code));
    rt::root_logger().error("Error message: " + rt::str(text));
    rt::raise_text(PyExc_RuntimeError, "Docker pull failed: " + rt::str(text));
}

nb::object start_server(nb::handle self) {
    std::string port = rt::str(internal_port());
    // Triton listens on 8000 for HTTP and on 8001 for gRPC by default, and the published port has
    // to lead to the one the protocol uses.
    const char *container_port = rt::str(self.attr("connection_protocol")) == "rest" ? "8000" : "8001";
    int gpus = PyObject_RichCompareBool(self.attr("gpus_count").ptr(), nb::int_(0).ptr(), Py_GT);
    if (gpus < 0) throw nb::python_error();
    // Docker takes a -v source that is not a path for the name of a volume, so the repository
    // folder is made absolute.
    nb::object repository = nb::object(os_path().attr("abspath")(module_setting("BASE_PATH")));
    nb::list command;
    command.append("docker");
    command.append("run");
    if (gpus) command.append("--gpus=all");
    command.append("--rm");
    // With INTERNAL_PORT 9000 and the rest protocol this gives "-p9000:8000", host port first.
    command.append(nb::str(("-p" + port + ":" + container_port).c_str()));
    command.append("-v");
    command.append(nb::str((rt::str(repository) + ":/models").c_str()));
    command.append("--label");
    command.append(nb::str(("action_id=" + rt::str(self.attr("job_tracker").attr("action_id_str"))).c_str()));
    // Arguments before the image belong to docker run, and those after it are the command inside
    // the container, so new docker options go above this line.
    command.append(module_setting("TRITON_DOCKER_IMAGE"));
    command.append("tritonserver");
    command.append("--model-repository=/models");

    info("Checking docker image download status before starting server");
    self.attr("check_triton_docker_image")();

    return logged("Failed to start Triton server: ", [&] {
        info("Starting Triton server with command: " + rt::str(nb::str(" ").attr("join")(command)));
        nb::handle subprocess = rt::cached_import("subprocess");
        // Both streams are piped, so something must read them: a full pipe would block the
        // container.
        nb::object process = subprocess.attr("Popen")(command, nb::arg("stdout") = subprocess.attr("PIPE"),
                                                      nb::arg("stderr") = subprocess.attr("PIPE"),
                                                      nb::arg("text") = true);
        self.attr("process") = process;
        // The relay holds the process only: a server object the host drops is freed.
        rt::PyThread::start("", true, [process] { relay_output(process); });
        info("Triton server started successfully on port " + rt::str(internal_port()));
        return process;
    });
}

namespace {

// One output stream of the container: raw bytes in, log lines out.
struct Stream {
    nb::object file;
    int fd = -1;
    bool open = false;
    // Bytes received after the last complete line, kept until a later read brings the line end.
    std::string pending;
};

// Logs every complete line of `s` (any usual line end); at the end, the rest too.
void relay_lines(Stream &s, const char *encoding, bool at_end) {
    size_t start = 0;
    for (;;) {
        size_t end = s.pending.find_first_of("\r\n", start);
        if (end == std::string::npos) break;
        // A "\r" at the buffer's end may be the first half of "\r\n".
        if (s.pending[end] == '\r' && end + 1 == s.pending.size() && !at_end) break;
        // A "\r\n" pair counts as one line end. For "a\r\nb" the end is 1 and the next line starts
        // at 3; for "a\rb" it starts at 2.
        size_t next = end + 1 + (s.pending[end] == '\r' && end + 1 < s.pending.size() && s.pending[end + 1] == '\n');
        // Whole lines are decoded rather than chunks, so a UTF-8 character split between two reads
        // stays intact.
        nb::object line = nb::steal(PyUnicode_Decode(s.pending.data() + start, end - start, encoding, "replace"));
        if (!line) throw nb::python_error();
        rt::root_logger().info(rt::str(line.attr("strip")()));
        start = next;
    }
    s.pending.erase(0, start);
    if (at_end && !s.pending.empty()) {
        nb::object line = nb::steal(PyUnicode_Decode(s.pending.data(), s.pending.size(), encoding, "replace"));
        if (!line) throw nb::python_error();
        rt::root_logger().info(rt::str(line.attr("strip")()));
        s.pending.clear();
    }
}

}  // namespace

void log_output(nb::handle self) { relay_output(self.attr("process")); }

void relay_output(nb::handle process) {
    std::string encoding = nb::cast<std::string>(rt::cached_import("locale").attr("getpreferredencoding")(false));
    Stream streams[2];
    const char *names[2] = {"stdout", "stderr"};
    for (int i = 0; i < 2; ++i) {
        streams[i].file = process.attr(names[i]);
        // A stream that was not piped stays closed and is left out of the polling.
        if (streams[i].file.is_none()) continue;
        streams[i].fd = nb::cast<int>(streams[i].file.attr("fileno")());
        streams[i].open = true;
    }
    std::vector<char> chunk(65536);
    // Both pipes are drained as bytes arrive, so the process never stalls on either.
    while (streams[0].open || streams[1].open) {
        // Filled without the GIL and used after it is taken back, because decoding and logging
        // need Python.
        std::string got[2];
        bool ended[2] = {false, false};
        rt::wait_without_gil([&] {
            pollfd fds[2];
            int n = 0, which[2];
            for (int i = 0; i < 2; ++i)
                if (streams[i].open) {
                    fds[n] = {streams[i].fd, POLLIN, 0};
                    which[n++] = i;
                }
            // An interrupted poll leaves revents at zero, so nothing is read and the outer loop
            // polls again. Other failures end both streams rather than spin.
            if (poll(fds, static_cast<nfds_t>(n), -1) < 0 && errno != EINTR) {
                for (int k = 0; k < n; ++k) ended[which[k]] = true;
            }
            for (int k = 0; k < n; ++k) {
                // A hang-up is read too: data may still be in the pipe, and the end shows as a
                // read of zero bytes.
                if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
                ssize_t r = read(fds[k].fd, chunk.data(), chunk.size());
                if (r > 0) got[which[k]].assign(chunk.data(), static_cast<size_t>(r));
                else if (r == 0 || errno != EINTR) ended[which[k]] = true;
            }
        });
        for (int i = 0; i < 2; ++i) {
            if (!streams[i].open) continue;
            streams[i].pending += got[i];
            relay_lines(streams[i], encoding.c_str(), ended[i]);
            if (ended[i]) streams[i].open = false;
        }
    }
    // Collects the exit status, once neither stream has more to give.
    process.attr("wait")();
    for (auto &s : streams)
        if (s.file.is_valid() && !s.file.is_none()) s.file.attr("close")();
}

}  // namespace taloma::triton
