// ClientUtils' state: the two HTTP clients, the endpoint rotation, the request form,
// the reading of the proxy's reply, and closing.
#include "client.hpp"

namespace taloma::http_predict {

using namespace nb::literals;

namespace {

// Each of these two texts is both logged and raised: the first by get_client as a RuntimeError,
// the second by prepare_request_data as a ValueError.
const char *const kNoClients = "No clients available. Please refresh instances info or check deployment status.";
const char *const kNoInput = "Must provide one of: input_path, input_bytes, or input_url";

// Present and not empty: None, "" and b"" all count as absent.
bool given(nb::handle v) { return !v.is_none() && rt::truthy(v); }

// Turns one instance record into the mapping that get_client later hands out. The three fields are
// read by subscript, so a record lacking one raises here, during the refresh, and not at request
// time.
nb::object endpoint_for(nb::handle instance) {
    nb::object ip = instance[rt::literal_str("ip_address")];
    nb::object port = instance[rt::literal_str("port")];
    nb::object instance_id = instance[rt::literal_str("instance_id")];
    std::string url = "http://" + rt::url_host(rt::str(ip)) + ":" + rt::str(port) + "/inference";
    nb::dict endpoint;
    endpoint[rt::literal_str("url")] = nb::str(url.data(), url.size());
    endpoint[rt::literal_str("instance_id")] = instance_id;
    return endpoint;
}

// The secrets of the endpoints' URLs. Whichever endpoint a reply came from (calls on
// the event loop share `client`), its URL is among these; an endpoint that is not a
// mapping with a text URL holds none.
std::vector<std::string> endpoint_secrets(nb::handle self) {
    std::vector<std::string> secrets;
    auto add = [&](nb::handle endpoint) {
        if (!PyDict_Check(endpoint.ptr())) return;
        // A null result means either an absent key or a failed lookup; only PyErr_Occurred tells
        // the two apart.
        PyObject *url = PyDict_GetItemWithError(endpoint.ptr(), rt::literal_str("url").ptr());
        if (url && PyUnicode_Check(url)) secrets.push_back(rt::url_secret(rt::str(url)));
        else if (PyErr_Occurred()) throw nb::python_error();
    };
    try {
        // `client` is searched as well as `clients`, because refresh_instances_info replaces the
        // list but leaves `client` on the endpoint chosen before it.
        add(self.attr(rt::literal_str("client")));
        nb::object clients = self.attr(rt::literal_str("clients"));
        if (PyList_Check(clients.ptr()))
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(clients.ptr()); ++i) add(PyList_GET_ITEM(clients.ptr(), i));
    } catch (nb::python_error &e) {
        // An ordinary error ends the search with the secrets found so far, so that handle_response
        // can still report the failed reply.
        if (!rt::is_ordinary(e)) throw;
    }
    return secrets;
}

}  // namespace

const Httpx &httpx() {
    // Built once, on the first call; if the import or a lookup throws, the static stays
    // uninitialised and the next call tries again. The references are released and the struct is
    // never deleted, so nothing is dropped at process exit, when the interpreter may already be
    // gone.
    static const Httpx *h = [] {
        nb::module_ m = nb::module_::import_("httpx");
        auto keep = [&](const char *name) { return nb::object(m.attr(name)).release(); };
        return new Httpx{keep("Client"),           keep("AsyncClient"),     keep("HTTPError"),
                         keep("ConnectError"),     keep("TimeoutException"), keep("TooManyRedirects"),
                         keep("URL"),              keep("InvalidURL")};
    }();
    return *h;
}

void init(nb::handle self, nb::handle clients) {
    rt::optional_list(clients, "clients");
    const Httpx &h = httpx();
    // httpx does not follow redirects unless told to. The timeout is in seconds and bounds each
    // wait (connect, read, write, pool), not the request as a whole.
    nb::setattr(self, "http_client", h.Client("timeout"_a = 360.0, "follow_redirects"_a = true));
    nb::setattr(self, "async_client", h.AsyncClient("timeout"_a = 360.0, "follow_redirects"_a = true));
    // None gives a fresh empty list, with which get_client raises until refresh_instances_info has
    // supplied endpoints. A given list is kept as the same object, so later changes to it show up
    // in the rotation; its items must already have the "url" key that get_client reads.
    nb::setattr(self, "clients", clients.is_none() ? nb::object(nb::list()) : nb::borrow(clients));
    nb::setattr(self, "client_number", nb::int_(0));
    nb::setattr(self, "client", nb::none());
    rt::root_logger().lazy(rt::DEBUG, [] { return std::string("Initialized ClientUtils"); });
}

