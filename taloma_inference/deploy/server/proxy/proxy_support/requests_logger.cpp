// RequestsLogger: prediction-log entries queued by the route and sent to the backend,
// with the drift-monitoring uploads, by one consumer thread.
#include <chrono>
#include <vector>

#include <nanobind/stl/string.h>

#include "support.hpp"

namespace taloma::proxy_support {

using namespace nb::literals;

// Moves prediction records from the code that serves requests to one consumer thread, which posts
// them to the backend. add_log_to_queue() checks six fields and packs them in a tuple; put()
// stores it as an owned raw pointer under the queue's mutex, so the consumer can wait for and take
// entries without the GIL. consume() then calls log_prediction_info() for each entry, which posts
// the record and uploads the input bytes to the URLs in the reply. set_stop() and set_queue()
// change their flags under that mutex and then notify, and entries queued before a stop are still
// taken.
PredictionLogQueue::~PredictionLogQueue() {
    // Dropped with its owner, which holds the GIL then.
    for (PyObject *item : items) Py_DECREF(item);
}

void PredictionLogQueue::put(nb::object entry) {
    // release() hands over the reference without dropping it. From here the deque owns it, until
    // consume() steals it or clear() or the destructor drops it.
    PyObject *raw = entry.release().ptr();
    bool was_empty;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Read under the same lock as the push; otherwise the consumer could empty the queue in
        // between and the wake-up be left out.
        was_empty = items.empty();
        items.push_back(raw);
    }
    // Only an empty queue can have a consumer waiting for entries.
    if (was_empty) ready.notify_all();
}

size_t PredictionLogQueue::size() {
    std::lock_guard<std::mutex> lock(mutex);
    return items.size();
}

int PredictionLogQueue::traverse(visitproc visit, void *arg) {
    // The consumer holds this lock only briefly and never while it waits for the GIL.
    std::lock_guard<std::mutex> lock(mutex);
    // Py_VISIT returns from the function on a non-zero result; the guard unlocks on that path too.
    for (PyObject *item : items) Py_VISIT(item);
    return 0;
}

void PredictionLogQueue::clear() {
    // The entries are swapped out under the lock and released after it. Py_DECREF may run Python
    // code that comes back to this queue, and the mutex is not recursive.
    std::deque<PyObject *> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex);
        dropped.swap(items);
    }
    for (PyObject *item : dropped) Py_DECREF(item);
}

RequestsLogger::RequestsLogger(nb::object deployment_id_, nb::object session_) {
    // Checked before any field is stored, so a wrong id fails at construction and not later, when
    // the path is built from it.
    rt::require_text(deployment_id_, "deployment_id");
    deployment_id = std::move(deployment_id_);
    session = std::move(session_);
    rpc = session.attr("rpc");
    queue = nb::type<PredictionLogQueue>()();
}

void RequestsLogger::set_queue(nb::object q) {
    // An instance made without running __init__ passes isinstance but has no C++ queue behind it,
    // so readiness is tested too.
    if (!nb::isinstance<PredictionLogQueue>(q) || !nb::inst_ready(q))
        throw nb::type_error(("log_prediction_info_queue must be PredictionLogQueue, not " + rt::type_name(q)).c_str());
    // The new queue goes in before the old one is marked retired, so a consumer woken by the mark
    // finds the new one when it reads the field again. `old` keeps the retired queue alive through
    // the notify. A consumer waiting on it also takes what it still held.
    nb::object old = std::exchange(queue, std::move(q));
    PredictionLogQueue &retired = *nb::inst_ptr<PredictionLogQueue>(old);
    {
        std::lock_guard<std::mutex> lock(retired.mutex);
        retired.retired = true;
    }
    retired.ready.notify_all();
}

void RequestsLogger::set_stop(bool on) {
    PredictionLogQueue &q = log_queue();
    {
        // Under the queue's lock, so a consumer about to wait cannot miss it.
        std::lock_guard<std::mutex> lock(q.mutex);
        stopping.store(on);
    }
    // Notified after the lock is released, so a woken consumer does not at once block on the
    // mutex.
    q.ready.notify_all();
}

