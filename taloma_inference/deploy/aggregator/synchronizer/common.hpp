// ResultsSynchronizer: matches the results of one input across the deployments of a
// pipeline. The state lives in Python objects (the ingestor's queues, the pending maps,
// the statistics map, a threading.RLock) so the host sees and shares it as it would a
// Python object's; the work on it is C++.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "taloma/rt.hpp"

namespace taloma::synchronizer {

namespace nb = nanobind;
namespace rt = taloma::rt;

struct ResultsSynchronizer {
    nb::object results_queues;
    nb::object synchronized_results_queue;
    double sync_timeout = 60.0;
    nb::object deployment_ids;
    bool is_running = false;
    nb::object stop_event;  // the current run's
    nb::object lock;        // threading.RLock
    nb::object thread;      // None, or the worker's threading.Thread
    nb::object pending;     // match key -> {deployment id: record}
    nb::object timestamps;  // match key -> first-arrival time
    nb::object stats;
    // Records created so far (under the lock): the running mean of sync times is over them.
    unsigned long long created = 0;
    // The time-out reason, made again only when `sync_timeout` changes.
    std::string reason_text;
    double reason_for = 0.0;
    const std::string &timeout_reason();

    ResultsSynchronizer(nb::handle queues, nb::handle timeout);

    template <class F>
    void each(F &&f) {
        for (nb::object *o : {&results_queues, &synchronized_results_queue, &deployment_ids, &stop_event, &lock,
                              &thread, &pending, &timestamps, &stats})
            f(*o);
    }

    void record_error(std::string_view text);

    // Matching (matching.cpp). `run_event` is the stop event the caller obeys.
    Py_ssize_t collect(nb::handle run_event);
    nb::list process();
    // `first_arrival`: the key's time when the caller has it at hand, else looked up.
    nb::dict create(nb::handle key, nb::handle results, bool complete, bool timeout,
                    nb::handle first_arrival = nb::handle());
    void send(nb::handle record);
    Py_ssize_t force_sync_pending();

    // Worker and reports (lifecycle.cpp).
    bool start(nb::handle self);
    void stop();
    // One step of the worker thread: a pass, answering its pause; once the run's event
    // is set, the last pass, answering None.
    nb::object worker_step(nb::handle run_event, bool &started);
    std::string status_line(Py_ssize_t collected, size_t synchronized);
    nb::dict get_stats();
    nb::dict get_health_status();
    void cleanup();

    nb::dict pending_map() const;
    nb::dict timestamp_map() const;
    nb::dict stats_map() const;
};

// A re-entrant lock whose waits release the GIL, so a thread holding it can always get
// the GIL back.
class ReentrantLock {
public:
    // timeout < 0 or infinite: wait as long as it takes; 0: do not wait.
    bool acquire(double timeout);
    void release();

private:
    std::timed_mutex mutex_;
    std::atomic<unsigned long> owner_{0};
    unsigned long count_ = 0;
};

nb::object new_lock();
void bind_lock(nb::module_ &m);

// Holds the object's lock for a scope: ours directly, any other lock a host put in its
// place through its acquire and release.
class Held {
public:
    explicit Held(nb::handle lock);
    ~Held();
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

private:
    nb::object lock_;
    ReentrantLock *native_;
};

// The interned text of a literal, made once per call site and kept for good.
#define SY_NAME(text) TALOMA_RT_NAME(text)

// record.get(name): absent reads as None.
nb::object field(nb::handle record, PyObject *name);

// stats[name], and stats[name] += delta / = value.
nb::object stat(nb::handle stats, PyObject *name);
void add_to_stat(nb::handle stats, PyObject *name, long delta = 1);
void set_stat(nb::handle stats, PyObject *name, nb::handle value);

// The expected deployment ids, read as a sequence once per operation.
class Ids {
public:
    explicit Ids(nb::handle ids);
    Py_ssize_t size() const { return PySequence_Fast_GET_SIZE(seq_.ptr()); }
    nb::handle operator[](Py_ssize_t i) const { return PySequence_Fast_GET_ITEM(seq_.ptr(), i); }
    // Complete once every expected deployment has delivered; with none expected, never.
    bool all_in(nb::handle results) const;

private:
    nb::object seq_;
};

bool contains(nb::handle map, nb::handle key);
Py_ssize_t length(nb::handle v);  // len(v)

// format(value, spec), Python's own formatting.
std::string fmt(nb::handle value, const char *spec);
// A float in its shortest round-trip form (60.0, 1e-05), as Python writes it.
std::string seconds_text(double v);

bool event_is_set(nb::handle event);
nb::object new_event();

// The worker thread's target for one run.
nb::object worker_target(nb::handle self, nb::handle run_event);

std::string error_text(const nb::python_error &e);

}  // namespace taloma::synchronizer
