// taloma_inference.deploy.aggregator.ingestor: ResultsIngestor reads every deployment's
// result documents, one Kafka client and one consumer thread per deployment, into that
// deployment's priority queue of (input order, arrival sequence, record).
#include <algorithm>
#include <cmath>

#include "kafka_threads.hpp"

namespace taloma::aggregator {

namespace {

using namespace nb::literals;

// No close cuts a consume short, so a consume is kept short enough for a prompt stop.
constexpr double kLongestConsume = 1.0;

nb::handle queue_module() {
    static nb::handle mod = rt::cached_import("queue");
    return mod;
}

using Held = rt::HeldLock;

// State behind the Python class `ResultsIngestor`. Consumer threads, readers and the start and
// stop calls share it: `lock` guards the statistics and the change between running and stopped,
// while the queues do their own locking. Nearly all fields can be replaced from Python, which is
// why the code below checks types and takes its own references before using them.
class Ingestor {
public:
    nb::object deployment_ids, session, deployments_stream_utils;
    // In seconds. The value is kept as given; `next_entry` caps each single wait at
    // `kLongestConsume`.
    double consumer_timeout = 60.0;
    // The two maps go from deployment id to its priority queue and to its consumer thread.
    // `stop_event` belongs to the current run and is replaced by each start.
    nb::object results_queues, results_streaming_threads, stop_event;
    bool is_streaming = false;
    // `counters` is keyed by (deployment id, stream key, group), `queue_seq_counters` by
    // deployment id alone; both hold the next number to hand out.
    nb::object lock, counters, queue_seq_counters, stats;
    // Tracks which clients a consumer thread is still using, so that either the stop or the thread
    // closes a client, and not while a call on it is running.
    ClientUses uses;

    Ingestor(nb::object ids, nb::object session_, nb::handle timeout);

    // Hands each Python object field to `f`. The list is written by hand, so a new `nb::object`
    // field has to be added here as well.
    template <class F>
    void each(F f) {
        for (nb::object *o : {&deployment_ids, &session, &deployments_stream_utils, &results_queues,
                              &results_streaming_threads, &stop_event, &lock, &counters, &queue_seq_counters, &stats})
            f(*o);
    }

