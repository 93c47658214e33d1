// taloma_inference.deploy.server.proxy.proxy_support: AuthKeyValidator and RequestsLogger.
#include "support.hpp"

NB_MODULE(proxy_support, m) {
    taloma::proxy_support::bind_auth_key_validator(m);
    taloma::proxy_support::bind_requests_logger(m);
}
