// InferenceWorker: one stream inference worker, a task from the input queue to the
// output queue.
#pragma once

#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nanobind/nanobind.h>

#include "taloma/rt.hpp"

namespace taloma::frames {

namespace nb = nanobind;
namespace rt = taloma::rt;

// The interned text of a string literal, made once per place of use.
#define K(literal) \
    ([]() -> nb::handle { \
        static PyObject *interned_ = PyUnicode_InternFromString(literal); \
        return interned_; \
    }())

[[noreturn]] inline void throw_current() { throw nb::python_error(); }
inline nb::object own(PyObject *p) {
    if (!p) throw_current();
    return nb::steal(p);
}

// mapping.get(key, dflt): a dict directly, anything else through its own `get`.
nb::object get(nb::handle mapping, nb::handle key, nb::handle dflt = nb::none());
nb::handle empty_map();  // a shared empty dict, only ever a look-up default
bool is_word(nb::handle v, const char *word);
std::string text(nb::handle v);  // str(v)
std::string length_text(nb::handle v);  // len(v), 0 when v is false
std::string yes_no(bool v);

// Inside a catch block: the error as an exception object; cancellation and
// interrupts are rethrown.
nb::object ordinary_error();
[[noreturn]] void reraise(nb::handle exc);
bool is_timeout(nb::handle exc);

// The running event loop, and its clock in seconds. An inference looks its loop up once:
// on 3.11 each look-up asks the system for the process id.
nb::object running_loop();
double loop_time(nb::handle loop);

// A queue hand-off: the awaitable still to await, or a null object when the queue
// took or gave the item at once (exact asyncio.Queue with room or with an item).
nb::object put_or_awaitable(nb::handle queue, nb::handle item);
nb::object get_now(nb::handle queue);  // null: await queue.get()
std::string qsize_text(nb::handle queue);

// cv2.imencode(".jpg", frame, [IMWRITE_JPEG_QUALITY, 95])[1].tobytes()
nb::object jpeg95(nb::handle frame);
nb::object asyncio_attr(const char *name);  // looked up on every call

// Awaits a Python awaitable under a deadline on the loop's clock. The timer is armed
// only if the awaitable suspends; expiry cancels the awaiting task, and the
// cancellation comes back as TimeoutError unless somebody else cancelled too.
class Deadline {
public:
    // Takes the awaitable over: a second reference left in the frame is hidden from the collector.
    Deadline(nb::object &&awaitable, double at) : inner_(std::move(awaitable)), at_(at) {}
    Deadline(const Deadline &) = delete;
    Deadline &operator=(const Deadline &) = delete;
    ~Deadline();
    bool await_ready();
    void await_suspend(std::coroutine_handle<rt::CoroPromise> h) noexcept { inner_.await_suspend(h); }
    nb::object await_resume();

    struct State;

private:
    void arm();
    bool settle(bool cancelled);  // true: the expiry caused the cancellation
    rt::PyAwaiter inner_;
    double at_;
    std::shared_ptr<State> holder_;
};

// Awaits the hand-off of an item to a queue and answers the ordinary error it failed
// with (a null object when it went through). Cancellation passes.
class Handoff {
public:
    Handoff(nb::handle queue, nb::handle item) : queue_(nb::borrow(queue)), item_(nb::borrow(item)) {}
    bool await_ready();
    void await_suspend(std::coroutine_handle<rt::CoroPromise> h) noexcept { inner_->await_suspend(h); }
    nb::object await_resume();

private:
    nb::object queue_, item_, error_;
    std::optional<rt::PyAwaiter> inner_;
};

struct Worker {
    nb::object worker_id, predict_core, input_queue, output_queue;
    double process_timeout = 30.0;
    nb::object enable_video_buffering, video_buffer_manager, ssim_comparator, memo_store, frame_cache, txh;
    bool is_running = false, is_active = true;
    nb::object stop_event, processing_task;
    int64_t messages_processed = 0, messages_failed = 0, messages_output = 0, messages_dropped_output = 0;
    double total_inference_time = 0.0;
    // last_inference_time: the clock is read at each inference, the datetime made when
    // somebody reads the field.
    int64_t last_us = 0;
    bool last_pending = false;
    nb::object last_obj;
    int64_t frames_buffered = 0, video_chunks_created = 0, video_chunks_processed = 0, cache_hits = 0,
            cache_misses = 0;
    nb::object logger;

    // The frame the similarity test decoded, for the frame-cache update of the same
    // message: (content, image).
    nb::object decoded_content, decoded_image;
    // Per stream key, (frame, its JPEG at quality 95): one encoding per reference
    // frame for all the skips that refer to it.
    nb::object jpeg_memo;

    // While the loop handles a message, whether debug lines are on, asked once per
    // message (-1: ask the logger).
    int debug_on = -1;
    bool enabled(int level) const {
        if (level == rt::DEBUG && debug_on >= 0) return debug_on == 1;
        return rt::logger_enabled(logger, level);
    }
    void log(int level, const std::string &msg) const { rt::logger_log(logger, level, msg); }
    template <class Make>
    void lazy(int level, Make &&make) const {
        if (enabled(level)) log(level, make());
    }
    std::string id() const { return text(worker_id); }
    nb::object last_inference_time();
    void set_last_inference_time(nb::object v);
    void forget_jpeg(nb::handle key);

    // The counters of a hand-off; false (with the error line `failed` + id) when it failed.
    bool handed_off(nb::handle error, const char *failed);
    // The counters of a finished inference that began at `start`; its duration.
    double count_inference(nb::handle loop, double start);
    // The line of a failed inference: `timeout` + id, or `failed` + id + ": " + error.
    void inference_failed(nb::handle error, const char *timeout, const char *failed);

    // frame cache and decision (decision.cpp)
    void update_frame_cache(nb::handle message);
    nb::object is_similar(nb::handle message);
    bool should_buffer(nb::handle message);
    std::pair<nb::object, nb::object> decide(nb::handle message);

    // records (roads.cpp)
    nb::object result_message(nb::handle message, nb::handle model_result, nb::handle pp_result);
    nb::object chunk_result_message(nb::handle chunk, nb::handle message, nb::handle model_result,
                                    nb::handle pp_result);

    // metrics (lifecycle.cpp)
    nb::object metrics();
    void reset();

    int traverse(visitproc visit, void *arg);
    void clear();
};

Worker &worker(nb::handle self);
nb::object stream_info_of(nb::handle payload);

// Coroutine bodies; parameters by value as the runtime requires. `refresh`: update the
// frame cache first; `infer_hash`: the hash the inference runs under (null: the
// message's own).
rt::Coro single_body(nb::object self, nb::object message, bool refresh, nb::object infer_hash);
rt::Coro cached_body(nb::object self, nb::object message, nb::object cached);
rt::Coro difference_body(nb::object self, nb::object message);
rt::Coro buffered_body(nb::object self, nb::object message);
rt::Coro chunk_body(nb::object self, nb::object chunk, nb::object message);
rt::Coro loop_body(nb::object self);
rt::Coro start_body(nb::object self);
rt::Coro stop_body(nb::object self);

}  // namespace taloma::frames