    void initialize_queues();
    // The distinct deployment ids, in list order.
    std::vector<nb::object> distinct_ids() const;
};

// The reference points into the Python object, so it is good only while `self` is kept alive.
Ingestor &ingestor(nb::handle self) { return nb::cast<Ingestor &>(self); }

// The Kafka client waits in whole milliseconds and takes less as no wait at all.
constexpr double kLeastConsume = 0.001;

// Below the client's least wait an idle consumer thread would call again at once, and
// spin: such a value is refused rather than raised, so the setting holds what was given.
double consumer_timeout_of(nb::handle v) {
    double t = rt::finite_number(v, "consumer_timeout", rt::Floor::positive);
    // So 0.001 is accepted and 0.0005 is refused.
    if (t < kLeastConsume)
        rt::raise_text(PyExc_ValueError,
                       "consumer_timeout must be at least 0.001 (the Kafka client waits in whole milliseconds)");
    return t;
}

nb::object make_client(nb::handle session, nb::handle id) {
    // Kafka keeps read positions per consumer group, so a group of its own lets each deployment
    // advance independently. An id "abc" gives "aggregator-abc", the same after a restart, so
    // reading resumes under the same group.
    nb::object group = to_str("aggregator-" + rt::str(id));
    return kafka_client_type()(session, id, "type"_a = "client", "consumer_group_id"_a = group,
                               "consumer_group_instance_id"_a = group);
}

Ingestor::Ingestor(nb::object ids, nb::object session_, nb::handle timeout) {
    // All arguments are checked before the first client is made, so a bad one leaves no open
    // client behind.
    rt::require_list(ids, "deployment_ids");
    for (nb::handle id : nb::borrow<nb::list>(ids)) rt::require_text(id, "deployment_ids");
    double timeout_s = consumer_timeout_of(timeout);
    // The caller's list itself is kept, not a copy. A later change to it is seen by each walk over
    // the ids, but does not by itself create a client or a queue.
    deployment_ids = std::move(ids);
    session = std::move(session_);
    nb::dict clients;
    for (nb::handle id : nb::borrow<nb::list>(deployment_ids)) {
        // One client per distinct id: a repeated id would otherwise leave one unclosed.
        if (!clients.contains(id)) clients[id] = make_client(session, id);
    }
    deployments_stream_utils = std::move(clients);
    consumer_timeout = timeout_s;
    results_queues = nb::dict();
    results_streaming_threads = nb::dict();
    stop_event = new_event();
    static nb::handle threading = rt::cached_import("threading");
    // Re-entrant, and visible to Python as `_lock`: a caller that holds it can still call methods
    // here that take it.
    lock = threading.attr("RLock")();
    counters = nb::dict();
    queue_seq_counters = nb::dict();
    nb::dict s;
    s["results_consumed"] = 0;
    s["results_processed"] = 0;
    s["errors"] = 0;
    s["last_error"] = nb::none();
    s["last_error_time"] = nb::none();
    s["queue_sizes"] = nb::dict();
    // None until the first start, which is how `get_stats` knows to leave out the running time.
    s["start_time"] = nb::none();
    stats = std::move(s);
    initialize_queues();
}

// Gives each deployment a new empty queue and sets its recorded size and sequence back to 0; the
// per-stream counters stay. Entries in a replaced queue are no longer reachable through the map,
// and a running consumer keeps filling the queue it was started with, so call this only while no
// run is active.
void Ingestor::initialize_queues() {
    nb::object sizes = item(stats, AGG_NAME("queue_sizes"));
    nb::object zero = nb::int_(0);
    // Walks a copy, so a change to the list meanwhile cannot disturb the loop. A repeated id
    // simply gets its queue made again.
    for (nb::handle id : nb::list(deployment_ids)) {
        if (PyObject_SetItem(results_queues.ptr(), id.ptr(), queue_module().attr("PriorityQueue")().ptr()) < 0 ||
            PyObject_SetItem(sizes.ptr(), id.ptr(), zero.ptr()) < 0 ||
            PyObject_SetItem(queue_seq_counters.ptr(), id.ptr(), zero.ptr()) < 0)
            throw nb::python_error();
    }
}

// Uses a dict as the set of ids seen, so ["a", "b", "a"] gives "a", "b". Start and stop both go
// through this, which keeps it at one consumer thread and one close per client even when the list
// repeats an id.
std::vector<nb::object> Ingestor::distinct_ids() const {
    std::vector<nb::object> out;
    nb::dict seen;
    for (nb::handle id : nb::list(deployment_ids)) {
        if (seen.contains(id)) continue;
        seen[id] = nb::none();
        out.push_back(nb::borrow(id));
    }
    return out;
}

// The next value of the counter under `key` in `counters`, created at 0. Atomic under
// the GIL: no Python code runs between the look-up and the store (keys are exact text).
nb::object draw(nb::handle counters, nb::handle key) {
    // Created once and kept for the life of the process, so drawing a number allocates neither
    // constant.
    static PyObject *zero = PyLong_FromLong(0);
    static PyObject *one = PyLong_FromLong(1);
    // Both counter maps can be assigned from Python, and the `PyDict_*` calls below need a real
    // dict.
    if (!PyDict_Check(counters.ptr())) rt::raise_text(PyExc_TypeError, "counter map must be a dict");
    PyObject *current = PyDict_GetItemWithError(counters.ptr(), key.ptr());
    if (!current) {
        // Null means either a missing key or a failed look-up; the error indicator tells them
        // apart.
        if (PyErr_Occurred()) throw nb::python_error();
        current = zero;
    }
    // The look-up gave a borrowed reference. Storing the next value drops the dict's reference to
    // this one, so it must be owned before that. The first draw for a key returns 0 and stores 1,
    // the second returns 1 and stores 2.
    nb::object value = nb::borrow(current);
    nb::object next = py_add(value, one);
    if (PyDict_SetItem(counters.ptr(), key.ptr(), next.ptr()) < 0) throw nb::python_error();
    return value;
}

// Run before the texts become part of a counter key: `draw` relies on hashing and comparing its
// keys without running Python code.
void require_stream_texts(nb::handle deployment_id, nb::handle stream_key, nb::handle group) {
    rt::require_text(deployment_id, "deployment_id");
    rt::require_text(stream_key, "stream_key");
    rt::require_text(group, "stream_group_key");
}

// Draws from the same counter as the arrival-order fallback in `next_entry`, so each call uses up
// a number that a later document would otherwise get.
nb::object priority_counter(Ingestor &ing, nb::handle deployment_id, nb::handle stream_key, nb::handle group) {
    require_stream_texts(deployment_id, stream_key, group);
    return draw(ing.counters, nb::make_tuple(deployment_id, stream_key, group));
}

// Also advances the live sequence: a number taken here is skipped by the consumer of that
// deployment.
nb::object queue_sequence(Ingestor &ing, nb::handle deployment_id) {
    rt::require_text(deployment_id, "deployment_id");
    return draw(ing.queue_seq_counters, deployment_id);
}

// Counts the failure and overwrites the previous one's text and time. The three change under one
// hold of the lock, so a reader that takes the lock sees the text and the time of the same
// failure.
void record_failure(Ingestor &ing, const std::string &text) {
    Held hold(ing.lock);
    nb::object stats = ing.stats;
    add_one(stats, AGG_NAME("errors"));
    put(stats, AGG_NAME("last_error"), to_str(text));
    put(stats, AGG_NAME("last_error_time"), now());
}

// Returns a new reference and never null; the caller has to steal it.
PyObject *checked_float(double v) {
    PyObject *f = PyFloat_FromDouble(v);
    if (!f) throw nb::python_error();
    return f;
}

// Steps from a consumed message to the queue entry. Returns an invalid object when
// nothing arrived or the document was dropped.
nb::object next_entry(Ingestor &ing, nb::handle deployment_id, nb::object &timeout) {
    // Looked up for each message, so a client map assigned from Python takes effect with the next
    // consume.
    nb::object client = nb::steal(PyObject_GetItem(ing.deployments_stream_utils.ptr(), deployment_id.ptr()));
    if (!client.is_valid()) throw nb::python_error();
    // The default of 60 s becomes 1.0 s per call, while 0.25 stays 0.25. The loop looks at the
    // stop event between calls, so this also bounds how long an idle thread takes to notice a
    // stop.
    double wait = std::min(ing.consumer_timeout, kLongestConsume);
    // Python can change the setting during a run, so the cached float is compared each round and
    // rebuilt only on a difference. It always comes from `checked_float`, which is what the
    // unchecked `PyFloat_AS_DOUBLE` needs.
    if (!timeout.is_valid() || PyFloat_AS_DOUBLE(timeout.ptr()) != wait) timeout = nb::steal(checked_float(wait));
    nb::object message = call_method(client, AGG_NAME("consume_message"), timeout);
    // An ordinary quiet wait: the invalid object sends the loop back to test its stop event.
    if (message.is_none()) return nb::object();

    nb::object document = find(message, AGG_NAME("value"));
    nb::object payload, camera_info, stream_key, group;
    if (document.is_valid()) {
        nb::object streams = find(document, AGG_NAME("input_streams"));
        if (streams.is_valid() && rt::truthy(streams)) {
            // The first input stream alone decides which camera the document belongs to.
            nb::object first = streams[0];
            // Documents carry the payload as the element itself; a wrapped one under
            // "input_stream" is read there.
            nb::object wrapped = find(first, AGG_NAME("input_stream"));
            payload = wrapped.is_valid() ? wrapped : first;
            camera_info = find(payload, AGG_NAME("camera_info"));
        }
    }
    // A message lacking a document, streams or camera details passes through here with an empty
    // stream key, and is dropped by the one check below.
    if (camera_info.is_valid() && rt::truthy(camera_info)) {
        stream_key = find(camera_info, AGG_NAME("camera_name"));
        group = find(camera_info, AGG_NAME("camera_group"));
    }
    // A missing or empty group has a default; a missing stream key has none, since the result
    // could not be assigned to a camera.
    if (!group.is_valid() || !rt::truthy(group)) group = nb::borrow(AGG_NAME("default_group"));
    if (!stream_key.is_valid() || !rt::truthy(stream_key)) {
        rt::root_logger().lazy(rt::WARNING, [&] {
            return "Missing stream_key for deployment " + rt::str(deployment_id) + ", skipping result. Stream key: " +
                   (stream_key.is_valid() ? rt::str(stream_key) : std::string("None")) +
                   ", Stream group: " + rt::str(group);
        });
        // Returns before any number is drawn, so a dropped document leaves no gap in the counters.
        // It is not counted as an error either.
        return nb::object();
    }
    // Getting here means a stream key was found, and that comes from the payload's camera details,
    // so `payload` is valid below.
    require_stream_texts(deployment_id, stream_key, group);

    // The frame's own position lines results up across deployments even when one of
    // them skipped frames; arrival counting is the fallback.
    nb::object order = find(payload, AGG_NAME("input_order"));
    // The order is the first thing the priority queue compares, so it has to be a plain int: a
    // text among ints would make the comparison raise. The exact check also turns away `True` and
    // floats such as 3.0, which then get an arrival number.
    if (!order.is_valid() || !PyLong_CheckExact(order.ptr()))
        order = draw(ing.counters, nb::make_tuple(deployment_id, stream_key, group));
    // Breaks ties between equal orders. Without it two entries with the same order would be
    // compared by their records, and dicts have no `<`. With it, (7, 3, record) comes out before
    // (7, 4, record).
    nb::object sequence = draw(ing.queue_seq_counters, deployment_id);

    // Room for the six fields below, so that filling the dict need not resize it.
    nb::object record = nb::steal(_PyDict_NewPresized(6));
    if (!record.is_valid()) throw nb::python_error();
    nb::object result = document.is_valid() ? document : nb::object(nb::dict()), stamp = now();
    // These are borrowed pointers, kept alive by the locals and the caller's handles; the dict
    // takes its own references.
    const std::pair<PyObject *, PyObject *> fields[] = {
        {AGG_NAME("deployment_id"), deployment_id.ptr()}, {AGG_NAME("stream_key"), stream_key.ptr()},
        {AGG_NAME("stream_group_key"), group.ptr()},      {AGG_NAME("input_order"), order.ptr()},
        {AGG_NAME("timestamp"), stamp.ptr()},             {AGG_NAME("result"), result.ptr()}};
    for (const auto &[key, value] : fields) {
        if (PyDict_SetItem(record.ptr(), key, value) < 0) throw nb::python_error();
    }
    // The positions matter: the queue compares from left to right, and `unwrap` takes the record
    // from index 2.
    nb::object entry = nb::steal(PyTuple_Pack(3, order.ptr(), sequence.ptr(), record.ptr()));
    if (!entry.is_valid()) throw nb::python_error();
    return entry;
}

void enqueue(Ingestor &ing, nb::handle deployment_id, nb::handle queue, nb::handle entry) {
    // The False means no blocking. The queues made here are unbounded, but a bounded one assigned
    // from Python raises when full instead of stalling the consumer; the caller then logs the
    // failure.
    nb::object done = nb::steal(PyObject_CallMethodObjArgs(queue.ptr(), AGG_NAME("put"), entry.ptr(), Py_False, nullptr));
    if (!done.is_valid()) throw nb::python_error();
    // Measured before the lock is taken, so the lock is held for the map updates alone
    // and never across Python code that may hand the GIL to a thread waiting for it.
    nb::object size = call_method(queue, AGG_NAME("qsize"));
    // Reached after a successful put, so `results_consumed` counts queued entries, not received
    // messages.
    Held hold(ing.lock);
    nb::object stats = ing.stats;
    add_one(stats, AGG_NAME("results_consumed"));
    if (PyObject_SetItem(item(stats, AGG_NAME("queue_sizes")).ptr(), deployment_id.ptr(), size.ptr()) < 0)
        throw nb::python_error();
}

// The consumer thread's loop; `event` is the stop event of the run that started it.
void stream_results(Ingestor &ing, nb::handle deployment_id, nb::handle queue, nb::handle event) {
    const rt::Logger &log = rt::root_logger();
    log.lazy(rt::INFO, [&] { return "Starting result streaming for deployment: " + rt::str(deployment_id); });
    nb::object timeout;  // the consume's argument, remade only when the field changes
    // Tests the event it was given, not the field: the field may already belong to a later run,
    // whose unset event would keep this thread going.
    while (!is_set(event)) {
        nb::object entry;
        try {
            entry = next_entry(ing, deployment_id, timeout);
            // Covers both a quiet wait and a dropped document.
            if (!entry.is_valid()) continue;
        } catch (nb::python_error &e) {
            // Anything but an ordinary error ends the loop; `consumer_thread` still gives up the
            // client on that path.
            if (!rt::is_ordinary(e)) throw;
            // Once a stop is requested, a failing consume is neither logged nor counted, and the
            // loop condition then ends the thread.
            if (is_set(event)) continue;
            std::string text = text_of(e);
            log.lazy(rt::ERROR,
                     [&] { return "Error streaming results for deployment " + rt::str(deployment_id) + ": " + text; });
            record_failure(ing, text);
            // Keeps a client that fails at once from turning the loop into a stream of log lines.
            pause(kFailurePause);
            continue;
        }
        try {
            enqueue(ing, deployment_id, queue, entry);
        } catch (nb::python_error &e) {
            // The message is already consumed and is not put again, so an entry that could not be
            // queued is lost; the loop moves on to the next one without a pause.
            if (!rt::is_ordinary(e)) throw;
            std::string text = text_of(e);
            log.lazy(rt::ERROR,
                     [&] { return "Failed to enqueue result for deployment " + rt::str(deployment_id) + ": " + text; });
            record_failure(ing, text);
        }
    }
    log.lazy(rt::INFO, [&] { return "Stopped result streaming for deployment: " + rt::str(deployment_id); });
}

// Logs an ordinary failure instead of passing it on, so that one client failing to close does not
// keep `stop_streaming` from the others.
void close_client(Ingestor &ing, nb::handle deployment_id) {
    try {
        nb::object client = nb::steal(PyObject_GetItem(ing.deployments_stream_utils.ptr(), deployment_id.ptr()));
        if (!client.is_valid()) throw nb::python_error();
        call_method(client.attr("sync_kafka"), AGG_NAME("close"));
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        rt::root_logger().lazy(rt::ERROR, [&] {
            return "Error stopping streaming for deployment " + rt::str(deployment_id) + ": " + text_of(e);
        });
    }
}

// A started thread's whole life: the loop, then the close a stop may have left to it.
void consumer_thread(nb::handle self, nb::handle deployment_id, nb::handle queue, nb::handle event,
                     const std::string &client) {
    Ingestor &ing = ingestor(self);
    try {
        stream_results(ing, deployment_id, queue, event);
    } catch (...) {
        // `leave` answers whether a stop found the client in use and left its close to this
        // thread. It matches the `enter` in `start_consumer` and runs once on either path.
        if (ing.uses.leave(client)) close_client(ing, deployment_id);
        throw;
    }
    // Outside the `try`, so an error from this close cannot lead to a second `leave`.
    if (ing.uses.leave(client)) close_client(ing, deployment_id);
}

nb::object start_consumer(nb::handle self, nb::handle deployment_id, nb::handle queue, nb::handle event) {
    Ingestor &ing = ingestor(self);
    // `stop_streaming` must build the same text from the id, or it would ask about another client.
    std::string client = rt::str(deployment_id);
    // Entered before the thread exists: a stop arriving in between already sees the client as in
    // use and does not close it under the new thread.
    ing.uses.enter(client);
    try {
        // The handles are borrowed and the thread outlives this call, so its body captures owned
        // references. They also keep the ingestor alive for as long as the thread runs.
        nb::object owner = nb::borrow(self), id = nb::borrow(deployment_id), q = nb::borrow(queue),
                   ev = nb::borrow(event);
        nb::object thread = daemon_thread("ResultStreamer-" + client,
                                          [owner, id, q, ev, client] { consumer_thread(owner, id, q, ev, client); });
        call_method(thread, AGG_NAME("start"));
        // A host that ends without stopping: stopped before finalisation.
        rt::PyThread::adopt(thread).stop_at_exit(self, "stop_streaming", kExitJoinSeconds);
        return thread;
    } catch (...) {
        ing.uses.leave(client);  // the body never ran
        throw;
    }
}

// Works in a fixed order: mark as stopped and set the event, join the threads, then close the
// clients. Closing earlier would pull a client away from a consume still in progress.
void stop_streaming(nb::handle self) {
    Ingestor &ing = ingestor(self);
    const rt::Logger &log = rt::root_logger();
    uint64_t run;
    {
        Held hold(ing.lock);
        // Tested and cleared under one hold of the lock, so of two concurrent calls one does the
        // work and the other returns here.
        if (!ing.is_streaming) {
            log.info("Results streaming is not running");
            return;
        }
        ing.is_streaming = false;
        // Read together with the flag, so the closes below refer to the run being stopped even if
        // another one begins meanwhile.
        run = ing.uses.run();
        set_event(ing.stop_event);
    }
    log.info("Stopping results streaming...");
    // From here on the lock is free. The consumers need it to record results and failures, so
    // joining while holding it would block them until the time-out.
    nb::object threads = ing.results_streaming_threads;
    nb::list recorded = items_of(threads);
    for (nb::handle pair : recorded) {
        nb::object id = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), thread = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1));
        try {
            if (!thread_alive(thread)) continue;
            // Allowed per thread, one after another, but all have had their event set already and
            // wind down during the first wait.
            thread.attr("join")(kJoinSeconds);
            // A join that times out raises nothing, so only a second look shows whether the thread
            // ended.
            if (thread_alive(thread))
                log.lazy(rt::WARNING, [&] { return "Result streaming thread for " + rt::str(id) + " did not stop gracefully"; });
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e)) throw;
            log.lazy(rt::ERROR, [&] { return "Error joining thread for deployment " + rt::str(id) + ": " + text_of(e); });
        }
    }
    // Closed once no thread is inside a call on them; a thread that outlived its wait
    // closes its client as it ends.
    for (nb::object &id : ing.distinct_ids()) {
        // True means the close falls to this call; otherwise the thread still using the client
        // does it when it leaves.
        if (ing.uses.close_now_or_defer(rt::str(id), run)) close_client(ing, id);
    }
    call_method(threads, AGG_NAME("clear"));
    log.info("Results streaming stopped");
}

