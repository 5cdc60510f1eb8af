#pragma once
// The asyncio bridge: the two halves of every awaitable method.
//
// Calling half (the caller's thread, lock held; `run_async`): capture the running event loop (none:
// RuntimeError at once) and a copy of the context variables, create a future on the loop, start the native
// operation as a task on the run time, return the future. It does no native waiting: arguments are checked
// and copied before it, everything else happens in the task. The task runs on the calling thread until its
// first wait (rt::spawn_here), so an operation that needs none, most of them, has ended by then: its
// future is returned completed, with no hand-off to a worker and back. A call that is sure to wait can
// start on a worker instead (Start). An operation that waits goes on on the workers; its future gets the
// one shared done-callback, which ties its cancellation to the task. An operation calls Python code only on
// an interpreter runner (runner.hpp), never on the caller's loop.
//
// Completion half: the task ends on a worker by handing its outcome, still a native value, to the
// loop's completion queue (loop_queue.hpp); the worker takes no lock. The loop thread drains the queue
// in batches: unless the future is done already (cancelled), it builds the result or the exception and
// completes the future. A result that is not built is dropped there, with the lock held; an outcome
// that took an item from a queue gives it back from its destructor then (see run_async_or_now). If the
// loop is closed, its refusal is printed to standard error with its traceback and the completion
// dropped. A C++ exception escaping the operation is a fault: the future gets a NativeTaskFault
// (async_fault.hpp).
//
// Cancelling the future aborts the task, which stops at its next suspension point; work already handed
// on is not recalled. An operation that hands work on may watch its caller (WatchesCaller): the caller gives up the
// moment the future is cancelled, so that work handed on and not yet begun can be dropped at once.
#include <concepts>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "py/error.hpp"
#include "py/loop_job.hpp"
#include "py/object.hpp"
#include "py/outcome.hpp"
#include "py/unwind.hpp"
#include "rt/caller.hpp"
#include "rt/task.hpp"

namespace py {

namespace async_detail {
class LoopQueue;
}

// Where a call's task takes its first steps. `Here`, on the calling thread until its first wait, suits the
// calls that mostly end without one. `OnWorker` suits a call that hands its work to another task and waits
// for the answer: starting it here would only move that hand-off, and the wake-up it costs, onto the loop
// thread.
enum class Start { Here, OnWorker };

// Whether the caller of a call has given up, as seen with the interpreter lock held.
using GivenUp = std::function<bool()>;

// The caller's event loop and context variables, as captured by the calling half. Native work uses it
// to call Python callables in the caller's context and to hand Python awaitables to the caller's loop
// (async_await.hpp).
class LoopContext {
public:
    LoopContext(Ref loop, Ref context, std::shared_ptr<async_detail::LoopQueue> queue) noexcept
        : loop_(std::move(loop)), context_(std::move(context)), queue_(std::move(queue)) {}

    // The running loop of this thread (none: RuntimeError) and a copy of its context variables, for
    // work that outlives one awaitable call (lock held).
    static Result<LoopContext> capture();
    // Another handle on the same loop and context (lock held).
    LoopContext clone() const noexcept { return LoopContext(loop_.clone(), context_.clone(), queue_); }

    PyObject* loop() const noexcept { return loop_.get(); }
    PyObject* context() const noexcept { return context_.get(); }
    // The way back to the loop's thread (loop_queue.hpp).
    const std::shared_ptr<async_detail::LoopQueue>& queue() const noexcept { return queue_; }

    // callable(*args, **kwargs) on this thread, inside a copy of the captured context (lock held). The
    // copy keeps the caller's variables visible while sparing the captured context from being entered
    // on two threads at once (the loop thread may be inside it to complete a callback).
    Result<Object> call(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwargs = nullptr) const {
        return *call_unless({}, callable, args, kwargs);
    }
    // The same, unless `given_up()` says that the caller has gone by then: nothing is called, and the result is empty.
    // That look is the last step before the call: the copied context and the arguments are made first, and nothing
    // between the look and the call can let the interpreter lock go, so a caller who gives up with the lock held (its
    // future's cancel), at any moment before the look, never has the callable called (lock held). `given_up` itself
    // must not let the lock go.
    std::optional<Result<Object>> call_unless(const GivenUp& given_up, PyObject* callable,
                                              std::initializer_list<PyObject*> args, PyObject* kwargs = nullptr) const;

