/*
 * Provides the steps around the Redis library calls that a blocking and an event-loop client have
 * in common. init_client checks the arguments and fills the attributes on `self`; client_config
 * later turns those attributes into library options with a retry policy. Publishing is prepared by
 * prepare_publish, a received message is read by read_delivery and matched by channel_callback,
 * and failures end in fail or fail_measured. State lives on `self`, apart from a few static Python
 * objects that are created on first use and then kept.
 */
#include "transport.hpp"

#include <cmath>

#include "codec.hpp"

namespace taloma::redis_link {

namespace {

// Retries of a failed command or connection attempt, and the back-off between them.
// redis-py nests its retries (command, connection, health check), so each level
// retries once: a dead or silent server fails within a few socket time-outs.
constexpr int retry_count = 1;
constexpr double backoff_base_s = 0.1;
constexpr double backoff_cap_s = 0.5;

// The retry policy's `is_retryable`: a refused login or a missing right is final.
// redis-py deep-copies its retry policy, so the check copies as itself.
PyObject *transient_call(PyObject *, PyObject *args, PyObject *kwargs) {
    PyObject *error = nullptr;
    if ((kwargs && PyDict_GET_SIZE(kwargs)) || !PyArg_UnpackTuple(args, "is_retryable", 1, 1, &error)) {
        // PyArg_UnpackTuple sets its own TypeError for a wrong argument count. This one is set
        // only when keywords were given, where no error is pending yet.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "is_retryable takes one error");
        return nullptr;
    }
    static PyObject *final_errors = [] {
        nb::handle ex = rt::cached_import("redis.exceptions");
        return nb::make_tuple(ex.attr("AuthenticationError"), ex.attr("AuthorizationError")).release().ptr();
    }();
    // redis-py derives both login errors from its ConnectionError, so the list of retried errors
    // alone would repeat them. AuthenticationError gives r = 1 and the answer False; TimeoutError
    // gives r = 0 and the answer True.
    int r = PyObject_IsInstance(error, final_errors);
    if (r < 0) return nullptr;
    return PyBool_FromLong(!r);
}
PyObject *transient_copy(PyObject *self, PyObject *) { return Py_NewRef(self); }

// One function serves both entries because it ignores its second argument, which is null for
// __copy__ and the memo dictionary for __deepcopy__.
PyMethodDef transient_methods[] = {{"__copy__", transient_copy, METH_NOARGS, nullptr},
                                   {"__deepcopy__", transient_copy, METH_O, nullptr},
                                   {nullptr, nullptr, 0, nullptr}};

nb::handle transient_check() {
    static PyObject *check = [] {
        PyType_Slot slots[] = {{Py_tp_call, (void *) transient_call}, {Py_tp_methods, transient_methods}, {0, nullptr}};
        PyType_Spec spec = {"redis_link.transient_check", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, slots};
        PyObject *type = PyType_FromSpec(&spec);
        if (!type) throw nb::python_error();
        PyObject *obj = PyObject_CallNoArgs(type);
        // The instance holds its own reference to the type, so the type outlives this release.
        Py_DECREF(type);
        if (!obj) throw nb::python_error();
        return obj;
    }();
    return check;
}

// What the policy retries: a lost connection and a time-out (a socket's too, for the
// blocking client), as each redis-py flavour raises them.
nb::object retried_errors(bool event_loop) {
    static PyObject *blocking = nullptr, *loop_side = nullptr;
    PyObject *&errors = event_loop ? loop_side : blocking;
    if (!errors) {
        nb::handle ex = rt::cached_import("redis.exceptions");
        errors = (event_loop ? nb::make_tuple(ex.attr("ConnectionError"), ex.attr("TimeoutError"))
                             : nb::make_tuple(ex.attr("ConnectionError"), ex.attr("TimeoutError"),
                                              nb::handle(PyExc_TimeoutError)))
                     .release()
                     .ptr();
    }
    return nb::borrow(errors);
}

nb::object retry_policy(bool event_loop) {
    static nb::handle backoff = rt::cached_import("redis.backoff").attr("ExponentialBackoff").inc_ref();
    // The asyncio Retry awaits the command it repeats and the other one calls it directly, so each
    // kind of client needs its own class.
    nb::handle retry_class = event_loop ? rt::cached_import("redis.asyncio.retry").attr("Retry")
                                        : rt::cached_import("redis.retry").attr("Retry");
    return retry_class(backoff(nb::arg("cap") = backoff_cap_s, nb::arg("base") = backoff_base_s), retry_count,
                       nb::arg("supported_errors") = retried_errors(event_loop),
                       nb::arg("is_retryable") = transient_check());
}

}  // namespace

bool unset(nb::handle v) { return v.is_none() || !rt::truthy(v); }

void raise_runtime(const char *text) {
    PyErr_SetString(PyExc_RuntimeError, text);
    // python_error picks up the pending Python error, so the error must be set before this throw.
    throw nb::python_error();
}

Outgoing prepare_publish(nb::handle self, nb::handle channel, nb::handle message, const char *missing) {
    nb::object client = get(self, RL_NAME("client"));
    if (unset(client)) raise_runtime(missing);
    // The length macro requires a str, which the caller must have checked. Only None is refused as
    // a message: an empty string or 0 passes this test and goes on to be encoded.
    if (PyUnicode_GET_LENGTH(channel.ptr()) == 0 || message.is_none())
        throw nb::value_error("Channel and message must be provided");
    nb::bytes body = serialize_value(message);
    nb::object size = nb::int_(PyBytes_GET_SIZE(body.ptr()));
    return {std::move(client), std::move(body), std::move(size)};
}

nb::object require_subscriber(nb::handle self, const char *missing) {
    nb::object pubsub = get(self, RL_NAME("pubsub"));
    if (unset(pubsub)) raise_runtime(missing);
    return pubsub;
}

void check_connection_settings(nb::handle host, nb::handle port, nb::handle password, nb::handle username,
                               nb::handle db) {
    rt::require_text(host, "host");
    rt::require_int(port, "port");
    rt::optional_text(password, "password");
    rt::optional_text(username, "username");
    rt::require_int(db, "db");
}

void store_connection_settings(nb::handle self, nb::handle host, nb::handle port, nb::handle password,
                               nb::handle username, nb::handle db, nb::handle ssl, nb::handle ssl_verify) {
    set(self, RL_NAME("host"), host);
    set(self, RL_NAME("port"), port);
    set(self, RL_NAME("password"), password);
    set(self, RL_NAME("username"), username);
    set(self, RL_NAME("db"), db);
    set(self, RL_NAME("ssl"), ssl);
    set(self, RL_NAME("ssl_verify"), ssl_verify);
}

void init_client(nb::handle self, const char *class_name, nb::handle host, nb::handle port, nb::handle password,
                 nb::handle username, nb::handle db, nb::handle ssl, nb::handle ssl_verify,
                 nb::handle connection_timeout) {
    // The checks run before the first attribute is stored, so a refused argument leaves the object
    // unchanged. The integer check on the time-out must also come before its comparison with zero.
    check_connection_settings(host, port, password, username, db);
    rt::require_int(connection_timeout, "connection_timeout");
    // A socket time-out of zero or below makes every read fail or wait for ever.
    if (PyObject_RichCompareBool(connection_timeout.ptr(), nb::int_(0).ptr(), Py_LE) == 1)
        throw nb::value_error("connection_timeout must be above zero");

    store_connection_settings(self, host, port, password, username, db, ssl, ssl_verify);
    set(self, RL_NAME("connection_timeout"), connection_timeout);
    set(self, RL_NAME("client"), nb::none());
    set(self, RL_NAME("pubsub"), nb::none());
    PyObject *channels = PySet_New(nullptr);
    if (!channels) throw nb::python_error();
    set(self, RL_NAME("_subscribed_channels"), nb::steal(channels));
    set(self, RL_NAME("_subscription_callbacks"), nb::dict());
    init_metrics_state(self);
    rt::root_logger().lazy(rt::INFO, [&] {
        return std::string("Initialized ") + class_name + " with host: " + rt::str(host) + ":" + rt::str(port) +
               ", db: " + rt::str(db);
    });
}

nb::dict client_config(nb::handle self, nb::handle options, bool event_loop) {
    nb::object timeout = get(self, RL_NAME("connection_timeout"));
    nb::dict config;
    config["host"] = get(self, RL_NAME("host"));
    config["port"] = get(self, RL_NAME("port"));
    config["db"] = get(self, RL_NAME("db"));
    config["socket_timeout"] = timeout;
    config["socket_connect_timeout"] = timeout;
    config["health_check_interval"] = 30;
    // Replies stay bytes, so the size taken in read_delivery is a byte count and decoding is left
    // to the codec.
    config["decode_responses"] = false;
    nb::object password = get(self, RL_NAME("password"));
    // An empty or None password or username is left out of the options, so the library does not
    // try to log in with it.
    if (rt::truthy(password)) config["password"] = password;
    nb::object username = get(self, RL_NAME("username"));
    if (rt::truthy(username)) config["username"] = username;
    if (rt::truthy(get(self, RL_NAME("ssl")))) {
        bool verify = rt::truthy(get(self, RL_NAME("ssl_verify")));
        config["ssl"] = true;
        // The blocking client gets the mode as text in both cases; the event-loop client gets None
        // to turn verification off and otherwise keeps the library's default. With ssl on,
        // ssl_verify off and event_loop false, the result is ssl=True and ssl_cert_reqs="none",
        // without the host name option.
        if (!event_loop) config["ssl_cert_reqs"] = verify ? "required" : "none";
        else if (!verify) config["ssl_cert_reqs"] = nb::none();
        // A verified certificate must also name the host we asked for.
        if (verify) config["ssl_check_hostname"] = true;
    }
    config["retry"] = retry_policy(event_loop);
    // Merged last, so a caller's option wins: {"socket_timeout": 5} replaces the stored time-out
    // for reads but leaves socket_connect_timeout as stored.
    if (PyDict_Update(config.ptr(), options.ptr()) < 0) throw nb::python_error();
    return config;
}

double wait_seconds_arg(nb::handle v, const char *arg) {
    // Every kind of number, as the runtime converts it; past the float range is infinite.
    double s = PyFloat_AS_DOUBLE(rt::float_of(v, arg).ptr());
    // NaN compares false with every number, so s < 0 alone would let it through; isfinite catches
    // it along with infinity. Zero is allowed and gives a wait of 0.0 seconds.
    if (!std::isfinite(s) || s < 0) {
        std::string text = std::string(arg) + " must be a finite number of seconds, not below zero";
        rt::raise_text(PyExc_ValueError, text);
    }
    return s;
}

void record(nb::handle self, const MetricsTexts &t, PyObject *operation, nb::handle channel, double start,
            double end, bool success, nb::handle error_msg, nb::handle message_size) {
    record_metric(self, t, operation, channel, start, end, success ? Py_True : Py_False, error_msg, Py_None,
                  message_size);
}

void fail(const std::string &text, nb::handle context) {
    rt::root_logger().error(text);
    raise_connection_error(text, context);
}

void fail_measured(nb::handle self, const MetricsTexts &t, PyObject *operation, nb::handle channel, double start,
                   const std::string &failure, nb::handle message_size, nb::handle context) {
    // Taken before the logging, so the time spent writing the log is not part of the duration. The
    // metric is recorded before the raise, since nothing after the raise would run.
    double end = rt::unix_time();
    rt::root_logger().error(failure);
    record(self, t, operation, channel, start, end, false, nb::str(failure.data(), failure.size()), message_size);
    raise_connection_error(failure, context);
}

std::string with_channel(const char *head, nb::handle channel, const char *mid, const std::string &tail) {
    return head + rt::str(channel) + mid + tail;
}

Delivery read_delivery(nb::handle message) {
    Delivery d;
    d.channel = channel_text(message[RL_NAME("channel")]);
    static nb::handle no_data = nb::bytes("", 0).release();
    d.raw = get_or(message, RL_NAME("data"), no_data);
    // The truth test comes first because None has no length; None and an empty body both count as
    // 0.
    d.size = rt::truthy(d.raw) ? nb::int_(nb::len(d.raw)) : nb::int_(0);
    d.data = parse_message_value(d.raw);
    return d;
}

nb::object channel_callback(nb::handle self, nb::handle channel) {
    // The dictionary only lends its entry, and null means either a missing key or an error. The
    // returned object takes its own reference, so a callback that unsubscribes its own channel
    // stays alive while it runs.
    PyObject *callback = PyDict_GetItemWithError(get(self, RL_NAME("_subscription_callbacks")).ptr(), channel.ptr());
    if (!callback && PyErr_Occurred()) throw nb::python_error();
    return callback ? nb::borrow(callback) : nb::object();
}

}  // namespace taloma::redis_link
