// ClientUtils' inference calls: the form prepared once, then one attempt per endpoint
// of the rotation until an answer comes, blocking or on the event loop.
#include "client.hpp"

#include <climits>
#include <initializer_list>

namespace taloma::http_predict {

using namespace nb::literals;

namespace {

// The texts of one retry loop. The blocking loop with its flag set keeps its own
// capitalisation ("Async Request to"), unlike the event-loop loop ("Async request to").
struct LoopTexts {
    const char *making, *retry, *exhausted, *failed_on, *all_failed;
};
const LoopTexts kBlocking{"Making inference request to ", "Request to ", "All retries exhausted for ",
                          "Inference failed on ", "All inference attempts failed. Last error: "};
const LoopTexts kBlockingFlagged{"Making async inference request to ", "Async Request to ",
                                 "All async retries exhausted for ", "Async Inference failed on ",
                                 "All async inference attempts failed. Last error: "};
const LoopTexts kEventLoop{"Making async inference request to ", "Async request to ",
                           "All async retries exhausted for ", "Async inference failed on ",
                           "All async inference attempts failed. Last error: "};

// The texts of one public call.
struct CallTexts {
    const char *passes;  // a failure holding this leaves the call unchanged
    const char *setup;   // prefix of every other failure
};
const CallTexts kBlockingCall{"All inference attempts failed", "Inference setup failed: "};
const CallTexts kEventLoopCall{"All async inference attempts failed", "Async inference setup failed: "};

bool is_instance(nb::handle v, nb::handle type) {
    int r = PyObject_IsInstance(v.ptr(), type.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// A failure of the exchange itself: no connection, time-out, transport or protocol.
bool http_layer(nb::handle failure) {
    const Httpx &h = httpx();
    return is_instance(failure, h.HTTPError) || is_instance(failure, h.ConnectError) ||
           is_instance(failure, h.TimeoutException);
}

// The retries of a call, checked at the call: the attempts (one more) must be
// countable. Any count below 0 means no attempt at all.
long long retries_of(nb::handle max_retries) {
    rt::require_int(max_retries, "max_retries");
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(max_retries.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow < 0) return -1;
    if (overflow > 0 || v == LLONG_MAX)
        rt::raise_text(PyExc_ValueError, "max_retries must be at most " + std::to_string(LLONG_MAX - 1));
    return v;
}

std::string attempt_of(long long a, long long max_retries) {
    return "(attempt " + std::to_string(a + 1) + "/" + std::to_string(max_retries + 1) + ")";
}

// Log lines and failure texts show no credentials of the endpoint's URL: HTTP
// libraries quote the URL in some of their errors.
std::string shown_url(nb::handle url) { return rt::loggable_url(rt::str(url)); }

std::string shown_failure(nb::handle failure, nb::handle url) {
    return rt::redacted(rt::str(failure), {rt::url_secret(rt::str(url))});
}

void log_attempt(const LoopTexts &t, nb::handle url, long long a, long long max_retries) {
    rt::root_logger().lazy(rt::DEBUG, [&] { return t.making + shown_url(url) + " " + attempt_of(a, max_retries); });
}

// Logs a failed attempt; true when the next attempt follows.
bool judge_failure(const LoopTexts &t, nb::handle failure, nb::handle url, long long a, long long max_retries) {
    const rt::Logger &log = rt::root_logger();
    if (!http_layer(failure)) {
        log.lazy(rt::ERROR, [&] { return t.failed_on + shown_url(url) + ": " + shown_failure(failure, url); });
        return false;
    }
    if (a < max_retries) {
        log.lazy(rt::WARNING, [&] {
            return t.retry + shown_url(url) + " failed " + attempt_of(a, max_retries) + ": " +
                   shown_failure(failure, url);
        });
        return true;
    }
    log.lazy(rt::ERROR, [&] { return t.exhausted + shown_url(url) + ": " + shown_failure(failure, url); });
    return false;
}

// `last` failed at `last_url`; none when no attempt ran.
[[noreturn]] void raise_all_failed(const LoopTexts &t, nb::handle last, nb::handle last_url) {
    std::string text = t.all_failed + (last.is_valid() ? shown_failure(last, last_url) : std::string("None"));
    rt::root_logger().error(text);
    rt::raise_text(PyExc_Exception, text);
}

// Redirects stay within the endpoint's origin: the auth key travels in the body.
nb::object port_or_default(nb::handle url) {
    nb::object port = url.attr("port");
    if (!port.is_none()) return port;
    std::string scheme = rt::str(url.attr("scheme"));
    if (scheme == "http") return nb::int_(80);
    if (scheme == "https") return nb::int_(443);
    return port;
}

bool same_origin(nb::handle a, nb::handle b) {
    return a.attr("scheme").equal(b.attr("scheme")) && a.attr("host").equal(b.attr("host")) &&
           port_or_default(a).equal(port_or_default(b));
}

// The redirect to follow after `response`, or None: none offered, or one leaving the
// origin (then `response` itself is judged). `hops` counts the redirects followed.
nb::object next_hop(nb::handle client, nb::handle response, nb::handle origin, long long &hops) {
    nb::object next = response.attr("next_request");
    if (next.is_none() || !same_origin(next.attr("url"), origin)) return nb::none();
    if (++hops > nb::cast<long long>(client.attr("max_redirects"))) {
        nb::object exc = httpx().TooManyRedirects("Exceeded maximum allowed redirects.", "request"_a = next);
        rt::raise_exception(exc);
    }
    return next;
}

[[noreturn]] void raise_invalid_url(const std::string &text) {
    nb::object exc = httpx().InvalidURL(nb::str(text.data(), text.size()));
    rt::raise_exception(exc);
}

// httpx's reading of `text`, or none with its failure's text in `failure`.
nb::object parsed(const std::string &text, std::string &failure) {
    try {
        return httpx().URL(nb::str(text.data(), text.size()));
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        failure = rt::str(e.value());
        return {};
    }
}

// httpx's reading of `given`, which must put the host where the raw text does (`bare`
// is `given` without its user information). A password holding a raw "#", "/" or "?"
// is read otherwise, and httpx's failure (its text, its context) would quote part of
// it: the failure raised instead is a new one, with the URL redacted. No request goes
// to a host that may be a piece of the password.
nb::object checked_url(const std::string &given, const std::string &bare) {
    std::string failure;
    nb::object plain = parsed(bare, failure);
    if (!plain.is_valid()) raise_invalid_url(rt::redacted(failure, {rt::url_secret(given)}));
    nb::object full = parsed(given, failure);
    if (!full.is_valid() || !full.attr("copy_with")("userinfo"_a = nb::bytes("", 0)).equal(plain))
        raise_invalid_url("Invalid URL '" + rt::loggable_url(given) +
                          "': its user information does not parse; percent-encode any '#', '/', '?' or '@' in it");
    return full;
}

// User information in the URL goes as the request's basic authentication, decoded as
// httpx decodes it, and the URL without it: the same request on the wire, while httpx's
// own request log line shows no credentials.
nb::object post(nb::handle client, nb::handle url, nb::handle files, nb::handle data) {
    nb::object method = client.attr(rt::literal_str("post"));
    std::string given = rt::str(url);
    std::string bare = rt::without_userinfo(given);
    if (bare.size() == given.size())
        return method(url, "files"_a = files, "data"_a = data, "follow_redirects"_a = false);
    nb::object full = checked_url(given, bare);
    nb::object auth = nb::make_tuple(full.attr("username"), full.attr("password"));
    return method(nb::str(bare.data(), bare.size()), "files"_a = files, "data"_a = data, "auth"_a = auth,
                  "follow_redirects"_a = false);
}

nb::object send(nb::handle client, nb::handle request) {
    return client.attr(rt::literal_str("send"))(request, "follow_redirects"_a = false);
}

nb::object post_following(nb::handle client, nb::handle url, nb::handle files, nb::handle data) {
    nb::object response = post(client, url, files, data);
    nb::object origin = response.attr("request").attr("url");
    long long hops = 0;
    for (nb::object next; !(next = next_hop(client, response, origin, hops)).is_none();)
        response = send(client, next);
    return response;
}

nb::object decoded(nb::handle response) { return response.attr(rt::literal_str("json"))(); }

rt::Coro make_async_request_body(nb::object self, nb::object client, nb::object url, nb::object files,
                                 nb::object data) {
    nb::object response = co_await rt::py_await(post(client, url, files, data));
    nb::object origin = response.attr("request").attr("url");
    long long hops = 0;
    for (nb::object next; !(next = next_hop(client, response, origin, hops)).is_none();)
        response = co_await rt::py_await(send(client, next));
    co_return call(self, "_handle_response", decoded(response), true);
}

rt::Coro perform_async_body(nb::object self, nb::object files, nb::object data, long long max_retries) {
    const LoopTexts &t = kEventLoop;
    nb::object last, last_url;
    for (long long a = 0; a <= max_retries; ++a) {
        // Not guarded: an empty rotation ends the call here.
        nb::object endpoint = call(self, "_get_client");
        nb::object url = endpoint[rt::literal_str("url")];
        nb::object failure;
        try {
            log_attempt(t, url, a, max_retries);
            nb::object client = self.attr(rt::literal_str("async_client"));
            co_return co_await rt::py_await(call(self, "_make_async_inference_request", client, url, files, data));
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e)) throw;
            failure = nb::borrow(e.value());
        }
        last = failure;
        last_url = url;
        if (!judge_failure(t, failure, url, a, max_retries)) break;
    }
    raise_all_failed(t, last, last_url);
}

// The public call's arguments, checked at the call.
struct CallArgs {
    nb::object auth_key, input_path, input_bytes, input_url, extra_params, apply_insight_rules, max_retries;
    friend auto coro_fields(const CallArgs &c) {
        return std::tie(c.auth_key, c.input_path, c.input_bytes, c.input_url, c.extra_params, c.apply_insight_rules,
                        c.max_retries);
    }
};

const rt::FastParams *inference_params, *async_inference_params;

CallArgs bind_call(const rt::FastParams &params, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *v[7];
    params.bind(args, nargs, kwnames, v);
    auto arg = [&](int i, PyObject *dflt) { return nb::borrow(v[i] ? v[i] : dflt); };
    nb::object max_retries = v[6] ? nb::borrow(v[6]) : nb::object(nb::int_(2));
    CallArgs c{arg(0, Py_None), arg(1, Py_None), arg(2, Py_None), arg(3, Py_None),
               arg(4, Py_None), arg(5, Py_False), max_retries};
    rt::optional_text(c.auth_key, "auth_key");
    rt::optional_text(c.input_path, "input_path");
    rt::optional_bytes(c.input_bytes, "input_bytes");
    rt::optional_text(c.input_url, "input_url");
    rt::optional_map(c.extra_params, "extra_params");
    retries_of(c.max_retries);
    return c;
}

// The input file the call opened, closed at every ending: plainly on success (where a
// failing close is the call's failure), quietly while a failure is on its way out.
class InputFile {
public:
    InputFile() = default;
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;
    ~InputFile() {
        if (!file_.is_valid()) return;
        nb::error_scope keep;
        PyObject *r = PyObject_CallMethodNoArgs(file_.ptr(), rt::literal_str("close").ptr());
        if (r) Py_DECREF(r); else PyErr_Clear();
    }
    void hold(nb::object file) { file_ = std::move(file); }
    void close() {
        if (!file_.is_valid()) return;
        nb::object file = std::move(file_);
        file.attr(rt::literal_str("close"))();
    }

private:
    nb::object file_;
};

// The prepared form; the file it opened for a non-empty `input_path` goes to `file`.
std::pair<nb::object, nb::object> prepare(nb::handle self, const CallArgs &c, InputFile &file) {
    nb::object pair = call(self, "_prepare_request_data", c.auth_key, c.input_path, c.input_bytes, c.input_url,
                           c.extra_params, c.apply_insight_rules);
    nb::object items = nb::steal(PySequence_Fast(pair.ptr(), "cannot unpack the prepared request"));
    if (!items.is_valid()) throw nb::python_error();
    if (PySequence_Fast_GET_SIZE(items.ptr()) != 2)
        rt::raise_text(PyExc_ValueError, "the prepared request is not a (files, data) pair");
    nb::object files = nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), 0));
    nb::object data = nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), 1));
    if (!c.input_path.is_none() && PyUnicode_GET_LENGTH(c.input_path.ptr()) > 0)
        file.hold(files[rt::literal_str("input")]);
    return {files, data};
}

