#include "py/async_await.hpp"

#include <exception>
#include <utility>

#include "py/async_api.hpp"
#include "py/async_callable.hpp"
#include "py/call.hpp"
#include "py/gil.hpp"
#include "py/python.hpp"
#include "py/unwind.hpp"

namespace py {

using async_detail::async_api;

namespace async_detail {

// What the native wait and the loop-side callbacks share; guarded by the interpreter lock.
struct AwaitLink {
    Ref loop;
    Ref task;                       // set on the loop thread once ensure_future has made it
    bool cancel_requested = false;  // the native wait was cancelled before the task existed
};

}  // namespace async_detail

namespace {

using async_detail::AwaitLink;
using Sender = rt::OneshotSender<Awaited>;

// The outcome of a finished asyncio task or future (loop thread, lock held).
Awaited outcome_of(PyObject* task, const async_detail::AsyncApi& api) {
    auto cancelled = async_detail::predicate(task, api.cancelled);
    if (!cancelled) return Awaited::raised(cancelled.error().object());
    if (*cancelled) return Awaited::cancelled();
    auto exc = async_detail::call_method(task, api.exception, {});
    if (!exc) return Awaited::raised(exc.error().object());
    if (exc->get() != Py_None) return Awaited::raised(std::move(*exc));
    auto value = async_detail::call_method(task, api.result, {});
    if (!value) return Awaited::raised(value.error().object());
    return Awaited::value(std::move(*value));
}

// Runs on the loop thread, in the captured context: turns the awaitable into a task and ties the task's
// end to the sender. Every early return drops the sender, which the native side reads as Cancelled; an
// error returned here is reported by the loop's exception handler.
Result<Object> start_on_loop(PyObject* awaitable, AwaitLink& link, Sender sender) {
    auto api = async_api();
    if (!api) return fail(std::move(api.error()));
    auto task = async_detail::vcall((*api)->ensure_future, {awaitable, link.loop.get()}, (*api)->kw_loop);
    if (!task) return fail(std::move(task.error()));
    link.task = Ref(*task);
    auto on_done = native_callable(
        [tx = std::optional<Sender>(std::move(sender))](std::span<PyObject* const> args) mutable -> Result<Object> {
            if (!tx || args.size() != 1) return none();
            auto api = async_api();
            if (!api) return fail(std::move(api.error()));
            Sender once = std::move(*tx);
            tx.reset();
            (void)once.send(outcome_of(args[0], **api));  // a gone receiver no longer wants it
            return none();
        });
    if (!on_done) return fail(std::move(on_done.error()));
    auto added = async_detail::call_method(task->get(), (*api)->add_done_callback, {on_done->get()});
    if (!added) return fail(std::move(added.error()));
    if (link.cancel_requested) {
        auto c = async_detail::call_method(task->get(), (*api)->cancel, {});
        if (!c) return fail(std::move(c.error()));
    }
    return none();
}

// Asks the loop to cancel the Python side of an abandoned wait (any thread, lock not held).
void cancel_python_side(AwaitLink& link) {
    with_gil([&] {
        if (!link.task) {
            link.cancel_requested = true;
            return;
        }
        auto api = async_api();
        if (!api) return;
        auto cancel = Object::steal(PyObject_GetAttr(link.task.get(), (*api)->cancel));
        if (!cancel) {
            PyErr_Clear();
            return;
        }
        // A closed loop refuses: the task can no longer run anyway.
        (void)async_detail::call_method(link.loop.get(), (*api)->call_soon_threadsafe, {cancel.get()});
    });
}

}  // namespace

Result<Object> Awaited::take() && {
    switch (kind_) {
    case Kind::Value:
        return obj_.take();
    case Kind::Raised:
        return fail(Error::from_instance(obj_.take()));
    case Kind::Cancelled:
        break;
    }
    auto api = async_api();
    if (!api) return fail(std::move(api.error()));
    auto exc = async_detail::vcall((*api)->cancelled_error, {});
    if (!exc) return fail(std::move(exc.error()));
    return fail(Error::from_instance(std::move(*exc)));
}

PendingAwait PendingAwait::start(const LoopContext& cx, PyObject* awaitable) {
    PendingAwait pending;
    try {
        auto [tx, rx] = rt::oneshot<Awaited>();
        auto link = std::make_shared<AwaitLink>();
        link->loop = Ref::borrow(cx.loop());
        pending.outcome_.emplace(std::move(rx));
        pending.link_ = link;

        auto api = async_api();
        if (!api) return pending;  // the sender goes with this scope: Cancelled
        auto starter = native_callable([link, aw = Ref::borrow(awaitable), tx = std::optional<Sender>(std::move(tx))](
                                           std::span<PyObject* const>) mutable -> Result<Object> {
            if (!tx) return none();
            Sender once = std::move(*tx);
            tx.reset();
            Ref target = std::move(aw);
            return start_on_loop(target.get(), *link, std::move(once));
        });
        if (!starter) return pending;
        // On failure (a closed loop) the starter is dropped with its sender: Cancelled.
        (void)async_detail::call_method(cx.loop(), (*api)->call_soon_threadsafe, {starter->get(), cx.context()},
                                        (*api)->kw_context);
    } catch (...) {
        pass_thread_exit();
        // Out of memory: the outcome reads as Cancelled (no receiver, or a sender already gone).
    }
    return pending;
}

rt::Task<Awaited> PendingAwait::wait() {
    if (!outcome_) co_return Awaited::cancelled();
    std::optional<Awaited> got;
    std::exception_ptr aborted;
    try {
        auto r = co_await outcome_->recv();
        if (r) got.emplace(std::move(*r));
    } catch (...) {
        pass_thread_exit();
        aborted = std::current_exception();
    }
    if (aborted) {
        if (link_) cancel_python_side(*link_);
        std::rethrow_exception(aborted);
    }
    if (!got) co_return Awaited::cancelled();
    co_return std::move(*got);
}

}  // namespace py