// True when streaming is running, also if it was before the call; false when an ordinary error
// broke off the start, in which case what had been started is stopped again.
bool start_streaming(nb::handle self) {
    Ingestor &ing = ingestor(self);
    const rt::Logger &log = rt::root_logger();
    nb::object event;
    {
        Held hold(ing.lock);
        if (ing.is_streaming) {
            log.warning("Results streaming is already running");
            return true;
        }
        event = new_event();  // a thread that outlived an earlier stop keeps its own, set
        ing.stop_event = event;
        // Set before any thread exists, so a concurrent start returns early, and so the
        // `stop_streaming` in the error path below does not take the ingestor for idle.
        ing.is_streaming = true;
        put(ing.stats, AGG_NAME("start_time"), now());
        ing.uses.begin_run();
    }
    try {
        for (nb::object &id : ing.distinct_ids()) {
            nb::object queue = nb::steal(PyObject_GetItem(ing.results_queues.ptr(), id.ptr()));
            if (!queue.is_valid()) throw nb::python_error();
            // Passes the local `event`: the field could be replaced by a stop and a new start
            // while this loop runs.
            nb::object thread = start_consumer(self, id, queue, event);
            if (PyObject_SetItem(ing.results_streaming_threads.ptr(), id.ptr(), thread.ptr()) < 0)
                throw nb::python_error();
            log.lazy(rt::INFO, [&] { return "Started result streaming for deployment: " + rt::str(id); });
        }
        log.lazy(rt::INFO, [&] {
            return "Started results streaming for " + std::to_string(nb::len(ing.deployment_ids)) + " deployments";
        });
        return true;
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        log.lazy(rt::ERROR, [&] { return "Failed to start results streaming: " + text_of(e); });
        // Joins the threads recorded so far and sees to the clients, so a failure at the third
        // deployment does not leave the first two consuming.
        stop_streaming(self);
        return false;
    }
}