// Signals, and the loop's final failure, leave the call as they are.
bool passes(const CallTexts &t, const nb::python_error &e) {
    return !rt::is_ordinary(e) || rt::str(e.value()).find(t.passes) != std::string::npos;
}

// Every other failure becomes the call's setup failure, with the original as its cause.
[[noreturn]] void raise_setup_failure(const CallTexts &t, const nb::python_error &e) {
    std::string text = t.setup + rt::redacted(rt::str(e.value()));
    rt::root_logger().error(text);
    rt::raise_with_cause(PyExc_Exception, text, e.value());
}

rt::Coro async_inference_body(nb::object self, CallArgs c) {
    InputFile file;
    nb::object result;
    try {
        auto [files, data] = prepare(self, c, file);
        nb::object loop = call(self, "_perform_async_inference_with_retries", files, data, c.max_retries);
        result = co_await rt::py_await(std::move(loop));
    } catch (nb::python_error &e) {
        if (passes(kEventLoopCall, e)) throw;
        raise_setup_failure(kEventLoopCall, e);
    }
    file.close();
    co_return result;
}

}  // namespace

nb::object inference(nb::handle self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    CallArgs c = bind_call(*inference_params, args, nargs, kwnames);
    InputFile file;
    nb::object result;
    try {
        auto [files, data] = prepare(self, c, file);
        result = call(self, "_perform_inference_with_retries", files, data, c.max_retries);
    } catch (nb::python_error &e) {
        if (passes(kBlockingCall, e)) throw;
        raise_setup_failure(kBlockingCall, e);
    }
    file.close();
    return result;
}

