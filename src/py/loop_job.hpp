#pragma once
// Work that a worker hands to an event loop's thread through the loop's queue (loop_queue.hpp):
// completions of awaitable calls, starts and cancellations of Python awaitables.
#include <memory>

#include "py/error.hpp"
#include "py/object.hpp"

namespace py::async_detail {

class LoopJob {
public:
    LoopJob() = default;
    LoopJob(const LoopJob&) = delete;
    LoopJob& operator=(const LoopJob&) = delete;
    // Runs on the loop thread, or wherever the lock is held; at exit a job may be leaked instead.
    virtual ~LoopJob() = default;

    // The loop the job is for (borrowed: the job keeps it alive).
    virtual PyObject* loop() const noexcept = 0;
    // Does the job on the loop thread (lock held). Reports its own errors. `self` owns the job: one that
    // must outlive its run takes itself out of it.
    virtual void run(std::unique_ptr<LoopJob>& self) = 0;
    // The loop refused the job (it is closed); `why` is the loop's error (lock held).
    virtual void refused(Error why) { (void)why; }
};

}  // namespace py::async_detail