    void reset() {
        loop_.reset();
        context_.reset();
        queue_.reset();
    }

private:
    Ref loop_;
    Ref context_;
    std::shared_ptr<async_detail::LoopQueue> queue_;
};

// An operation's value that holds an item taken from a queue (run_async_or_now): building its result
// leaves the item with it, `delivered()` gives it up for good, and its destructor puts it back at the head
// of its queue unless it was delivered.
template <class T>
concept TakesItem = requires(T& v) {
    { v.delivered() } noexcept;
};

// A TakesItem that can also build its result and give the item up in one step, moving the item into the
// result instead of leaving it behind (used where the result cannot be thrown away: a future returned
// completed).
template <class T>
concept HandsItemOver = TakesItem<T> && requires(T&& v) {
    { std::move(v).into_python_delivered() } -> std::same_as<Result<Object>>;
};

// An operation that takes, besides its loop context, the call's caller: the bridge gives the caller up (rt::Caller) the
// moment the call's future is cancelled, before the cancellation has reached the operation's task, so that work the
// operation handed on can tell at once that nobody waits for it any more.
template <class Op>
concept WatchesCaller = std::invocable<Op&, const LoopContext&, const std::shared_ptr<rt::Caller>&>;

namespace async_detail {

// The operation's task, given the caller when it watches one.
template <class Op>
auto start_op(Op& op, const LoopContext& cx, const std::shared_ptr<rt::Caller>& caller) {
    if constexpr (WatchesCaller<Op>)
        return op(cx, caller);
    else
        return op(cx);
}

// One awaitable call: its captured loop and context, its future and its loop's queue. Made by the calling
// half, owned by the task, then by the loop's queue until the loop thread completes the future.
class AsyncCall : public LoopJob {
public:
    AsyncCall(LoopContext cx, Ref future, std::shared_ptr<rt::Caller> caller) noexcept
        : cx_(std::move(cx)), future_(std::move(future)), caller_(std::move(caller)) {}
    AsyncCall(const AsyncCall&) = delete;
    AsyncCall& operator=(const AsyncCall&) = delete;
    ~AsyncCall() override;

    const LoopContext& context() const noexcept { return cx_; }
    // The caller its operation watches, if it watches one (WatchesCaller).
    const std::shared_ptr<rt::Caller>& caller() const noexcept { return caller_; }
    PyObject* future() const noexcept { return future_.get(); }
    LoopQueue& queue() const noexcept { return *cx_.queue(); }

    // The operation ended with a C++ exception.
    void fault(std::exception_ptr e) noexcept { fault_ = std::move(e); }
    // The task's end (a worker, lock not needed): the call goes to its loop's completion queue.
    static void finish(std::unique_ptr<AsyncCall> call);

    PyObject* loop() const noexcept override { return cx_.loop(); }
    // Loop thread, lock held: completes the future unless it is done already.
    void run(std::unique_ptr<LoopJob>& self) override;
    // The loop refused the completion: `why` is printed unless the future was cancelled (lock held).
    void refused(Error why) override;
    // The task ended on the thread that started it, before its future was returned: completes the future
    // with its result now (lock held).
    Status complete_here();

