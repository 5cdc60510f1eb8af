#pragma once
// The way back to an event loop: one queue of work per loop, drained by the loop's own thread.
//
// Workers hand their completions (and the starts and cancellations of Python awaitables) to the queue
// without the interpreter lock: a push is a short native critical section, and only the push that finds
// no wake-up pending wakes the loop. The wake-up is a descriptor registered once with `loop.add_reader`;
// a loop without add_reader is woken by one `call_soon_threadsafe` per batch instead (the only case in
// which a worker takes the lock). The loop thread drains the whole batch at once, with the lock it holds
// anyway: every Python object of a completion is built and released there.
//
// The queue goes with its loop. The descriptor's registration lives as long as the loop keeps it: a
// closed or collected loop drops it, and with it the queue's place in the registry; what is queued for
// such a loop afterwards is refused through call_soon_threadsafe, whose error the job reports (the
// printed error of a completion on a closed loop). A weak reference covers loops without add_reader.
//
// Internal to the bridge's .cpp files.
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "py/async_call.hpp"
#include "py/error.hpp"
#include "py/loop_job.hpp"
#include "py/object.hpp"
#include "py/python.hpp"
#include "rt/caller.hpp"
#include "rt/runtime.hpp"
#include "rt/wakeup.hpp"

namespace py::async_detail {

class LoopQueue : public std::enable_shared_from_this<LoopQueue> {
public:
    enum class Wake { Reader, CallSoon };

    LoopQueue(PyObject* loop, rt::Wakeup wakeup, bool plain_futures) noexcept;
    ~LoopQueue();

    // The queue of `loop` (lock held): made on the first call for a loop and registered with it.
    static Result<LoopQueue*> of(PyObject* loop);
    // The registered queue of `loop`, or nullptr (lock held).
    static LoopQueue* find(PyObject* loop) noexcept;

    // Hands `job` to the loop thread. Any thread, with or without the lock; never waits for the loop.
    static void push(std::shared_ptr<LoopQueue> queue, std::unique_ptr<LoopJob> job);

    // A new future on this queue's loop, which must be this thread's running loop (lock held). Loops that
    // keep asyncio's create_future get the future class directly, without the method's Python frame.
    Result<Object> create_future(PyObject* loop) const;

    // Futures of running calls, with the task each one's cancellation aborts, and the caller it gives up at once
    // (lock held). An entry holds its future, so that its address cannot come back for another future while the
    // entry exists.
    struct Tracked {
        Ref future;
        rt::TaskHandle task;
        std::shared_ptr<rt::Caller> caller;  // none: the call's work does not watch its caller
        // A completed call whose item waits for the task that takes the future's result (AsyncCall::run), that
        // task, and its count of cancellations when the future was completed (read where the task's pending
        // cancel cannot be).
        std::unique_ptr<AsyncCall> delivering;
        Ref awaiting;
        long long cancels = 0;
    };
    void track(PyObject* future, rt::TaskHandle task, std::shared_ptr<rt::Caller> caller);
    // The caller of the running call of `future`, if it watches one, gives up (lock held).
    void give_up(PyObject* future);
    std::optional<Tracked> untrack(PyObject* future);
    // Keeps `call` in the entry of `future` until the future's done-callback; hands it back when there is no
    // entry (lock held).
    std::unique_ptr<AsyncCall> hold(PyObject* future, std::unique_ptr<AsyncCall> call, Object awaiting,
                                    long long cancels);

private:
    friend struct Registration;
    friend struct ScheduledDrain;

    void drain();
    void wake_by_call_soon();  // lock held
    void registration_gone();  // lock held
    void forget();             // lock held
    void drain_dropped();      // lock held
    static Result<Object> drain_callable(std::shared_ptr<LoopQueue> queue, std::shared_ptr<bool> armed);

    PyObject* const key_;             // the loop's address, the registry's key; never dereferenced
    const std::uint64_t generation_;  // of the process that made it (rt/fork.hpp)
    const rt::Wakeup wakeup_;
    const bool plain_futures_;
    Ref weakref_;  // on the loop, for loops without add_reader

    std::mutex mutex_;  // guards the three below; nothing under it calls into Python
    std::vector<std::unique_ptr<LoopJob>> ready_;
    bool wake_pending_ = false;  // a wake-up is on its way and has not been drained yet
    Wake wake_ = Wake::CallSoon;

    std::vector<std::unique_ptr<LoopJob>> spare_;  // the drain's batch buffer, kept between batches
    std::unordered_map<PyObject*, Tracked> tracked_;
};

}  // namespace py::async_detail