// Takes the record out of a queue entry: index 2 of (order, sequence, record), index 1 of a pair,
// and anything else as it is. Python code can put entries on these queues too, hence the other
// shapes and the type check.
nb::object unwrap(nb::handle entry) {
    nb::object value = nb::borrow(entry);
    if (PyTuple_Check(entry.ptr())) {
        Py_ssize_t n = PyTuple_GET_SIZE(entry.ptr());
        if (n > 2) value = nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 2));
        else if (n == 2) value = nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 1));
    }
    if (!value.is_none() && !PyDict_Check(value.ptr()))
        rt::raise_text(PyExc_TypeError, "queued result must be a dict or None, not " + rt::type_name(value));
    return value;
}

nb::object get_results(Ingestor &ing, nb::handle deployment_id, nb::handle timeout) {
    const rt::Logger &log = rt::root_logger();
    // Takes its own reference, so the queue outlives a `cleanup` that clears the map during the
    // wait below.
    nb::object queue = nb::borrow(PyDict_GetItemWithError(ing.results_queues.ptr(), deployment_id.ptr()));
    if (!queue.is_valid()) {
        if (PyErr_Occurred()) throw nb::python_error();
        log.lazy(rt::ERROR, [&] { return "No queue found for deployment: " + rt::str(deployment_id); });
        return nb::none();
    }
    try {
        nb::object entry;
        try {
            // Blocks for up to `timeout` seconds, or without a limit when it is None.
            entry = queue.attr("get")(true, nb::borrow(timeout));
        } catch (nb::python_error &e) {
            // A time-out is the normal outcome for an idle deployment, so it gives None and writes
            // no log line.
            if (e.matches(queue_module().attr("Empty"))) return nb::none();
            throw;
        }
        // Pairs with the get above; without it a `join()` on the queue would never return.
        call_method(queue, AGG_NAME("task_done"));
        {
            Held hold(ing.lock);
            nb::object size = call_method(queue, AGG_NAME("qsize"));
            if (PyObject_SetItem(item(ing.stats, AGG_NAME("queue_sizes")).ptr(), deployment_id.ptr(), size.ptr()) < 0)
                throw nb::python_error();
        }
        // Still inside the `try`: an entry of the wrong type has been taken off the queue already,
        // and its error is handled by the block below.
        return unwrap(entry);
    } catch (nb::python_error &e) {
        if (!rt::is_ordinary(e)) throw;
        log.lazy(rt::ERROR, [&] { return "Error getting result from deployment " + rt::str(deployment_id) + ": " + text_of(e); });
        return nb::none();
    }
}

