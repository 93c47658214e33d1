// Bindings of taloma_inference.deploy.server.stream.frame_runner.
#include <functional>

#include <nanobind/stl/string.h>

#include "worker.hpp"

namespace taloma::frames {

// Exposes the Worker struct to Python as InferenceWorker and sets up each new instance. Importing
// the module loads the peer classes once, and construct later uses them to build a worker's
// helpers. A bound method checks its map arguments at once, then either calls the worker directly
// or returns a Python coroutine that owns a reference to the worker and does its work when
// awaited. The garbage collector hooks reach the same Worker through worker(), but only once its
// instance is marked ready.
Worker &worker(nb::handle self) { return *nb::inst_ptr<Worker>(self); }

// Reports each Python reference the worker owns, so the collector can find cycles that run through
// it. Py_VISIT skips null pointers and returns from this function at once when the visitor gives a
// nonzero result. The counters, flags and timeout hold no references and so are not listed.
int Worker::traverse(visitproc visit, void *arg) {
    // This list and the one in clear must name the same fields. A Python object field left out
    // here hides its reference from the collector, and a cycle through it would then never be
    // freed.
    nb::object *fields[] = {&worker_id, &predict_core, &input_queue, &output_queue, &enable_video_buffering,
                            &video_buffer_manager, &ssim_comparator, &memo_store, &frame_cache, &txh,
                            &stop_event, &processing_task, &last_obj, &logger, &decoded_content,
                            &decoded_image, &jpeg_memo};
    for (nb::object *f : fields) Py_VISIT(f->ptr());
    return 0;
}

// Breaks cycles by dropping the references that traverse reported. Afterwards the fields are null
// handles, not None, so code that runs on a cleared worker can't assume there is an object behind
// them.
void Worker::clear() {
    nb::object *fields[] = {&worker_id, &predict_core, &input_queue, &output_queue, &enable_video_buffering,
                            &video_buffer_manager, &ssim_comparator, &memo_store, &frame_cache, &txh,
                            &stop_event, &processing_task, &last_obj, &logger, &decoded_content,
                            &decoded_image, &jpeg_memo};
    for (nb::object *f : fields) *f = nb::object();
}

namespace {

int tp_traverse(PyObject *self, visitproc visit, void *arg) {
    // An instance of a heap type owns a reference to its type, so the type is visited too, even
    // while the Worker inside is not built yet.
    Py_VISIT(Py_TYPE(self));
    // The collector can run between the allocation of the Python object and the end of its
    // __init__. Until the instance is ready its storage may not hold a Worker, so its fields must
    // not be read.
    if (!nb::inst_ready(self)) return 0;
    return worker(self).traverse(visit, arg);
}

int tp_clear(PyObject *self) {
    // The same guard as in tp_traverse: an instance whose construction failed or hasn't finished
    // has no fields to clear.
    if (nb::inst_ready(self)) worker(self).clear();
    return 0;
}

// The entry with a zero slot number ends the array; Python reads slots until it meets it.
PyType_Slot slots[] = {{Py_tp_traverse, (void *) tp_traverse}, {Py_tp_clear, (void *) tp_clear}, {0, nullptr}};

// The pointers are raw on purpose: each owns one reference that is never given back. Owning
// handles in a static would be released at process exit, when the interpreter may already be gone.
struct Outside {
    PyObject *SSIMComparator, *CacheManager, *ServerTransmissionHandler, *VideoBufferManager, *Event, *getLogger;
};
// Looks the peers up once and keeps them for the life of the process, so replacing an attribute in
// its module later doesn't change what new workers are built from. If an import throws, the static
// stays uninitialised and the next call tries again.
const Outside &outside() {
    static const Outside o = [] {
        auto load = [](const char *module, const char *name) {
            // release() passes the reference on to Outside; without it the temporary handle would
            // drop it on return and leave a borrowed pointer.
            return nb::object(nb::module_::import_(module).attr(name)).release().ptr();
        };
        return Outside{load("taloma_inference.deploy.optimize.frame_likeness", "SSIMComparator"),
                       load("taloma_inference.deploy.optimize.memo_store", "CacheManager"),
                       load("taloma_inference.deploy.optimize.transmission", "ServerTransmissionHandler"),
                       load("taloma_inference.deploy.server.stream.clip_buffer", "VideoBufferManager"),
                       load("asyncio", "Event"), load("logging", "getLogger")};
    }();
    return o;
}

// At or below zero every model call that waits would time out.
double process_timeout_of(nb::handle v) { return rt::finite_number(v, "process_timeout", rt::Floor::positive); }

// Any finite threshold is kept: one past a score's range turns the similarity skip off
// (or on for every frame), which a host may mean.
nb::object similarity_threshold(nb::handle v) { return nb::float_(rt::finite_number(v, "ssim_threshold")); }

// Calls with one keyword argument and no positional ones. In the vectorcall layout the keyword
// values follow the positional arguments, so with a count of 0 the single array entry belongs to
// the single name in kw.
nb::object call_kw(PyObject *callable, const char *name, nb::handle value) {
    nb::object kw = nb::make_tuple(nb::str(name));
    PyObject *args[] = {value.ptr()};
    return own(PyObject_Vectorcall(callable, args, 0, kw.ptr()));
}

// Validates first and assigns afterwards, so a bad argument raises before a helper object has been
// made. An exception from a later step leaves the worker partly filled, and the __init__ binding
// then destroys it.
void construct(Worker &w, nb::object worker_id, nb::object predict_core, nb::object input_queue,
               nb::object output_queue, nb::object process_timeout, nb::object enable_video_buffering,
               nb::object ssim_threshold, nb::object cache_size) {
    rt::require_text(worker_id, "worker_id");
    double timeout = process_timeout_of(process_timeout);
    // The threshold is turned into a Python float once, and that object goes to both the
    // comparator and the transmission handler, so the two start from the same value. An int 1, for
    // example, reaches both as 1.0.
    nb::object threshold = similarity_threshold(ssim_threshold);
    // Only the check matters here; the caller's own object is what goes on to the cache manager.
    rt::require_int(cache_size, "cache_size");
    const Outside &o = outside();

    w.worker_id = worker_id;
    w.predict_core = std::move(predict_core);
    w.input_queue = std::move(input_queue);
    w.output_queue = std::move(output_queue);
    w.process_timeout = timeout;
    // Kept as the object given, not turned into a bool. Its truth value is read below to decide on
    // a manager, but setting the property later stores the new value alone and creates no manager.
    w.enable_video_buffering = enable_video_buffering;
    w.video_buffer_manager = nb::none();
    if (rt::truthy(enable_video_buffering)) w.video_buffer_manager = own(PyObject_CallNoArgs(o.VideoBufferManager));
    w.ssim_comparator = call_kw(o.SSIMComparator, "threshold", threshold);
    w.memo_store = call_kw(o.CacheManager, "max_cache_size", cache_size);
    // Keyed by stream key, like jpeg_memo below, which holds the encoded form of frames found
    // here.
    w.frame_cache = nb::dict();
    w.txh = call_kw(o.ServerTransmissionHandler, "ssim_threshold", threshold);
    w.is_running = false;
    w.is_active = true;
    w.stop_event = own(PyObject_CallNoArgs(o.Event));
    // A default handle is null rather than None, so fields with nothing to hold yet are given None
    // explicitly.
    w.processing_task = nb::none();
    w.last_obj = nb::none();
    // The logging module reads dots as levels, so each worker's logger is a child of the
    // frame_runner logger and inherits its level and handlers. Worker id "w1" gives a name ending
    // in "frame_runner.w1"; a dot inside the id adds one more level.
    std::string name = "taloma_inference.deploy.server.stream.frame_runner." + text(worker_id);
    // The length is passed along, so a name with a zero character in it isn't cut short.
    w.logger = own(PyObject_CallOneArg(o.getLogger, nb::str(name.c_str(), name.size()).ptr()));
    w.jpeg_memo = nb::dict();
    w.lazy(rt::INFO, [&] {
        return "Initialized InferenceWorker: " + w.id() + " (video_buffering=" + text(enable_video_buffering) +
               ", ssim_threshold=" + rt::repr(threshold) + ")";
    });
}

// An operation that never suspends, as a coroutine whose body runs when awaited.
rt::Coro run_body(std::function<nb::object()> fn) { co_return fn(); }

// Gives a plain function the same awaitable form as the real coroutines. The function is moved
// into the coroutine's frame, so whatever it captured stays alive until the body has run. An
// exception it throws shows up at the await, not at the call that made the coroutine.
nb::object as_coroutine(std::function<nb::object()> fn, const char *qualname) {
    return rt::to_python(run_body(std::move(fn)), qualname);
}

}  // namespace

}  // namespace taloma::frames

