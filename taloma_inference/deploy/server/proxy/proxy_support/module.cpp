// taloma_inference.deploy.server.proxy.proxy_support: AuthKeyValidator and RequestsLogger.
#include <chrono>

#include "support.hpp"

namespace taloma::proxy_support {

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