nb::object async_inference(nb::handle self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    CallArgs c = bind_call(*async_inference_params, args, nargs, kwnames);
    return rt::to_python(async_inference_body(nb::borrow(self), std::move(c)), "ClientUtils.async_inference");
}

nb::object perform_inference_with_retries(nb::handle self, nb::handle files, nb::handle data, nb::handle max_retries,
                                          nb::handle is_async) {
    rt::require_map(files, "files");
    rt::require_map(data, "data");
    long long tries = retries_of(max_retries);
    bool flagged = rt::truthy(is_async);
    const LoopTexts &t = flagged ? kBlockingFlagged : kBlocking;
    nb::object last, last_url;
    for (long long a = 0; a <= tries; ++a) {
        // Not guarded: an empty rotation ends the call here.
        nb::object endpoint = call(self, "_get_client");
        nb::object url = endpoint[rt::literal_str("url")];
        try {
            log_attempt(t, url, a, tries);
            nb::object client = self.attr(rt::literal_str("http_client"));
            return call(self, "_make_inference_request", client, url, files, data, nb::bool_(flagged));
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e)) throw;
            last = nb::borrow(e.value());
            last_url = url;
        }
        if (!judge_failure(t, last, url, a, tries)) break;
    }
    raise_all_failed(t, last, last_url);
}