    // Calls that take an item from a queue: the item has reached its caller, who keeps it.
    virtual void deliver() noexcept {}
    // Before the task starts (lock held): a call that takes an item notes the task that made it, which stands in
    // for the task awaiting its future only where the future's callbacks cannot be read at all (see
    // run_async_or_now).
    void note_caller();

protected:
    // The outcome as the future's result (lock held); called at most once.
    virtual Result<Object> build() = 0;
    // build(), or the fault (lock held).
    Result<Object> built();
    // Whether the outcome holds an item taken from a queue (see TakesItem).
    virtual bool takes_item() const noexcept { return false; }

private:
    LoopContext cx_;
    Ref future_;
    std::shared_ptr<rt::Caller> caller_;
    Ref making_task_;  // the task that made a call that takes an item, if a task made it
    std::exception_ptr fault_;
};

template <class R>
class AsyncCallOf final : public AsyncCall {
public:
    using AsyncCall::AsyncCall;
    std::optional<R> outcome;

    void deliver() noexcept override {
        if constexpr (TakesItem<typename R::value_type>)
            if (outcome && outcome->has_value()) (*outcome)->delivered();
    }

private:
    Result<Object> build() override { return future_result(std::move(*outcome)); }
    bool takes_item() const noexcept override { return TakesItem<typename R::value_type>; }
};

// The captured loop and context, and a new future on the loop (lock held): for a call whose operation watches its
// caller, one whose cancel() gives the caller up at once (call_future.hpp).
struct Begun {
    LoopContext cx;
    Ref future;
};
Result<Begun> begin_call(bool watches_caller);
// Starts the task, ties the future's cancellation to it, and returns the future (lock held). `call` is
// owned by the task; it is read here before the task starts.
Result<Object> launch(AsyncCall& call, rt::Task<void> task, Start start);

// The running loop (none: RuntimeError), lock held.
Result<Object> running_loop();
// A new future of `loop`, and its completion with `result` (lock held).
Result<Object> new_future(PyObject* loop);
Status complete_now(PyObject* future, Result<Object> result);
// A loop refused the completion of `future` (it is closed): `why` is printed with its traceback unless the
// future was cancelled (lock held).
void print_refusal(PyObject* future, Error why);

}  // namespace async_detail

// Runs an awaitable call. `op(const LoopContext&)` returns an rt::Task<Outcome<T, ...>> with the native
// work; its outcome becomes the future's result or exception at completion (future_result, outcome.hpp).
// Call with the lock held, after the arguments are checked and copied into `op`; returns the future.
template <class Op>
Result<Object> run_async(Op op, Start start = Start::Here) {
    using R = typename decltype(async_detail::start_op(op, std::declval<const LoopContext&>(),
                                                       std::declval<const std::shared_ptr<rt::Caller>&>()))::value_type;
    auto begun = async_detail::begin_call(WatchesCaller<Op>);
    if (!begun) return fail(std::move(begun.error()));
    std::unique_ptr<async_detail::AsyncCallOf<R>> call;
    try {
        std::shared_ptr<rt::Caller> caller;
        if constexpr (WatchesCaller<Op>) caller = std::make_shared<rt::Caller>();
        call = std::make_unique<async_detail::AsyncCallOf<R>>(std::move(begun->cx), std::move(begun->future),
                                                              std::move(caller));
    } catch (const std::bad_alloc&) {
        return fail(Error::make(ErrorType::SystemError, "out of memory"));
    }
    async_detail::AsyncCall& started = *call;
    auto task = [](std::unique_ptr<async_detail::AsyncCallOf<R>> call, std::optional<Op> op) -> rt::Task<void> {
        try {
            call->outcome.emplace(co_await async_detail::start_op(*op, call->context(), call->caller()));
        } catch (...) {
            pass_thread_exit();
            call->fault(std::current_exception());
        }
        // What the operation captured goes before its completion can reach the caller: once the future is
        // done, the caller's object no longer shares its state with this call (garbage collection, gc.hpp).
        op.reset();
        async_detail::AsyncCall::finish(std::move(call));
    }(std::move(call), std::optional<Op>(std::move(op)));
    return async_detail::launch(started, std::move(task), start);
}

// run_async_or_now with the operation made only where the call has to wait: `make_op()` (lock held) returns it, or
// the error the call raises instead. For a look that only a call that waits needs, kept off the path of one that
// does not.
template <class TryNow, class MakeOp>
Result<Object> run_async_or_later(TryNow try_now, MakeOp make_op) {
    auto loop = async_detail::running_loop();
    if (!loop) return fail(std::move(loop.error()));
    if (auto ready = try_now()) {
        // The future first: should it fail, the item goes back with `ready`.
        auto future = async_detail::new_future(loop->get());
        if (!future) return future;
        // Nobody can cancel a future that is returned completed: its result reaches the caller.
        using Value = typename std::remove_cvref_t<decltype(*ready)>::value_type;
        Result<Object> result = [&] {
            if constexpr (HandsItemOver<Value>)
                if (ready->has_value()) return std::move(**ready).into_python_delivered();
            return future_result(std::move(*ready));
        }();
        auto completed = async_detail::complete_now(future->get(), std::move(result));
        if (!completed) return fail(std::move(completed.error()));
        if constexpr (TakesItem<Value>)
            if (ready->has_value()) (*ready)->delivered();
        return future;
    }
    auto op = make_op();
    if (!op) return fail(std::move(op.error()));
    return run_async(std::move(*op));
}

// Runs an awaitable call that takes one item from a queue, trying first to take one at once.
//
// `try_now()` runs on the calling thread with the lock held and never waits: it returns an
// std::optional of the outcome that `op`'s task would end with, empty when no item is waiting (or the
// queue is busy with another call). With an outcome the future is returned already completed with its
// result, built at once: no task, no worker, no trip through the loop. Without one, `op` runs as with
// run_async. Either way a running loop is required first, so nothing is taken without one.
//
// Nothing taken is lost to a cancellation. The outcome's value is a TakesItem: it holds the item (and
// whatever keeps the queue's order, such as the queue's turn), its into_python builds the result without
// giving the item up, `delivered()` gives it up, and its destructor puts an undelivered item back at the
// head of its queue. The bridge calls delivered() once the item has reached its caller: at once for a
// future returned completed; for a future completed from the loop's queue, once the task awaiting it is
// about to resume without a cancellation pending (a cancellation that comes between the completion and
// that resumption, such as the time-out of asyncio.wait_for, would otherwise throw the result away). A
// future cancelled before its completion reached the loop never has its result built.
//
// Where asyncio lets the future's callbacks be read (its private `_callbacks`), they alone say who takes the
// result: a task whose wake-up is the only one beside the bridge's own. Where they name no task, or something
// else takes the result too (asyncio.shield, gather, wait, a future awaited later), the item is given up at
// once: the future keeps it as asyncio's own futures keep their results, and a gather that is cancelled drops
// it with them. Only where the callbacks cannot be read at all does the task that made the call stand in. A
// cancellation of the task is pending when its private `_must_cancel` says so; only where that cannot be read
// does its public count (Task.cancelling()) having grown since the future was completed stand in, which misses
// a cancel withdrawn by Task.uncancel that still pends (as on 3.12). A task that does not count its
// cancellations is handed the item at once.
//
// For example, with an `Item` holding the taken element and the queue's turn:
//
//     struct Item {
//         Taken taken;  // gives the element back from its destructor unless claimed
//         Result<Object> into_python() && { return Convert<std::string>::to(taken.element()); }
//         void delivered() noexcept { std::move(taken).claim(); }
//     };
//     auto now = [&state = self.state]() -> std::optional<Outcome<Item>> {
//         if (auto taken = try_take(state)) return Outcome<Item>(std::in_place, std::move(*taken));
//         return std::nullopt;
//     };
//     auto op = [state = self.state](const py::LoopContext&) { return take(state); };  // Task<Outcome<Item>>
//     return py::run_async_or_now(std::move(now), std::move(op));
template <class TryNow, class Op>
Result<Object> run_async_or_now(TryNow try_now, Op op) {
    return run_async_or_later(std::move(try_now), [&op]() -> Result<Op> { return std::move(op); });
}

}  // namespace py
