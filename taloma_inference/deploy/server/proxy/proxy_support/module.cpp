// taloma_inference.deploy.server.proxy.proxy_support: AuthKeyValidator and RequestsLogger.
#include <chrono>

#include "support.hpp"

namespace taloma::proxy_support {

const rt::Logger &root_log() {
    static const rt::Logger log("");
    return log;
}

double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void raise_py(PyObject *type, const std::string &msg) {
    PyErr_SetString(type, msg.c_str());
    throw nb::python_error();
}

nb::object start_thread(std::function<void()> body) {
    static nb::handle threading = rt::cached_import("threading");
    nb::object target = nb::cpp_function([body = std::move(body)] { body(); });
    nb::object thread = threading.attr("Thread")(nb::arg("target") = target, nb::arg("daemon") = false);
    thread.attr("start")();
    return thread;
}

}  // namespace taloma::proxy_support

NB_MODULE(proxy_support, m) {
    taloma::proxy_support::bind_auth_key_validator(m);
    taloma::proxy_support::bind_requests_logger(m);
}
