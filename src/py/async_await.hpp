#pragma once
// Awaiting a Python awaitable from native code.
//
// The awaitable is handed to the captured event loop through its queue (loop_queue.hpp):
// asyncio.ensure_future runs on the loop thread, in the captured context, and the resulting task's
// outcome comes back through a one-shot channel. An awaitable whose task is cancelled, one that is abandoned (its task
// or its start is dropped unfinished, for example by a closing loop) and one that the loop cannot schedule or turn into
// a task all end with asyncio.CancelledError; in the last case the loop has already reported the TypeError of
// ensure_future through its exception handler.
//
// Cancelling the native wait cancels the Python task as well.
#include <functional>
#include <memory>
#include <optional>

#include "py/async_call.hpp"
#include "py/error.hpp"
#include "py/object.hpp"
#include "rt/caller.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"

namespace py {

// The outcome of an awaited Python awaitable.
class Awaited {
public:
    enum class Kind { Value, Raised, Cancelled };

    static Awaited value(Ref v) noexcept { return Awaited(Kind::Value, std::move(v)); }
    static Awaited raised(Ref exc) noexcept { return Awaited(Kind::Raised, std::move(exc)); }
    static Awaited cancelled() noexcept { return Awaited(Kind::Cancelled, Ref()); }

    Kind kind() const noexcept { return kind_; }
    // The value, or the exception as an Error; Cancelled gives a new asyncio.CancelledError (lock held).
    Result<Object> take() &&;
    // The same, as a future's result (outcome.hpp).
    Result<Object> into_python() && { return std::move(*this).take(); }

private:
    Awaited(Kind k, Ref o) noexcept : kind_(k), obj_(std::move(o)) {}
    Kind kind_;
    Ref obj_;
};

namespace async_detail {
struct AwaitLink;
}

// A Python awaitable on its way through the loop. Dropped before its outcome came (never waited for, or its
// wait cancelled), it asks the loop to cancel the Python task: nobody will take what it gives.
class PendingAwait {
public:
    // Hands `awaitable` to the loop of `cx` (lock held). Never fails: what cannot be scheduled is
    // reported by the outcome (Cancelled). An awaitable started for `caller` never takes a step once the caller has
    // given up by the time the loop gets to it: its task is cancelled before its first step (Cancelled too).
    static PendingAwait start(const LoopContext& cx, PyObject* awaitable,
                              std::shared_ptr<const rt::Caller> caller = nullptr);

    PendingAwait(PendingAwait&& o) noexcept = default;
    PendingAwait& operator=(PendingAwait&& o) noexcept;
    ~PendingAwait();

    // The outcome; call once, without the lock. Honours cancellation: an aborted wait raises
    // operation_aborted after asking the loop to cancel the Python task.
    rt::Task<Awaited> wait();

private:
    PendingAwait() = default;
    // Asks the loop to cancel the Python task, unless its outcome came. Any thread, no lock needed.
    void abandon() noexcept;
    std::shared_ptr<async_detail::AwaitLink> link_;
    std::shared_ptr<async_detail::LoopQueue> queue_;
    std::optional<rt::OneshotReceiver<Awaited>> outcome_;
};

// An awaitable call whose work is a Python call made off the caller's loop (lock held; returns the future).
//
// `step(cx, given_up)` runs on an interpreter runner (runner.hpp) with the lock held and returns an awaitable, or the
// error that the future raises; it makes its call with cx.call_unless(given_up, ...) and returns what that gave, empty
// when the caller had given up (cancelled the future) by then. The awaitable then runs on the caller's loop as a task
// made inside the captured context, and the future completes with its outcome, a value passing through `then` first
// (loop thread, lock held). No worker and no native task take part: the call crosses threads twice, to the runner and
// back. Cancelling the future cancels that task; cancelled before the runner got to the call, the call is never made.
// As with PendingAwait, an awaitable that the loop cannot turn into a task (the loop's exception handler gets the
// TypeError) and a step that the interpreter's finalisation keeps from running end with asyncio.CancelledError.
using PythonStep = std::move_only_function<std::optional<Result<Object>>(const LoopContext&, const GivenUp&)>;
using ValueInto = Result<Object> (*)(Object value);
Result<Object> run_python_off_loop(PythonStep step, ValueInto then);

}  // namespace py