// The take's time-out: 0 takes only what is queued. A wait the platform's timed lock
// cannot hold outlasts any run: it is taken as a wait without a bound (None).
nb::object timeout_arg(nb::handle timeout) {
    double t = rt::wait_seconds(timeout, "timeout", rt::Floor::not_negative);
    // So 0 becomes 0.0 and returns at once, while an infinite wait becomes None, which `Queue.get`
    // takes as no limit.
    if (std::isinf(t)) return nb::none();
    return nb::float_(t);
}

// A snapshot of the map's (id, queue) pairs: emptying the map while walking it is safe.
nb::list queue_pairs(Ingestor &ing) {
    return items_of(ing.results_queues);
}

// Takes at most one result from each queue. The time-out applies to each queue in turn, so three
// empty queues with 1.0 take about 3 s.
nb::list get_all_results(Ingestor &ing, nb::handle timeout) {
    nb::list out;
    for (nb::handle pair : queue_pairs(ing)) {
        nb::object result = get_results(ing, PyTuple_GET_ITEM(pair.ptr(), 0), timeout);
        // Leaves out deployments that gave nothing, and empty records.
        if (!result.is_none() && PyDict_Check(result.ptr()) && PyDict_GET_SIZE(result.ptr()) > 0) out.append(result);
    }
    return out;
}

