// taloma_inference.deploy.server.proxy.proxy_support: AuthKeyValidator and RequestsLogger.
#include "support.hpp"

// Fills one Python extension module by running two binders: the validator's, then the logger's and
// its queue's.
TALOMA_MODULE(proxy_support, m, "The HTTP proxy's helpers: the auth-key validator and the prediction logger.") {
    taloma::proxy_support::bind_auth_key_validator(m);
    taloma::proxy_support::bind_requests_logger(m);
}
