// A cancellation of the running task that an inner await did not pass on.
//
// Task.cancel() counts a request (the task's cancelling()) and throws CancelledError in
// at the task's next step. An awaitable that catches it and still finishes normally
// (3.11's asyncio.wait_for does when the cancel lands as its inner call completes)
// leaves only the count. A loop that then waits again would wait for ever: it asks
// here after such awaits, and before the waits that can last.
#pragma once

#include <nanobind/nanobind.h>

namespace taloma::rt {

namespace nb = nanobind;

// True when `task` has a cancellation request not taken back (cancelling() > 0);
// false for None or an object without cancelling().
bool cancel_requested(nb::handle task);

// The task running the caller, found once (on 3.11 each look-up costs a system call):
// for a loop that asks on every pass.
class CancelWatch {
public:
    // Outside a task nothing is ever pending.
    CancelWatch();
    bool pending() const;
    // Raises asyncio.CancelledError when pending().
    void raise_if_pending() const;

private:
    // Weak: the watch lives in a coroutine frame that its task owns.
    nb::object ref_;
};

}  // namespace taloma::rt