void refresh_instances_info(nb::handle self, nb::handle instances_info) {
    rt::require_list(instances_info, "instances_info");
    const rt::Logger &log = rt::root_logger();
    log.lazy(rt::DEBUG, [&] {
        return "Updating clients with " + std::to_string(PyList_GET_SIZE(instances_info.ptr())) + " instances";
    });
    // Built aside, so a bad item leaves the endpoints in use untouched.
    nb::list endpoints;
    // The size is read again on each pass and the item is held by a reference while it is
    // converted, since endpoint_for can run Python code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(instances_info.ptr()); ++i)
        endpoints.append(endpoint_for(nb::borrow(PyList_GET_ITEM(instances_info.ptr(), i))));
    nb::setattr(self, "clients", endpoints);
    // The rotation restarts at the first new endpoint instead of carrying over a position that
    // belonged to the old list.
    nb::setattr(self, "client_number", nb::int_(0));
    log.lazy(rt::DEBUG, [&] {
        return "Successfully updated clients with " + std::to_string(nb::len(endpoints)) + " instances";
    });
}

// Hands out the endpoint at position client_number, leaves it in `client` and stores the position
// that follows: with three endpoints the positions run 0, 1, 2, 0.
nb::object get_client(nb::handle self) {
    nb::object clients = self.attr(rt::literal_str("clients"));
    Py_ssize_t n = PyObject_Size(clients.ptr());
    if (n < 0) throw nb::python_error();
    if (n == 0) {
        rt::root_logger().error(kNoClients);
        rt::raise_text(PyExc_RuntimeError, kNoClients);
    }
    nb::object position = self.attr(rt::literal_str("client_number"));
    rt::require_int(position, "client_number");
    int overflow = 0;
    long long index = PyLong_AsLongLongAndOverflow(position.ptr(), &overflow);
    // A position past the end, even one too large for a long long, restarts at the first endpoint:
    // 5 with n = 3 becomes 0.
    if (overflow > 0 || index >= n) index = 0;
    if (overflow < 0) index = -n - 1;  // out of range, as indexing says
    // This is Python subscripting, so on a list -1 down to -n count from the end and anything
    // lower raises IndexError, before the attributes below are changed.
    nb::object endpoint = clients[nb::int_(index)];
    // The remainder in C++ takes the sign of the dividend, hence the added n and the second %.
    // With n = 3, index 2 gives 0, and index -3, the first entry, gives (-2 + 3) % 3 = 1.
    long long next = ((index + 1) % n + n) % n;
    nb::setattr(self, "client", endpoint);
    // Stored before the URL is read, so an endpoint without one raises but the next call still
    // moves on to its neighbour.
    nb::setattr(self, "client_number", nb::int_(next));
    nb::object url = endpoint[rt::literal_str("url")];
    rt::root_logger().lazy(rt::DEBUG, [&] {
        return "Selected client " + std::to_string(next) + " (" + rt::loggable_url(rt::str(url)) + ") from " +
               std::to_string(n) + " available clients";
    });
    return endpoint;
}

nb::object prepare_request_data(nb::handle self, nb::handle auth_key, nb::handle input_path, nb::handle input_bytes,
                                nb::handle input_url, nb::handle extra_params, nb::handle apply_insight_rules) {
    (void) self;
    rt::optional_text(auth_key, "auth_key");
    rt::optional_text(input_path, "input_path");
    rt::optional_bytes(input_bytes, "input_bytes");
    rt::optional_text(input_url, "input_url");
    rt::optional_map(extra_params, "extra_params");

    bool has_path = given(input_path), has_bytes = given(input_bytes), has_url = given(input_url);
    if (!has_path && !has_bytes && !has_url) {
        rt::root_logger().error(kNoInput);
        rt::raise_text(PyExc_ValueError, kNoInput);
    }
    if (!given(auth_key)) rt::raise_text(PyExc_ValueError, "Must provide auth key");

    nb::dict files;
    nb::object opened;
    // A path wins over bytes when both are given. The URL does not compete with them: it travels
    // in the form data, so it may accompany either, and with a URL alone `files` stays empty.
    if (has_path) {
        static nb::handle open = nb::object(rt::cached_import("io").attr("open")).release();
        // Opened outside the try below: if this throws, there is no file to close.
        opened = open(input_path, "rb");
        files[rt::literal_str("input")] = opened;
    } else if (has_bytes) {
        files[rt::literal_str("input")] = input_bytes;
    }
    try {
        nb::dict data;
        data[rt::literal_str("auth_key")] = auth_key;
        // Python's str(False) is "False"; lowering it sends "false".
        data[rt::literal_str("apply_insight_rules")] = nb::str(apply_insight_rules).attr("lower")();
        if (has_url) data[rt::literal_str("inputUrl")] = input_url;
        // An empty map counts as absent and adds no key; otherwise the map is sent as one JSON
        // text field.
        if (given(extra_params)) data[rt::literal_str("extra_params")] = rt::json_dumps(extra_params);
        return nb::make_tuple(files, data);
    } catch (...) {
        // The file is ours until the pair is handed over.
        if (opened.is_valid()) {
            // Sets aside any pending Python error while close() runs. A failure of close() itself
            // is cleared, so the caller sees the original exception rethrown below.
            nb::error_scope keep;
            PyObject *r = PyObject_CallMethodNoArgs(opened.ptr(), rt::literal_str("close").ptr());
            if (r) Py_DECREF(r); else PyErr_Clear();
        }
        throw;
    }
}