namespace {

// How long the consumer lets entries gather before it takes them (not when stopping).
constexpr std::chrono::milliseconds kGather{20};

// Run when an entry is queued and again when it is logged. On the queueing side a wrong type
// raises in the caller; found later, it would appear just as a log line of the consumer thread.
// The prediction is not checked, since it may be of any type.
void check_entry(nb::handle latency, nb::handle request_time, nb::handle input_data,
                 nb::handle deployment_instance_id, nb::handle auth_key) {
    rt::require_number(latency, "latency");
    rt::require_text(request_time, "request_time");
    rt::require_bytes(input_data, "input_data");
    rt::require_text(deployment_instance_id, "deployment_instance_id");
    rt::require_text(auth_key, "auth_key");
}

nb::object as_float(nb::handle latency) {
    // An exact float is passed on as it is; an int such as 3 becomes 3.0, and a float subclass
    // becomes a plain float.
    return PyFloat_CheckExact(latency.ptr()) ? nb::borrow(latency) : nb::object(nb::float_(latency));
}

// An ndarray goes out in its nested-list form; anything else as it is.
nb::object prediction_payload(nb::handle prediction) {
    // Looks in the table of loaded modules and does not import, so a host that never loaded numpy
    // does not pay for it here.
    PyObject *numpy = PyImport_GetModule(nb::str("numpy").ptr());
    if (!numpy) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(prediction);  // numpy never loaded: no ndarray can exist
    }
    nb::object np = nb::steal(numpy);
    int is_array = PyObject_IsInstance(prediction.ptr(), np.attr("ndarray").ptr());
    // -1 reports an error and would count as true below, so it is tested first.
    if (is_array < 0) throw nb::python_error();
    return is_array ? prediction.attr("tolist")() : nb::borrow(prediction);
}

}  // namespace

void RequestsLogger::add_log_to_queue(nb::object prediction, nb::object latency, nb::object request_time,
                                      nb::object input_data, nb::object deployment_instance_id,
                                      nb::object auth_key) {
    check_entry(latency, request_time, input_data, deployment_instance_id, auth_key);
    // The order in the tuple must match the parameters of log_prediction_info(), because consume()
    // unpacks it by position.
    log_queue().put(nb::make_tuple(prediction, as_float(latency), request_time, input_data,
                              deployment_instance_id, auth_key));
}

nb::object RequestsLogger::log_prediction_info(nb::object prediction, nb::object latency,
                                               nb::object request_time, nb::object input_data,
                                               nb::object deployment_instance_id, nb::object auth_key) {
    // Outside the try, so wrong argument types raise to the caller, while a failed post is logged
    // and gives None.
    check_entry(latency, request_time, input_data, deployment_instance_id, auth_key);
    const rt::Logger &log = rt::root_logger();
    try {
        log.debug("Logging prediction info");
        nb::dict record;
        // An array is converted here and not in add_log_to_queue(), which keeps that cost off the
        // queueing side.
        record["prediction"] = prediction_payload(prediction);
        record["latency"] = as_float(latency);
        record["reqTime"] = request_time;
        record["_idDeploymentInstance"] = deployment_instance_id;
        record["isMLAssisted"] = false;
        record["authKey"] = auth_key;
        nb::str path(("/v1/model_prediction/log_prediction_info/" + nb::cast<std::string>(deployment_id)).c_str());
        nb::object reply = rpc.attr("post")("path"_a = path, "payload"_a = record);
        if (rt::truthy(reply.attr("get")("success"))) {
            // Only a successful reply leads to uploads. Their ordinary errors are caught per URL,
            // so they do not turn this logged record into a failure.
            upload_input_for_drift_monitoring(reply, input_data);
            log.debug("Successfully logged prediction info");
        } else {
            log.lazy(rt::WARNING, [&] { return "Failed to log prediction: " + rt::str(reply.attr("get")("message")); });
        }
        // The reply is returned whether or not it reports success; None means an ordinary error
        // was caught.
        return reply;
    } catch (nb::python_error &e) {
        if (!is_ordinary(e)) throw;
        log.lazy(rt::WARNING, [&] { return "Failed to log prediction info: " + rt::str(e.value()); });
        return nb::none();
    }
}

