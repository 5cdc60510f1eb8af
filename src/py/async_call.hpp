#pragma once
// The asyncio bridge: the two halves of every awaitable method.
//
// Calling half (the caller's thread, lock held; `run_async`): capture the running event loop (none:
// RuntimeError at once) and a copy of the context variables, create a future on the loop with a
// done-callback, start the native operation as a task on the run time, return the future. It does no
// native waiting: arguments are checked and copied before it, everything else happens in the task.
//
// Completion half (a worker, when the operation ends): take the lock; unless the future was cancelled
// meanwhile, build the result or the exception and schedule the future's completion on the loop,
// thread-safely and in the captured context; the loop thread checks for cancellation once more before
// it completes the future. If the scheduling fails (the loop is closed) the error is printed to standard
// error with its traceback and dropped. A C++ exception escaping the operation is a fault: the future
// gets a NativeTaskFault (async_fault.hpp).
//
// Cancelling the future aborts the task, which stops at its next suspension point; work already handed
// on is not recalled.
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include "py/error.hpp"
#include "py/object.hpp"
#include "py/outcome.hpp"
#include "py/unwind.hpp"
#include "rt/task.hpp"

namespace py {

// The caller's event loop and context variables, as captured by the calling half. Native work uses it
// to call Python callables in the caller's context and to hand Python awaitables to the caller's loop
// (async_await.hpp).
class LoopContext {
public:
    LoopContext(Ref loop, Ref context) noexcept : loop_(std::move(loop)), context_(std::move(context)) {}

    // The running loop of this thread (none: RuntimeError) and a copy of its context variables, for
    // work that outlives one awaitable call (lock held).
    static Result<LoopContext> capture();
    // Another handle on the same loop and context (lock held).
    LoopContext clone() const noexcept { return LoopContext(loop_.clone(), context_.clone()); }

    PyObject* loop() const noexcept { return loop_.get(); }
    PyObject* context() const noexcept { return context_.get(); }

    // callable(*args, **kwargs) on this thread, inside a copy of the captured context (lock held). The
    // copy keeps the caller's variables visible while sparing the captured context from being entered
    // on two threads at once (the loop thread may be inside it to complete a callback).
    Result<Object> call(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwargs = nullptr) const;

    void reset() {
        loop_.reset();
        context_.reset();
    }

private:
    Ref loop_;
    Ref context_;
};

namespace async_detail {

// One awaitable call: its captured loop and context and its future, shared by the task and the
// completion. Created by the calling half; its Python references are dropped by the completion.
class AsyncCall {
public:
    AsyncCall(LoopContext cx, Ref future) noexcept : cx_(std::move(cx)), future_(std::move(future)) {}

    const LoopContext& context() const noexcept { return cx_; }

    // Completion half: `build` runs with the lock held unless the future is already cancelled.
    template <class F>
    void complete(F& build) {
        complete_with([](void* f) -> Result<Object> { return (*static_cast<F*>(f))(); }, &build);
    }
    void complete_fault(std::exception_ptr fault);

private:
    friend Result<Object> launch(std::shared_ptr<AsyncCall> call, rt::Task<void> task);
    void complete_with(Result<Object> (*build)(void*), void* f);

    LoopContext cx_;
    Ref future_;
};

// Capture of the loop and context and creation of the future (lock held).
Result<std::shared_ptr<AsyncCall>> begin_call();
// Starts the task, ties the future's cancellation to it, and returns the future (lock held).
Result<Object> launch(std::shared_ptr<AsyncCall> call, rt::Task<void> task);

}  // namespace async_detail

// Runs an awaitable call. `op(const LoopContext&)` returns an rt::Task<Outcome<T, ...>> with the native
// work; its outcome becomes the future's result or exception at completion (future_result, outcome.hpp).
// Call with the lock held, after the arguments are checked and copied into `op`; returns the future.
template <class Op>
Result<Object> run_async(Op op) {
    auto call = async_detail::begin_call();
    if (!call) return fail(std::move(call.error()));
    auto task = [](std::shared_ptr<async_detail::AsyncCall> call, Op op) -> rt::Task<void> {
        using R = typename decltype(op(call->context()))::value_type;
        std::optional<R> outcome;
        std::exception_ptr fault;
        try {
            outcome.emplace(co_await op(call->context()));
        } catch (...) {
            pass_thread_exit();
            fault = std::current_exception();
        }
        if (fault) {
            call->complete_fault(std::move(fault));
        } else {
            auto build = [&]() -> Result<Object> { return future_result(std::move(*outcome)); };
            call->complete(build);
        }
    }(*call, std::move(op));
    return async_detail::launch(std::move(*call), std::move(task));
}

}  // namespace py