// The presence of the "result" key decides success, not its value: {"result": None} returns None,
// while a map without the key is logged and raised as an Exception.
nb::object handle_response(nb::handle self, nb::handle resp_json, nb::handle is_async) {
    rt::require_map(resp_json, "resp_json");
    bool on_loop = rt::truthy(is_async);
    PyObject *result = PyDict_GetItemWithError(resp_json.ptr(), rt::literal_str("result").ptr());
    if (result) {
        // The lookup returns a borrowed reference; owning it keeps the value alive even if the
        // logging runs Python code that changes the map.
        nb::object value = nb::borrow(result);
        rt::root_logger().lazy(rt::DEBUG, [&] {
            return std::string("Successfully got ") + (on_loop ? "async " : "") + "inference result";
        });
        return value;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    // The reply may quote a URL the request carried (an input URL's fetch failure) or
    // the credentials the request was sent with.
    std::string message = std::string(on_loop ? "Async " : "") +
                          "Inference failed, response: " + rt::redacted(rt::repr(resp_json), endpoint_secrets(self));
    rt::root_logger().error(message);
    rt::raise_text(PyExc_Exception, message);
}

void close_client_safely(nb::handle self, nb::handle client_attr, nb::handle client_name) {
    rt::require_text(client_attr, "client_attr");
    rt::require_text(client_name, "client_name");
    // The attribute may be absent, for instance when init threw before setting it; then there is
    // nothing to close.
    if (!nb::hasattr(self, client_attr)) return;
    const rt::Logger &log = rt::root_logger();
    std::string failure;
    try {
        nb::object client = nb::getattr(self, client_attr);
        client.attr(rt::literal_str("close"))();
        log.lazy(rt::DEBUG, [&] { return "Closed " + rt::str(client_name) + " HTTP client"; });
        return;
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        failure = rt::str(e.value());
    }
    log.lazy(rt::WARNING, [&] { return "Error closing " + rt::str(client_name) + " HTTP client: " + failure; });
}

namespace {

// The parameters are owning objects, not handles, because the coroutine frame outlives the
// aclose_client_safely call that creates it.
rt::Coro aclose_client_body(nb::object self, nb::object client_attr, nb::object client_name) {
    if (!nb::hasattr(self, client_attr)) co_return nb::none();
    const rt::Logger &log = rt::root_logger();
    std::string failure;
    try {
        nb::object client = nb::getattr(self, client_attr);
        co_await rt::py_await(client.attr(rt::literal_str("aclose"))());
        log.lazy(rt::DEBUG, [&] { return "Closed " + rt::str(client_name) + " HTTP client"; });
        co_return nb::none();
    } catch (nb::python_error &e) {
        // Cancellation of the awaiting coroutine passes through.
        if (!rt::is_ordinary(e)) throw;
        failure = rt::str(e.value());
    }
    log.lazy(rt::WARNING, [&] { return "Error closing " + rt::str(client_name) + " HTTP client: " + failure; });
    co_return nb::none();
}

rt::Coro aclose_body(nb::object self) {
    // An ordinary failure here is logged by close_client_safely and not raised, so the async
    // client still gets its turn. The method strings must match the names bound in module.cpp.
    call(self, "_close_client_safely", "http_client", "synchronous");
    co_await rt::py_await(call(self, "_aclose_client_safely", "async_client", "asynchronous"));
    co_return nb::none();
}

}  // namespace

nb::object aclose_client_safely(nb::handle self, nb::handle client_attr, nb::handle client_name) {
    // Checked before the coroutine is created, so a wrong argument raises at the call and not at
    // the await.
    rt::require_text(client_attr, "client_attr");
    rt::require_text(client_name, "client_name");
    return rt::to_python(aclose_client_body(nb::borrow(self), nb::borrow(client_attr), nb::borrow(client_name)),
                         "ClientUtils._aclose_client_safely");
}

void close(nb::handle self) {
    call(self, "_close_client_safely", "http_client", "synchronous");
    // Closing the async client needs an await, which a blocking method cannot do, so it stays open
    // here and only a debug line points to aclose.
    if (nb::hasattr(self, "async_client"))
        rt::root_logger().lazy(rt::DEBUG, [] {
            return std::string("Async HTTP client cleanup should be done via aclose() method");
        });
}

nb::object aclose(nb::handle self) { return rt::to_python(aclose_body(nb::borrow(self)), "ClientUtils.aclose"); }

}  // namespace taloma::http_predict