nb::dict get_stats(Ingestor &ing) {
    nb::dict copy;
    {
        Held hold(ing.lock);
        copy = nb::steal<nb::dict>(PyDict_Copy(ing.stats.ptr()));
        nb::object sizes = item(copy, AGG_NAME("queue_sizes"));
        // `PyDict_Copy` is shallow: without a second copy the result would share the size map that
        // consumers keep updating, and the sum below would walk it without the lock.
        put(copy, AGG_NAME("queue_sizes"), nb::steal(PyDict_Copy(sizes.ptr())));
    }
    nb::object start = item(copy, AGG_NAME("start_time"));
    // A stop does not clear the start time, so this goes on growing from the latest start even
    // when nothing is streaming.
    if (rt::truthy(start)) put(copy, AGG_NAME("runtime_seconds"), py_sub(now(), start));
    nb::object total = nb::int_(0);
    // Adds up the sizes last recorded by a put or a take, not fresh ones: {"a": 3, "b": 4} gives
    // 7.
    for (nb::handle size : nb::borrow<nb::dict>(item(copy, AGG_NAME("queue_sizes"))).values()) total = py_add(total, size);
    put(copy, AGG_NAME("total_queue_size"), total);
    return copy;
}

// Starts from "healthy" and hands each finding to `verdict`, in the order queue sizes, recent
// error, dead threads, not streaming. Unlike `get_stats` it asks the queues for their present
// sizes.
nb::dict get_health_status(Ingestor &ing) {
    const rt::Logger &log = rt::root_logger();
    nb::dict report;
    put(report, AGG_NAME("status"), nb::str("healthy"));
    put(report, AGG_NAME("is_streaming"), nb::bool_(ing.is_streaming));
    put(report, AGG_NAME("deployments"), nb::int_(nb::len(ing.deployment_ids)));
    nb::list threads = items_of(ing.results_streaming_threads);
    long alive = 0;
    std::vector<std::string> dead;
    for (nb::handle pair : threads) {
        // A stop clears this map, so a dead thread found here during a run is one that ended by
        // itself.
        if (thread_alive(PyTuple_GET_ITEM(pair.ptr(), 1))) ++alive;
        else dead.push_back(rt::str(PyTuple_GET_ITEM(pair.ptr(), 0)));
    }
    put(report, AGG_NAME("active_threads"), nb::int_(alive));
    nb::dict sizes;
    // Put in while still empty; the report holds this same dict, which the loop below fills.
    put(report, AGG_NAME("queue_sizes"), sizes);
    nb::object errors, last_error, last_error_time;
    {
        Held hold(ing.lock);
        errors = item(ing.stats, AGG_NAME("errors"));
    }
    put(report, AGG_NAME("errors"), errors);

    {
        Held hold(ing.lock);
        nb::object threshold = nb::int_(kQueueThreshold);
        for (nb::handle pair : queue_pairs(ing)) {
            nb::handle id = PyTuple_GET_ITEM(pair.ptr(), 0);
            nb::object size = call_method(PyTuple_GET_ITEM(pair.ptr(), 1), AGG_NAME("qsize"));
            sizes[id] = size;
            // Strictly above the threshold: a queue holding exactly that many entries does not
            // degrade the status.
            if (!py_less(threshold, size)) continue;
            verdict(report, "degraded", "Queue for " + rt::str(id) + " nearly full (" + rt::str(size) + ")");
            log.lazy(rt::WARNING, [&] { return "Ingestor degraded: " + rt::str(id) + " queue has " + rt::str(size) + " items"; });
        }
    }
    {
        // Time and text are read under one hold, as `record_failure` writes them, so they describe
        // the same failure.
        Held hold(ing.lock);
        last_error_time = item(ing.stats, AGG_NAME("last_error_time"));
        last_error = item(ing.stats, AGG_NAME("last_error"));
    }
    // The time is None until something fails; testing it first avoids subtracting None.
    if (rt::truthy(last_error_time) &&
        py_less(py_sub(now(), last_error_time), nb::float_(kRecentErrorSeconds))) {
        verdict(report, "degraded", "Recent error: " + rt::str(last_error));
        log.lazy(rt::WARNING, [&] { return "Ingestor degraded due to recent error: " + rt::str(last_error); });
    }
    if (ing.is_streaming && !dead.empty()) {
        std::string joined;
        for (const std::string &id : dead) joined += (joined.empty() ? "" : ", ") + id;
        verdict(report, "degraded", "Dead threads for deployments: " + joined);
        log.lazy(rt::WARNING, [&] {
            return "Ingestor degraded: dead threads for " + std::to_string(dead.size()) + " deployments: " + joined;
        });
    }
    if (!ing.is_streaming) {
        verdict(report, "unhealthy", "Ingestor is not streaming");
        log.error("Ingestor is not streaming");
    }
    return report;
}