void RequestsLogger::upload_input_for_drift_monitoring(nb::handle log_response, nb::handle input_data) {
    const rt::Logger &log = rt::root_logger();
    // log_prediction_info() has tested this already, but Python code can call the method directly
    // with its own reply.
    if (!rt::truthy(log_response.attr("get")("success"))) return;
    nb::object urls = log_response.attr("get")("data");
    // Missing, null or empty data means there is nothing to upload and is not logged.
    if (!rt::truthy(urls)) return;
    if (!PyList_Check(urls.ptr())) {
        log.warning("Invalid URL data format for drift monitoring");
        return;
    }
    static nb::handle requests = rt::cached_import("requests");
    // Compared as Python objects, so a status of an unexpected type counts as a failed upload
    // instead of a failed cast.
    nb::object ok = nb::int_(200);
    for (nb::handle url : nb::borrow<nb::list>(urls)) {
        try {
            // In requests a timeout of 30 bounds the connection and each wait for data, not the
            // whole upload. The try is inside the loop: if the second of three URLs times out, the
            // third is still tried.
            nb::object answer = requests.attr("put")(url, "data"_a = input_data, "timeout"_a = 30);
            nb::object status = answer.attr("status_code");
            if (!status.equal(ok))
                log.lazy(rt::WARNING, [&] { return "Failed to upload input for drift monitoring: " + rt::str(status); });
        } catch (nb::python_error &e) {
            if (!is_ordinary(e)) throw;
            log.lazy(rt::WARNING, [&] { return "Failed to upload input for drift monitoring: " + rt::str(e.value()); });
        }
    }
}

void RequestsLogger::consume(nb::handle self) {
    const rt::Logger &log = rt::root_logger();
    log.debug("Starting prediction info logging thread");
    // Raw pointers, because the swap below happens without the GIL and must not touch reference
    // counts.
    std::deque<PyObject *> taken;
    for (;;) {
        {
            nb::object held = queue;  // alive while this thread waits on it without the GIL
            PredictionLogQueue *q = nb::inst_ptr<PredictionLogQueue>(held);
            rt::wait_without_gil([&] {
                // The lock lives inside the function that runs without the GIL and is gone before
                // the GIL is taken again. Holding the mutex while waiting for the GIL could
                // deadlock with put(), size() or traverse(), which lock it with the GIL held.
                std::unique_lock<std::mutex> lock(q->mutex);
                q->ready.wait(lock, [&] { return !q->items.empty() || stopping.load() || q->retired; });
                // Let entries gather a moment and take them all: each time this thread takes
                // the GIL it stalls the server's event loop, so it should not do so per request.
                q->ready.wait_for(lock, kGather, [&] { return stopping.load() || q->retired; });
                // `taken` is empty here, so the queue is left empty and the next put() notifies
                // again. With a first entry at 0 ms, one at 5 ms joins the same batch, while one
                // at 40 ms waits for the next.
                taken.swap(q->items);
            });
        }
        if (taken.empty()) {
            // Reached only with nothing taken. If a stop finds five entries queued, that round
            // sends them, and the next finds none and ends.
            if (stopping.load()) break;
            continue;  // the queue was replaced: wait on the new one
        }
        std::vector<nb::object> entries;
        entries.reserve(taken.size());
        for (PyObject *raw : taken) entries.push_back(nb::steal(raw));
        // `entries` owns the references now; pointers left here would go back into the queue with
        // the next swap.
        taken.clear();
        for (nb::object &entry : entries) {
            try {
                // Through the attribute, so a host's override is honoured.
                self.attr("log_prediction_info")(*entry);
            } catch (nb::python_error &e) {
                if (!is_ordinary(e)) throw;
                log.lazy(rt::ERROR, [&] { return "Error in prediction info logging thread: " + rt::str(e.value()); });
            }
            entry = nb::object();  // the input bytes go as soon as their entry is done
        }
    }
}

void RequestsLogger::start(nb::handle self) {
    // A strong reference, unlike the validator's weak one: the logger lives as long as its thread
    // runs, so it takes a stop to let it go.
    nb::object owner = nb::borrow(self);
    rt::PyThread thread = rt::PyThread::start("", false, [owner] { nb::cast<RequestsLogger &>(owner).consume(owner); });
    // A host interrupted while its exit waits for this thread stops it then, so the
    // thread never meets the interpreter's finalisation.
    thread.stop_at_exit(self, "stop", kExitJoinSeconds);
}

