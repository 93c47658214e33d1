// POST "/inference": the key check, the inputs (uploads or a fetched URL), one awaited
// inference, the prediction-log hand-off and the reply.
#include <cctype>

#include <nanobind/stl/string.h>

#include "proxy.hpp"

namespace taloma::proxy_front {

using namespace nb::literals;

namespace {

// One fixed answer for absent, unknown and expired keys, so a caller learns nothing
// about which keys exist.
constexpr int kRefusedStatus = 401;
constexpr const char *kRefusedDetail = "Invalid or missing auth key";

// Python classes and functions the route needs, looked up once and then shared by the requests.
struct Web {
    nb::object HTTPException, JSONResponse, jsonable_encoder;
    nb::object httpx_AsyncClient, httpx_Timeout, httpx_TimeoutException, httpx_HTTPStatusError;
    nb::object json_loads;
};

const Web &web() {
    // Filled by the first caller and deliberately kept without an owner that frees it: no
    // reference is dropped at process exit, when the interpreter may already be gone.
    static const Web *w = [] {
        auto *w = new Web;
        nb::module_ fastapi = nb::module_::import_("fastapi");
        w->HTTPException = fastapi.attr("HTTPException");
        w->JSONResponse = nb::module_::import_("fastapi.responses").attr("JSONResponse");
        w->jsonable_encoder = nb::module_::import_("fastapi.encoders").attr("jsonable_encoder");
        nb::module_ httpx = nb::module_::import_("httpx");
        w->httpx_AsyncClient = httpx.attr("AsyncClient");
        w->httpx_Timeout = httpx.attr("Timeout");
        w->httpx_TimeoutException = httpx.attr("TimeoutException");
        w->httpx_HTTPStatusError = httpx.attr("HTTPStatusError");
        w->json_loads = nb::module_::import_("json").attr("loads");
        return w;
    }();
    return *w;
}

// Does not return. A valid cause is attached as the exception's __cause__; PyException_SetCause
// takes over a reference, hence the new one made for it.
[[noreturn]] void raise_http(int status, const std::string &detail, nb::handle cause = nb::handle()) {
    nb::object exc = web().HTTPException("status_code"_a = status, "detail"_a = nb::str(detail.c_str(), detail.size()));
    if (cause.is_valid()) PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    rt::raise_exception(exc);
}

// A form text that is there and not empty.
bool given(nb::handle v) { return !v.is_none() && rt::truthy(v); }

// Form switches arrive as text. "Yes" and "TRUE" turn the switch on; None, an empty text, a value
// that is not text and words such as "on" leave it off.
bool switched_on(nb::handle v) {
    if (!given(v) || !PyUnicode_Check(v.ptr())) return false;
    nb::object lower = v.attr("lower")();
    for (const char *on : {"true", "1", "yes"})
        if (lower.equal(nb::str(on))) return true;
    return false;
}

bool is_instance(nb::handle v, nb::handle type) {
    // The check can itself raise in Python and then returns -1, which must not be taken for true.
    int r = PyObject_IsInstance(v.ptr(), type.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Exactly two items, as a two-name unpacking would demand.
std::pair<nb::object, nb::object> unpack_pair(nb::handle pair) {
    nb::object it = nb::steal(PyObject_GetIter(pair.ptr()));
    if (!it.is_valid()) {
        PyErr_Clear();
        rt::raise_text(PyExc_TypeError, "cannot unpack non-iterable " + rt::type_name(pair) + " object");
    }
    // The third slot exists only to notice a surplus item: reading stops there, so an endless
    // iterator is refused as well.
    nb::object items[3];
    int n = 0;
    for (; n < 3; ++n) {
        PyObject *next = PyIter_Next(it.ptr());
        if (!next) {
            // A null item means either the end or an error raised by the iterator, and only the
            // pending error tells them apart.
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        items[n] = nb::steal(next);
    }
    if (n < 2) rt::raise_text(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    if (n > 2) rt::raise_text(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {items[0], items[1]};
}

// Keeps the request's task among the proxy's waiting requests while it lives, so that
// `stop` can cancel the wait (see Proxy::cancel_waiting_requests). It lives in the
// coroutine's frame, which the collector does not see into: the task is held weakly
// and the set borrowed (made with the proxy and never replaced; the coroutine's `self`
// keeps the proxy until the frame's locals are gone).
class WaitingRequest {
public:
    explicit WaitingRequest(nb::handle waiting) {
        // Released from its owner on purpose, so the cached function stays referenced for the life
        // of the process.
        static nb::handle current_task =
            nb::object(rt::cached_import("asyncio").attr("current_task")).release();
        nb::object task = current_task();
        if (task.is_none()) return;  // not run by a task: nothing to cancel
        // The weak reference is made before the task enters the set. If making it fails, nothing
        // has been added that would need removing.
        nb::object ref = nb::steal(PyWeakref_NewRef(task.ptr(), nullptr));
        if (!ref) throw nb::python_error();
        if (PySet_Add(waiting.ptr(), task.ptr()) < 0) throw nb::python_error();
        waiting_ = waiting;
        task_ = std::move(ref);
    }
    WaitingRequest(const WaitingRequest &) = delete;
    WaitingRequest &operator=(const WaitingRequest &) = delete;
    ~WaitingRequest() { leave(); }

    // Called early once the inference has returned, and again by the destructor. The second call
    // finds no task and does nothing.
    void leave() noexcept {
        if (!task_.is_valid()) return;
        nb::error_scope keep;  // may run while an error is on its way out
        // A task already gone is in no set: the set held it strongly.
        if (PyObject *task = PyObject_CallNoArgs(task_.ptr()); !task) {
            PyErr_Clear();
        } else {
            // A dead weak reference yields None. Errors are cleared here because this function
            // must not throw.
            if (task != Py_None && PySet_Discard(waiting_.ptr(), task) < 0) PyErr_Clear();
            Py_DECREF(task);
        }
        task_.reset();
        waiting_ = nb::handle();
    }

private:
    nb::handle waiting_;
    nb::object task_;  // a weak reference
};

// The scheme as the caller wrote it (RFC 3986: a letter, then letters, digits, "+-."),
// or "" when the text names none.
std::string scheme_of(nb::handle url) {
    // A value that is not text gives an empty string and so counts as having no scheme.
    std::string text = PyUnicode_Check(url.ptr()) ? nb::cast<std::string>(url) : std::string();
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha((unsigned char) text[0])) return "";
    for (size_t i = 1; i < colon; ++i) {
        unsigned char c = (unsigned char) text[i];
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return "";
    }
    return text.substr(0, colon);
}

// Works on its own copy, so the caller can still quote the scheme as it was written: "HTTPS" is
// accepted as "https".
bool fetched_scheme(std::string scheme) {
    for (char &c : scheme) c = (char) std::tolower((unsigned char) c);
    return scheme == "http" || scheme == "https";
}

// Size of an uploaded part, known before its bytes are read: the framework has spooled
// it already (its `size`, else the spooled file's length).
long long upload_size(nb::handle part) {
    if (part.is_none()) return 0;
    nb::object size = nb::getattr(part, "size", nb::none());
    // Only an exact integer is trusted as the size; None or any other type falls through to
    // measuring the file.
    if (PyLong_CheckExact(size.ptr())) return nb::cast<long long>(size);
    nb::object file = part.attr("file");
    nb::object here = file.attr("tell")();
    // Seeking to the end returns the length. The old position is restored afterwards, because the
    // part is still to be read.
    long long end = nb::cast<long long>(file.attr("seek")(0, 2));
    file.attr("seek")(here);
    return end;
}

// GET of the input URL: http(s) only, no redirects, the body read up to the cap.
// Every failure leaves as the route's HTTP error; the client is closed either way.
rt::Coro fetch_input_url(nb::object url, double timeout, long long max_bytes) {
    const Web &w = web();
    // C++ does not allow co_await inside a catch block, so exceptions are stored here, the
    // response and client are closed outside the handlers, and the stored failure is translated at
    // the end.
    nb::object failure;  // the exception that ended the fetch
    std::string refused;  // our own reason to refuse the URL or its body
    nb::object body;
    std::string scheme = scheme_of(url);
    // Refused before the client exists, so there is nothing to close on this path.
    if (!fetched_scheme(scheme))
        raise_http(400, "Error fetching input URL: unsupported URL scheme '" + scheme +
                            "' (only http and https are fetched)");
    nb::object client = w.httpx_AsyncClient("timeout"_a = w.httpx_Timeout(timeout), "follow_redirects"_a = false);
    try {
        nb::object request = client.attr("build_request")("GET", url);
        {
            // With streaming the call returns once the headers are in, which lets the declared
            // length be judged before the body is read.
            nb::object response = co_await rt::py_await(client.attr("send")(request, "stream"_a = true));
            try {
                response.attr("raise_for_status")();
                nb::object length = response.attr("headers").attr("get")("content-length");
                if (!length.is_none()) {
                    nb::object digits = length.attr("strip")();
                    // Compared as Python integers, so a header with very many digits cannot
                    // overflow. This is only an early exit; a missing or wrong header is covered
                    // by the count below.
                    if (nb::cast<bool>(digits.attr("isdigit")()) &&
                        nb::int_(digits) > nb::int_(max_bytes))
                        refused = "response body larger than " + std::to_string(max_bytes) + " bytes";
                }
                if (refused.empty()) {
                    nb::list chunks;
                    long long total = 0;
                    nb::object chunk_iter = response.attr("aiter_bytes")();
                    for (;;) {
                        nb::object chunk;
                        bool done = false;
                        try {
                            chunk = co_await rt::py_await(chunk_iter.attr("__anext__")());
                        } catch (nb::python_error &e) {
                            if (!e.matches(PyExc_StopAsyncIteration)) throw;
                            done = true;
                        }
                        if (done) break;
                        total += static_cast<long long>(nb::len(chunk));
                        // A body of exactly the cap is accepted. With a cap of 10, chunks of 6 and
                        // 5 bytes reach 11, and the second is not kept.
                        if (total > max_bytes) {
                            refused = "response body larger than " + std::to_string(max_bytes) + " bytes";
                            break;
                        }
                        chunks.append(chunk);
                    }
                    // Joined once at the end, which avoids copying the growing body for each
                    // chunk.
                    if (refused.empty()) body = nb::bytes("", 0).attr("join")(chunks);
                }
            } catch (nb::python_error &e) {
                failure = nb::borrow(e.value());
            }
            // Reached after success, refusal and stored failure alike. If closing fails, the outer
            // handler keeps the earlier failure.
            co_await rt::py_await(response.attr("aclose")());
        }
    } catch (nb::python_error &e) {
        if (!failure.is_valid()) failure = nb::borrow(e.value());
    }
    try {
        co_await rt::py_await(client.attr("aclose")());
    } catch (nb::python_error &e) {
        // An ordinary error while closing the client does not spoil a finished fetch, but a
        // cancellation that arrives here must not be lost.
        if (!failure.is_valid() && rt::is_cancelled(e)) failure = nb::borrow(e.value());
    }

    if (failure.is_valid()) {
        static nb::handle cancelled = rt::cached_import("asyncio").attr("CancelledError");
        // Tested first because CancelledError is not an Exception in current Python and would
        // otherwise leave through the next branch.
        if (is_instance(failure, cancelled)) raise_http(503, "Request cancelled due to server shutdown");
        // Interrupts and exit requests are passed on unchanged instead of becoming a reply.
        if (!is_instance(failure, nb::handle(PyExc_Exception))) {
            rt::raise_exception(failure);
        }
        // The specific httpx errors come before the general answer, so a timeout gets 408 while
        // other ordinary failures get 400.
        if (is_instance(failure, w.httpx_TimeoutException)) raise_http(408, "Timeout fetching input URL");
        if (is_instance(failure, w.httpx_HTTPStatusError))
            raise_http(400, "HTTP error fetching input URL: " + rt::str(failure.attr("response").attr("status_code")));
        raise_http(400, "Error fetching input URL: " + rt::str(failure));
    }
    if (!refused.empty()) raise_http(400, "Error fetching input URL: " + refused);
    co_return body;
}

rt::Coro proxy_request_coro(nb::object self, nb::object auth_key, nb::object authKey, nb::object input,
                            nb::object input2, nb::object input_url, nb::object inputUrl,
                            nb::object extra_params, nb::object apply_post_processing,
                            nb::object apply_insight_rules) {
    const Web &w = web();
    Proxy &proxy = nb::cast<Proxy &>(self);
    // A first, cheap refusal. It is repeated before the inference, since the server may begin to
    // stop during the waits in between.
    if (proxy.shutting_down()) raise_http(503, "Server is shutting down");

    // The key is judged before any part is read or any URL fetched.
    nb::object key = given(auth_key) ? auth_key : authKey;
    if (!proxy.validate_auth_key(key)) raise_http(kRefusedStatus, kRefusedDetail);

    // Taken after the key check and before the uploads are read, so the logged latency includes
    // reading, fetching and the inference.
    nb::object start_time = nb::float_(rt::unix_time());
    // The limit applies to both parts together: with a cap of 100, parts of 60 and 50 are refused
    // although each would fit alone. It is tested before either is read into memory.
    if (upload_size(input) + upload_size(input2) > proxy.input_max_bytes)
        raise_http(413, "Uploaded input larger than " + std::to_string(proxy.input_max_bytes) + " bytes");
    nb::object input1 = nb::none(), second = nb::none();
    if (!input.is_none()) input1 = co_await rt::py_await(input.attr("read")());
    if (!input2.is_none()) second = co_await rt::py_await(input2.attr("read")());

    nb::object url = given(input_url) ? input_url : inputUrl;
    // A given URL takes precedence: the fetched body replaces an uploaded first input, while the
    // second input is untouched.
    if (given(url)) {
        nb::object fetch = rt::to_python(fetch_input_url(url, proxy.input_url_timeout, proxy.input_url_max_bytes),
                                         "TalomaProxyInterface.fetch_input_url");
        // Lives only for this block, so the task leaves the set again when the fetch ends, whether
        // it succeeded or threw.
        WaitingRequest waiting(proxy.waiting_requests);
        input1 = co_await rt::py_await(std::move(fetch));
    }
    // Empty bytes are refused like a missing input. The second input is optional and not tested.
    if (input1.is_none() || !rt::truthy(input1)) raise_http(400, "No input provided");

    // Either switch alone is enough, and the inference receives a single flag.
    bool post_process = switched_on(apply_post_processing) || switched_on(apply_insight_rules);

    // Stays None when the field is absent or empty, so the inference can tell that from an empty
    // object.
    nb::object extra = nb::none();
    if (given(extra_params)) {
        try {
            extra = w.json_loads(extra_params);
        } catch (nb::python_error &e) {
            if (!is_ordinary(e)) throw;
            raise_http(400, "Invalid JSON in extra_params: " + rt::str(e.value()));
        }
        // Valid JSON of another kind, such as "[1, 2]", is refused because the inference is to
        // receive named parameters.
        if (!PyDict_Check(extra.ptr())) raise_http(400, "extra_params must be a JSON object");
    }

    // Listed before the event is read: `stop` sets the event before it looks at the list,
    // so a request either answers here or is cancelled during its inference.
    WaitingRequest waiting(proxy.waiting_requests);
    if (proxy.shutting_down()) raise_http(503, "Server is shutting down");
    try {
        // Through the proxy's own `inference`, so a subclass that overrides it is honoured.
        nb::object pair = co_await rt::py_await(
            self.attr("inference")(input1, second, extra, nb::bool_(post_process)));
        waiting.leave();  // from here on the reply is under way: no cancelling it
        auto [result, insight] = unpack_pair(pair);
        // Inside the try block, so a missing logger or a failed hand-off turns the request into a
        // 500 although the inference succeeded.
        proxy.log_prediction_info(result, start_time, input1, key);
        nb::dict reply;
        reply["status"] = 1;
        reply["message"] = "Request success";
        reply["result"] = result;
        // insight_rules_result appears only when there is one, while insight_rules_applied is
        // present in both cases.
        if (!insight.is_none()) {
            reply["insight_rules_result"] = insight;
            reply["insight_rules_applied"] = true;
        } else {
            reply["insight_rules_applied"] = false;
        }
        // Converts the result to types that JSON can hold before the response is built; a value it
        // cannot convert ends in the 500 below.
        nb::object content = w.jsonable_encoder(reply);
        co_return w.JSONResponse("content"_a = content, "status_code"_a = 200);
    } catch (nb::python_error &e) {
        // Must come before the ordinary-error test: a cancellation is answered with 503 and is not
        // logged as an error.
        if (rt::is_cancelled(e)) {
            rt::root_logger().info("Request cancelled during inference due to shutdown");
            raise_http(503, "Request cancelled due to server shutdown");
        }
        if (!is_ordinary(e)) throw;
        std::string text = rt::str(e.value());
        rt::root_logger().lazy(rt::ERROR, [&] { return "Proxy error: " + text; });
        // The Python exception is kept as the cause, so its traceback stays attached to the HTTP
        // error.
        raise_http(500, text, e.value());
    } catch (const std::exception &e) {
        // For errors raised in C++ itself. This handler has to stay after the python_error one, as
        // that type also derives from std::exception.
        std::string text = e.what();
        rt::root_logger().lazy(rt::ERROR, [&] { return "Proxy error: " + text; });
        raise_http(500, text);
    }
}

// Takes the core by value, so the coroutine's frame keeps it alive until the inference has
// finished.
rt::Coro inference_coro(nb::object predict_core, nb::object input1, nb::object input2, nb::object extra_params,
                        nb::object apply_post_processing) {
    nb::object pair = co_await rt::py_await(
        predict_core.attr("inference")(input1, input2, extra_params, apply_post_processing));
    co_return pair;
}

}  // namespace

nb::object proxy_request(nb::object self, nb::object auth_key, nb::object authKey, nb::object input,
                         nb::object input2, nb::object input_url, nb::object inputUrl, nb::object extra_params,
                         nb::object apply_post_processing, nb::object apply_insight_rules) {
    // The C++ coroutine is wrapped as a Python awaitable under the method's Python name. The
    // arguments are moved into its frame, because they must outlive this call.
    return rt::to_python(proxy_request_coro(std::move(self), std::move(auth_key), std::move(authKey),
                                            std::move(input), std::move(input2), std::move(input_url),
                                            std::move(inputUrl), std::move(extra_params),
                                            std::move(apply_post_processing), std::move(apply_insight_rules)),
                         "TalomaProxyInterface.proxy_request");
}

nb::object proxy_inference(nb::object self, nb::object input1, nb::object input2, nb::object extra_params,
                           nb::object apply_post_processing) {
    // The core is picked when the call is made; replacing predict_core later does not affect a
    // request already begun.
    nb::object core = nb::cast<Proxy &>(self).predict_core;
    return rt::to_python(inference_coro(core, std::move(input1), std::move(input2), std::move(extra_params),
                                        std::move(apply_post_processing)),
                         "TalomaProxyInterface.inference");
}

bool Proxy::validate_auth_key(nb::handle auth_key) const {
    if (auth_key.is_none()) return false;
    // An absent or empty key is refused before the validator is consulted, so such a request gets
    // the usual refusal even while no validator exists. Only a non-empty key then raises
    // RuntimeError.
    if (PyUnicode_Check(auth_key.ptr()) && PyUnicode_GET_LENGTH(auth_key.ptr()) == 0) return false;
    if (auth_key_validator.is_none()) rt::raise_text(PyExc_RuntimeError, "Auth key validator has not been created yet");
    // Any truthy answer of the validator accepts the key.
    return rt::truthy(auth_key_validator(auth_key));
}

void Proxy::log_prediction_info(nb::handle result, nb::handle start_time, nb::handle input1,
                                nb::handle auth_key) const {
    rt::require_number(start_time, "start_time");
    // Wall-clock seconds: a start of 100.0 and a present time of 100.25 give 0.25. A clock set
    // back in between would make the value negative.
    double latency = rt::unix_time() - nb::cast<double>(start_time);
    if (logger.is_none()) rt::raise_text(PyExc_RuntimeError, "Prediction logger has not been created yet");
    // Passes the first input and the key along with the result; a second input is not recorded.
    logger.attr("add_log_to_queue")("prediction"_a = result, "latency"_a = latency,
                                    "request_time"_a = rt::utc_now_iso(), "input_data"_a = input1,
                                    "deployment_instance_id"_a = deployment_instance_id, "auth_key"_a = auth_key);
}

// The handler's parameters as FastAPI reads them: form texts and file parts, by name.
void Proxy::register_routes(nb::handle self) {
    nb::module_ fastapi = nb::module_::import_("fastapi");
    nb::object Parameter = rt::cached_import("inspect").attr("Parameter");
    nb::object Signature = rt::cached_import("inspect").attr("Signature");
    nb::object kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
    nb::object optional = rt::cached_import("typing").attr("Optional");
    // Optional, so that FastAPI lets a missing field through and the route itself decides what is
    // required.
    nb::object text = optional[nb::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type))];
    nb::object file = optional[fastapi.attr("UploadFile")];
    nb::object Form = fastapi.attr("Form"), File = fastapi.attr("File");

    struct Part { const char *name; bool is_file; const char *fallback; };
    // The order must match the parameters of proxy_request, since the values are handed over by
    // position below. The fallbacks serve both FastAPI's defaults and direct calls of the handler.
    static const Part parts[] = {
        {"auth_key", false, nullptr}, {"authKey", false, nullptr},       {"input", true, nullptr},
        {"input2", true, nullptr},    {"input_url", false, nullptr},     {"inputUrl", false, nullptr},
        {"extra_params", false, nullptr}, {"apply_post_processing", false, "false"},
        {"apply_insight_rules", false, "false"}};
    nb::list params;
    for (const Part &p : parts) {
        nb::object fallback = p.fallback ? nb::object(nb::str(p.fallback)) : nb::none();
        nb::object field = p.is_file ? File(fallback) : Form(fallback);
        params.append(Parameter(p.name, kind, "default"_a = field, "annotation"_a = p.is_file ? file : text));
    }
    // Stands in for the handler's real (*args, **kwargs) form, from which FastAPI could not learn
    // the field names or tell files from texts.
    nb::object signature = Signature(params);

    // The app holds the handler and the proxy holds the app, so a strong reference here would
    // close a cycle and keep the proxy alive.
    nb::weakref ref(self);
    nb::object impl = nb::cpp_function(
        [ref](nb::args args, nb::kwargs kwargs) -> nb::object {
            nb::object proxy = ref();
            if (proxy.is_none()) rt::raise_text(PyExc_RuntimeError, "TalomaProxyInterface no longer exists");
            constexpr size_t n = sizeof(parts) / sizeof(parts[0]);
            // The number in the message is written out and has to follow when a part is added to
            // the table.
            if (nb::len(args) > n) rt::raise_text(PyExc_TypeError, "proxy_request() takes at most 9 arguments");
            nb::object values[n];
            // Filled with the defaults first, so arguments left out have the same values as in a
            // form without those fields.
            for (size_t i = 0; i < n; ++i)
                values[i] = parts[i].fallback ? nb::object(nb::str(parts[i].fallback)) : nb::none();
            for (size_t i = 0; i < nb::len(args); ++i) values[i] = nb::borrow(args[i]);
            size_t matched = 0;
            for (size_t i = 0; i < n; ++i) {
                if (kwargs.contains(parts[i].name)) {
                    values[i] = kwargs[parts[i].name];
                    ++matched;
                }
            }
            // Known names were counted above, so a difference means an unknown one: for auth_key
            // and foo the count is 1 against 2 keywords, which raises TypeError.
            if (matched != nb::len(kwargs)) rt::raise_text(PyExc_TypeError, "proxy_request() got an unexpected keyword argument");
            return proxy_request(proxy, values[0], values[1], values[2], values[3], values[4], values[5], values[6],
                                 values[7], values[8]);
        },
        nb::name("proxy_request"));
    // FastAPI awaits an endpoint only when it recognises a coroutine function; a plain callable
    // would be run in its thread pool and the awaitable it returns would not be awaited.
    nb::object endpoint = rt::coroutine_function(impl, "proxy_request",
                                                 "TalomaProxyInterface._register_routes.<locals>.proxy_request",
                                                 signature);
    nb::list methods;
    methods.append("POST");
    app.attr("add_api_route")("/inference", endpoint, "methods"_a = methods);
}

}  // namespace taloma::proxy_front