void cleanup(nb::handle self) {
    Ingestor &ing = ingestor(self);
    const rt::Logger &log = rt::root_logger();
    log.info("Cleaning up results streamer...");
    // The consumers must stop first, or they would refill the queues being emptied.
    if (ing.is_streaming) stop_streaming(self);
    for (nb::handle pair : queue_pairs(ing)) {
        nb::handle queue = PyTuple_GET_ITEM(pair.ptr(), 1);
        try {
            // A reader can take the last entry between this test and the take. `get_nowait` then
            // raises, which ends the draining of this queue, and the loop goes on to the next.
            while (!rt::truthy(call_method(queue, AGG_NAME("empty")))) {
                call_method(queue, AGG_NAME("get_nowait"));
                call_method(queue, AGG_NAME("task_done"));
            }
        } catch (nb::python_error &e) {
            if (!rt::is_ordinary(e)) throw;  // another taker emptied it first
        }
    }
    // From now on `get_results` finds no queue and returns None, and a new start fails until
    // `_initialize_queues` has made the queues again. The clients and the statistics stay.
    call_method(ing.results_queues, AGG_NAME("clear"));
    call_method(ing.counters, AGG_NAME("clear"));
    log.info("Results streamer cleanup completed");
}

}  // namespace

}  // namespace taloma::aggregator