namespace {

int logger_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    auto *l = nb::inst_ptr<RequestsLogger>(self);
    // The queue is visited as a Python object; its own traverse then reports the entries.
    for (nb::object *o : {&l->deployment_id, &l->session, &l->rpc, &l->queue}) Py_VISIT(o->ptr());
    return 0;
}

// The queue stays: a consumer thread may still wait on it. Its own clear drops the entries.
int logger_clear(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    auto *l = nb::inst_ptr<RequestsLogger>(self);
    // What remains is the id and the queue, so log_queue() still finds a queue after a clear.
    for (nb::object *o : {&l->session, &l->rpc}) *o = nb::none();
    return 0;
}

int queue_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<PredictionLogQueue>(self)->traverse(visit, arg);
}

int queue_clear(PyObject *self) {
    // An instance whose constructor did not finish has no mutex or deque to work on.
    if (nb::inst_ready(self)) nb::inst_ptr<PredictionLogQueue>(self)->clear();
    return 0;
}

PyType_Slot logger_slots[] = {{Py_tp_traverse, (void *) logger_traverse},
                              {Py_tp_clear, (void *) logger_clear},
                              {0, nullptr}};
PyType_Slot queue_slots[] = {{Py_tp_traverse, (void *) queue_traverse},
                             {Py_tp_clear, (void *) queue_clear},
                             {0, nullptr}};

}  // namespace

void bind_requests_logger(nb::module_ &m) {
    // __len__ makes an empty queue false in Python, so a test for whether there is a queue has to
    // compare with None.
    nb::class_<PredictionLogQueue>(m, "PredictionLogQueue", nb::type_slots(queue_slots))
        .def(nb::init<>())
        .def("qsize", &PredictionLogQueue::size)
        .def("empty", [](PredictionLogQueue &q) { return q.size() == 0; })
        .def("__len__", &PredictionLogQueue::size);

    nb::class_<RequestsLogger>(m, "RequestsLogger", nb::is_weak_referenceable(), nb::type_slots(logger_slots))
        .def(nb::init<nb::object, nb::object>(), "deployment_id"_a.none(), "session"_a.none())
        .def_rw("deployment_id", &RequestsLogger::deployment_id)
        .def_rw("session", &RequestsLogger::session)
        .def_rw("rpc", &RequestsLogger::rpc)
        .def_prop_rw("log_prediction_info_queue", [](RequestsLogger &l) { return l.queue; },
                     [](RequestsLogger &l, nb::object q) { l.set_queue(std::move(q)); }, nb::arg("value").none())
        .def_prop_rw("_stop", [](RequestsLogger &l) { return l.stopping.load(); },
                     [](RequestsLogger &l, bool on) { l.set_stop(on); })
        .def("add_log_to_queue", &RequestsLogger::add_log_to_queue, "prediction"_a.none(), "latency"_a.none(),
             "request_time"_a.none(), "input_data"_a.none(), "deployment_instance_id"_a.none(),
             "auth_key"_a.none())
        .def("log_prediction_info", &RequestsLogger::log_prediction_info, "prediction"_a.none(),
             "latency"_a.none(), "request_time"_a.none(), "input_data"_a.none(),
             "deployment_instance_id"_a.none(), "auth_key"_a.none())
        .def("upload_input_for_drift_monitoring",
             [](RequestsLogger &l, nb::handle log_response, nb::handle input_data) {
                 // Python callers enter here with any type, while log_prediction_info() calls the
                 // method with input it has already checked.
                 rt::require_map(log_response, "log_response");
                 rt::require_bytes(input_data, "input_data");
                 l.upload_input_for_drift_monitoring(log_response, input_data);
             },
             "log_response"_a.none(), "input_data"_a.none())
        .def("log_prediction_info_thread", [](nb::handle self) { nb::cast<RequestsLogger &>(self).consume(self); })
        .def("start", [](nb::handle self) { nb::cast<RequestsLogger &>(self).start(self); })
        .def("stop", &RequestsLogger::stop);
}

}  // namespace taloma::proxy_support