nb::object perform_async_inference_with_retries(nb::handle self, nb::handle files, nb::handle data,
                                                nb::handle max_retries) {
    rt::require_map(files, "files");
    rt::require_map(data, "data");
    return rt::to_python(perform_async_body(nb::borrow(self), nb::borrow(files), nb::borrow(data),
                                            retries_of(max_retries)),
                         "ClientUtils._perform_async_inference_with_retries");
}

nb::object make_inference_request(nb::handle self, nb::handle client, nb::handle url, nb::handle files,
                                  nb::handle data, nb::handle is_async) {
    rt::require_text(url, "url");
    rt::require_map(files, "files");
    rt::require_map(data, "data");
    nb::object response = post_following(client, url, files, data);
    if (rt::truthy(is_async)) return response;
    return call(self, "_handle_response", decoded(response));
}

nb::object make_async_inference_request(nb::handle self, nb::handle client, nb::handle url, nb::handle files,
                                        nb::handle data) {
    rt::require_text(url, "url");
    rt::require_map(files, "files");
    rt::require_map(data, "data");
    return rt::to_python(make_async_request_body(nb::borrow(self), nb::borrow(client), nb::borrow(url),
                                                 nb::borrow(files), nb::borrow(data)),
                         "ClientUtils._make_async_inference_request");
}

void init_call_params() {
    std::initializer_list<const char *> names = {"auth_key",     "input_path",          "input_bytes", "input_url",
                                                 "extra_params", "apply_insight_rules", "max_retries"};
    inference_params = new rt::FastParams("ClientUtils.inference", names, 0);
    async_inference_params = new rt::FastParams("ClientUtils.async_inference", names, 0);
}

}  // namespace taloma::http_predict
