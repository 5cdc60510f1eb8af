#pragma once
// Python calls made for native work, off the caller's loop and off the run time's workers.
//
// `co_await py::in_interpreter(fn)` runs `fn()` with the interpreter lock held on an interpreter runner and
// resumes the caller on its own executor: with true once `fn` has returned, with false when the interpreter is
// finalising and `fn` did not run. A runner is a thread of the run time's reserve pool (never of the blocking pool,
// where synchronous callbacks may block for good) that takes the lock once for all the calls it finds queued and
// runs them in order, so a worker never waits for the lock, and a burst of calls
// costs one hand-over of the lock rather than one each. While every runner is inside a call, a new call starts
// another runner: a call that blocks (a synchronous callback waiting for something) holds up no other.
//
// A wait cancelled while its call is still queued raises operation_aborted, and `fn` never runs. Once `fn` has
// started, the wait lasts until it has returned, so `fn` may use what the caller holds; the caller's next wait
// then raises. `fn` must not throw.

#include <functional>

#include "rt/task.hpp"

namespace py {

rt::Task<bool> in_interpreter(std::move_only_function<void()> fn);

// Queues `job` for a runner without waiting for it: `job(true)` runs there with the lock held, or `job(false)`
// without it once the interpreter is finalising. Any thread.
void queue_in_interpreter(std::move_only_function<void(bool entered)> job);

}  // namespace py
