// What the ingestor and the publisher share: their Kafka client threads, stop events,
// the bookkeeping that closes a client only once no thread uses it, and the small
// Python-level helpers both use on every message.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include <nanobind/nanobind.h>

#include "taloma/rt.hpp"

namespace taloma::aggregator {

namespace nb = nanobind;
namespace rt = taloma::rt;

// The aggregator's shared bounds: a stop waits this long for each thread; a loop pauses
// this long after a failure; more waiting items than this, or an error younger than
// this, make an object "degraded".
inline constexpr double kJoinSeconds = 5.0;
// At interpreter exit a still-running thread is stopped and then waited for this long.
inline constexpr double kExitJoinSeconds = kJoinSeconds + 1.0;
inline constexpr double kFailurePause = 0.1;
inline constexpr long kQueueThreshold = 1000;
inline constexpr double kRecentErrorSeconds = 60.0;

// Interned text made once per call site: names are used on every message.
#define AGG_NAME(text) TALOMA_RT_NAME(text)

nb::object call_method(nb::handle obj, PyObject *method);
nb::object call_method(nb::handle obj, PyObject *method, nb::handle arg);

// Binds TalomaKafkaDeployment and Session on the module, as it imports them.
void import_platform_names(nb::module_ &m);
// The module's TalomaKafkaDeployment, read at each use so a replacement there is heard.
nb::object kafka_client_type();

// map[key], or an invalid object when the key is absent. A dict is read directly;
// anything else through its own `get`, so a value that is no map fails as `.get` would.
nb::object find(nb::handle map, PyObject *key);

// list(map.items()): a walk over it is safe against changes of the map.
nb::list items_of(nb::handle map);

nb::object new_event();
bool is_set(nb::handle event);
void set_event(nb::handle event);
bool thread_alive(nb::handle thread);
// Sleeps with the GIL released.
void pause(double seconds);

nb::object now();  // time.time()
std::string text_of(const nb::python_error &e);
nb::str to_str(const std::string &s);

// stats[key] += 1 (Python ints).
void add_one(nb::handle stats, PyObject *key);
// map[key] = value
void put(nb::handle map, PyObject *key, nb::handle value);
nb::object item(nb::handle map, PyObject *key);

// Arithmetic with Python's own number rules.
nb::object py_add(nb::handle a, nb::handle b);
nb::object py_sub(nb::handle a, nb::handle b);
nb::object py_div(nb::handle a, nb::handle b);
bool py_less(nb::handle a, nb::handle b);

// Sets a health report's verdict; a key set again keeps its first place.
void verdict(nb::handle report, const char *status, const std::string &reason);

// A named daemon threading.Thread, not started yet, that will run `body` (GIL held).
nb::object daemon_thread(const std::string &thread_name, std::function<void()> body);

// Which threads still use each Kafka client, so that a client is closed only once no
// thread is inside a call on it. Touched only under the GIL, never across a Python call.
class ClientUses {
public:
    // A new run owns every client: closes left to lingering threads are called off.
    uint64_t begin_run();
    uint64_t run() const { return run_; }
    void enter(const std::string &client);
    // A thread is done with the client: true when it must close it now (it was the
    // last user, a stop left the close to it, and no run has started since).
    bool leave(const std::string &client);
    // At the end of the stop of `run`: true when the client can be closed now; false
    // when it is still in use (its last user closes it) or a newer run owns it.
    bool close_now_or_defer(const std::string &client, uint64_t stopped_run);

private:
    struct Use {
        int users = 0;
        bool close_pending = false;
    };
    std::unordered_map<std::string, Use> uses_;
    uint64_t run_ = 0;
};

}  // namespace taloma::aggregator