namespace tf = taloma::frames;
namespace nb = nanobind;
namespace rt = taloma::rt;

TALOMA_MODULE(frame_runner, m,
              "Stream inference worker: turns stream input messages into result messages, reusing the results of "
              "cached and similar frames.") {
    // The module needs its peers at import, as the host expects of it.
    nb::module_::import_("taloma_inference.deploy.server.inference.predict_core");
    nb::module_::import_("cv2");
    nb::module_::import_("numpy");
    // Fills the static now, so a class missing from a peer fails the import instead of the first
    // construction.
    tf::outside();
    using tf::Worker;
    nb::handle none = Py_None;

    // The type slots are needed because a worker can be part of a reference cycle:
    // _processing_task may hold a task whose coroutine owns the worker in turn.
    nb::class_<Worker>(m, "InferenceWorker", nb::type_slots(tf::slots), nb::is_weak_referenceable(),
                       "One stream inference worker: a task from the input queue of stream messages to the "
                       "output queue of results.")
        .def("__init__",
             [](Worker *self, nb::object worker_id, nb::object predict_core, nb::object input_queue,
                nb::object output_queue, nb::object process_timeout, nb::object enable_video_buffering,
                nb::object ssim_threshold, nb::object cache_size) {
                 // nanobind hands over raw storage, so the Worker must be created in place before
                 // construct can assign to its fields.
                 new (self) Worker();
                 // A failed construction leaves no instance behind, so release what it took.
                 struct Undo {
                     Worker *p;
                     // Runs the destructor by hand when construct throws, which releases the
                     // references taken so far. The storage itself belongs to the Python object
                     // and is not freed here.
                     ~Undo() { if (p) p->~Worker(); }
                 } undo{self};
                 // The arguments are declared with none(), so a None gets as far as the checks in
                 // construct instead of being turned away by nanobind's argument matching.
                 tf::construct(*self, std::move(worker_id), std::move(predict_core), std::move(input_queue),
                               std::move(output_queue), std::move(process_timeout), std::move(enable_video_buffering),
                               std::move(ssim_threshold), std::move(cache_size));
                 // Disarms the guard once construction has succeeded; otherwise leaving this scope
                 // would destroy the finished worker.
                 undo.p = nullptr;
             },
             nb::arg("worker_id").none(), nb::arg("predict_core").none(), nb::arg("input_queue").none(),
             nb::arg("output_queue").none(), nb::arg("process_timeout").none() = 30.0,
             nb::arg("enable_video_buffering").none() = true, nb::arg("ssim_threshold").none() = 0.95,
             nb::arg("cache_size").none() = 100)
        .def_rw("worker_id", &Worker::worker_id, nb::arg("value").none())
        .def_rw("predict_core", &Worker::predict_core, nb::arg("value").none())
        .def_rw("input_queue", &Worker::input_queue, nb::arg("value").none())
        .def_rw("output_queue", &Worker::output_queue, nb::arg("value").none())
        .def_prop_rw("process_timeout", [](const Worker &w) { return w.process_timeout; },
                     [](Worker &w, nb::handle v) { w.process_timeout = tf::process_timeout_of(v); },
                     nb::arg("value").none())
        .def_rw("enable_video_buffering", &Worker::enable_video_buffering, nb::arg("value").none())
        .def_rw("video_buffer_manager", &Worker::video_buffer_manager, nb::arg("value").none())
        .def_rw("ssim_comparator", &Worker::ssim_comparator, nb::arg("value").none())
        .def_rw("memo_store", &Worker::memo_store, nb::arg("value").none())
        .def_rw("frame_cache", &Worker::frame_cache, nb::arg("value").none())
        .def_rw("txh", &Worker::txh, nb::arg("value").none())
        .def_rw("is_running", &Worker::is_running)
        .def_rw("is_active", &Worker::is_active)
        .def_rw("_stop_event", &Worker::stop_event, nb::arg("value").none())
        .def_rw("_processing_task", &Worker::processing_task, nb::arg("value").none())
        .def_rw("messages_processed", &Worker::messages_processed)
        .def_rw("messages_failed", &Worker::messages_failed)
        .def_rw("messages_output", &Worker::messages_output)
        .def_rw("messages_dropped_output", &Worker::messages_dropped_output)
        .def_rw("total_inference_time", &Worker::total_inference_time)
        .def_prop_rw("last_inference_time", &Worker::last_inference_time, &Worker::set_last_inference_time,
                     nb::arg("value").none())
        .def_rw("frames_buffered", &Worker::frames_buffered)
        .def_rw("video_chunks_created", &Worker::video_chunks_created)
        .def_rw("video_chunks_processed", &Worker::video_chunks_processed)
        .def_rw("cache_hits", &Worker::cache_hits)
        .def_rw("cache_misses", &Worker::cache_misses)
        .def_rw("logger", &Worker::logger, nb::arg("value").none())
        .def("start", [](nb::handle self) { return rt::to_python(tf::start_body(nb::borrow(self)), "InferenceWorker.start"); })
        .def("stop", [](nb::handle self) { return rt::to_python(tf::stop_body(nb::borrow(self)), "InferenceWorker.stop"); })
        .def("_processing_loop",
             [](nb::handle self) { return rt::to_python(tf::loop_body(nb::borrow(self)), "InferenceWorker._processing_loop"); })
        .def("_handle_cached_result",
             [](nb::handle self, nb::object message, nb::object cached_result) {
                 // Checked here and not in the coroutine, so a wrong type raises at the call, even
                 // if the result is never awaited.
                 rt::require_map(message, "message");
                 rt::require_map(cached_result, "cached_result");
                 // borrow(self) takes a new reference, which keeps the worker alive for as long as
                 // the coroutine exists, even if the caller drops its own.
                 return rt::to_python(tf::cached_body(nb::borrow(self), std::move(message), std::move(cached_result)),
                                      "InferenceWorker._handle_cached_result");
             },
             nb::arg("message").none(), nb::arg("cached_result").none())
        .def("_process_single_inference_with_caching",
             [](nb::handle self, nb::object message) {
                 rt::require_map(message, "message");
                 // True asks for the frame cache to be updated first, and the empty object means
                 // that inference uses the message's own input_hash.
                 return rt::to_python(tf::single_body(nb::borrow(self), std::move(message), true, nb::object()),
                                      "InferenceWorker._process_single_inference_with_caching");
             },
             nb::arg("message").none())
        .def("_update_frame_cache",
             [](nb::handle self, nb::object message) {
                 rt::require_map(message, "message");
                 // An owning handle is needed because the lambda captures it by value and runs
                 // later; the plain handle self would not keep the worker alive until then.
                 nb::object owner = nb::borrow(self);
                 return tf::as_coroutine([owner, message] {
                     tf::worker(owner).update_frame_cache(message);
                     // The wrapper expects an object from each function, so an operation without a
                     // result returns None.
                     return nb::none();
                 }, "InferenceWorker._update_frame_cache");
             },
             nb::arg("message").none())
        .def("_process_difference_message",
             [](nb::handle self, nb::object message) {
                 rt::require_map(message, "message");
                 return rt::to_python(tf::difference_body(nb::borrow(self), std::move(message)),
                                      "InferenceWorker._process_difference_message");
             },
             nb::arg("message").none())
        .def("_should_process_immediately",
             [](nb::handle self, nb::object message) {
                 rt::require_map(message, "message");
                 nb::object owner = nb::borrow(self);
                 return tf::as_coroutine([owner, message] {
                     auto [action, payload] = tf::worker(owner).decide(message);
                     // Turns the pair from decide into a Python tuple; both parts are passed on as
                     // they are.
                     return nb::object(nb::make_tuple(action, payload));
                 }, "InferenceWorker._should_process_immediately");
             },
             nb::arg("message").none())
        .def("_is_similar_to_cached_frame",
             [](nb::handle self, nb::object message) {
                 rt::require_map(message, "message");
                 nb::object owner = nb::borrow(self);
                 return tf::as_coroutine([owner, message] { return tf::worker(owner).is_similar(message); },
                                         "InferenceWorker._is_similar_to_cached_frame");
             },
             nb::arg("message").none())
        .def("_should_buffer_message",
             [](nb::handle self, nb::object message) {
                 rt::require_map(message, "message");
                 nb::object owner = nb::borrow(self);
                 return tf::as_coroutine([owner, message] {
                     return nb::object(nb::bool_(tf::worker(owner).should_buffer(message)));
                 }, "InferenceWorker._should_buffer_message");
             },
             nb::arg("message").none())
        .def("_process_buffered_message",
             [](nb::handle self, nb::object message) {
                 rt::require_map(message, "message");
                 return rt::to_python(tf::buffered_body(nb::borrow(self), std::move(message)),
                                      "InferenceWorker._process_buffered_message");
             },
             nb::arg("message").none())
        .def("_process_video_chunk",
             [](nb::handle self, nb::object video_chunk, nb::object original_message) {
                 rt::require_map(video_chunk, "video_chunk");
                 rt::require_map(original_message, "original_message");
                 return rt::to_python(tf::chunk_body(nb::borrow(self), std::move(video_chunk), std::move(original_message)),
                                      "InferenceWorker._process_video_chunk");
             },
             nb::arg("video_chunk").none(), nb::arg("original_message").none())
        .def("_create_result_message",
             [](Worker &w, nb::object original_message, nb::object model_result, nb::object insight_rules_result) {
                 rt::require_map(original_message, "original_message");
                 // Runs at once and returns the record itself, not a coroutine. The rules result
                 // isn't checked here because result_message does that before it builds anything.
                 return w.result_message(original_message, model_result, insight_rules_result);
             },
             nb::arg("original_message").none(), nb::arg("model_result").none(),
             nb::arg("insight_rules_result").none())
        .def("_create_video_chunk_result_message",
             [](Worker &w, nb::object video_chunk, nb::object original_message, nb::object model_result,
                nb::object insight_rules_result) {
                 rt::require_map(video_chunk, "video_chunk");
                 rt::require_map(original_message, "original_message");
                 // Checked before the record is begun, so a wrong type is reported ahead of any
                 // problem in the chunk's own fields.
                 rt::optional_map(insight_rules_result, "insight_rules_result");
                 return w.chunk_result_message(video_chunk, original_message, model_result, insight_rules_result);
             },
             nb::arg("video_chunk").none(), nb::arg("original_message").none(), nb::arg("model_result").none(),
             nb::arg("insight_rules_result").none())
        .def("get_metrics", &Worker::metrics)
        .def("reset_metrics", &Worker::reset);
    (void) none;
}
