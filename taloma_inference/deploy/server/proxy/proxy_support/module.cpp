// taloma_inference.deploy.server.proxy.proxy_support: AuthKeyValidator and RequestsLogger.
#include <chrono>

#include "support.hpp"

namespace taloma::proxy_support {

nb::object start_thread(std::function<void()> body) {
    return nb::borrow(rt::PyThread::start("", false, std::move(body)).py());
}

}  // namespace taloma::proxy_support

NB_MODULE(proxy_support, m) {
    taloma::proxy_support::bind_auth_key_validator(m);
    taloma::proxy_support::bind_requests_logger(m);
}