TALOMA_MODULE(ingestor, m,
              "Results ingestor: reads each deployment's Kafka results into per-deployment priority queues.") {
    using namespace taloma::aggregator;
    import_platform_names(m);

    // Instances must accept weak references because `stop_at_exit` holds the ingestor through one.
    // The garbage-collection slots are there because its fields are arbitrary Python objects,
    // which can refer back to it.
    nb::class_<Ingestor>(m, "ResultsIngestor", nb::type_slots(rt::gc_slots<Ingestor>), nb::is_weak_referenceable())
        .def(nb::init<nb::object, nb::object, nb::handle>(), "deployment_ids"_a.none(), "session"_a.none(),
             "consumer_timeout"_a.none() = 60)
        .def_rw("deployment_ids", &Ingestor::deployment_ids, nb::arg("value").none())
        .def_rw("session", &Ingestor::session, nb::arg("value").none())
        .def_rw("deployments_stream_utils", &Ingestor::deployments_stream_utils, nb::arg("value").none())
        .def_prop_rw("consumer_timeout", [](Ingestor &i) { return i.consumer_timeout; },
                     [](Ingestor &i, nb::handle v) { i.consumer_timeout = consumer_timeout_of(v); },
                     nb::arg("value").none())
        .def_rw("results_queues", &Ingestor::results_queues, nb::arg("value").none())
        .def_rw("results_streaming_threads", &Ingestor::results_streaming_threads, nb::arg("value").none())
        .def_rw("_stop_streaming", &Ingestor::stop_event, nb::arg("value").none())
        .def_rw("_is_streaming", &Ingestor::is_streaming)
        .def_prop_ro("_lock", [](Ingestor &i) { return i.lock; })
        .def_rw("_counters", &Ingestor::counters, nb::arg("value").none())
        .def_rw("_queue_seq_counters", &Ingestor::queue_seq_counters, nb::arg("value").none())
        .def_rw("stats", &Ingestor::stats, nb::arg("value").none())
        .def("_initialize_queues", [](Ingestor &i) { i.initialize_queues(); })
        .def("_get_priority_counter", &priority_counter, "deployment_id"_a.none(), "stream_key"_a.none(),
             "stream_group_key"_a.none())
        .def("_get_queue_sequence", &queue_sequence, "deployment_id"_a.none())
        .def("_stream_results_to_queue",
             [](Ingestor &i, nb::handle deployment_id, nb::handle results_queue) {
                 rt::require_text(deployment_id, "deployment_id");
                 // An owned reference to the current run's event, since a later start replaces the
                 // field. The loop runs on the calling thread and returns once that event is set.
                 nb::object event = i.stop_event;
                 stream_results(i, deployment_id, results_queue, event);
             },
             "deployment_id"_a.none(), "results_queue"_a.none())
        .def("start_streaming", [](nb::handle self) { return start_streaming(self); })
        .def("stop_streaming", [](nb::handle self) { stop_streaming(self); })
        .def("get_results",
             [](Ingestor &i, nb::handle deployment_id, nb::handle timeout) {
                 // The id is checked here because `get_results` uses it directly as a dict key;
                 // the time-out is converted before the queue is touched, so a bad one takes no
                 // entry.
                 rt::require_text(deployment_id, "deployment_id");
                 return get_results(i, deployment_id, timeout_arg(timeout));
             },
             "deployment_id"_a.none(), "timeout"_a.none() = 1.0)
        .def("get_all_results", [](Ingestor &i, nb::handle timeout) { return get_all_results(i, timeout_arg(timeout)); },
             "timeout"_a.none() = 1.0)
        .def("get_stats", &get_stats)
        .def("get_health_status", &get_health_status)
        .def("cleanup", [](nb::handle self) { cleanup(self); });
}
