#include "py/async_await.hpp"

#include <exception>
#include <utility>

#include "py/async_api.hpp"
#include "py/async_callable.hpp"
#include "py/call.hpp"
#include "py/gil.hpp"
#include "py/loop_queue.hpp"
#include "py/python.hpp"
#include "py/runner.hpp"
#include "py/unwind.hpp"
#include "rt/caller.hpp"

namespace py {

using async_detail::async_api;

namespace async_detail {

// What the native wait and the loop-side jobs share; touched on the loop thread only.
struct AwaitLink {
    Ref task;                       // set once ensure_future has made it, cleared once it is done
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

// Runs on the loop thread: turns the awaitable into a task, made inside the captured context so that it
// runs in a copy of it, and ties the task's end to the sender. Every early return drops the sender, which
// the native side reads as Cancelled; an error returned here goes to the loop's exception handler.
Result<Object> start_on_loop(const LoopContext& cx, PyObject* awaitable, const std::shared_ptr<AwaitLink>& link,
                             Sender sender) {
    auto api = async_api();
    if (!api) return fail(std::move(api.error()));
    // Context.run(ensure_future, awaitable, loop=loop)
    auto task = async_detail::call_method(cx.context(), (*api)->run, {(*api)->ensure_future, awaitable, cx.loop()},
                                          (*api)->kw_loop);
    if (!task) return fail(std::move(task.error()));
    link->task = Ref(*task);
    auto on_done =
        native_callable([tx = std::optional<Sender>(std::move(sender)), weak = std::weak_ptr<AwaitLink>(link)](
                            std::span<PyObject* const> args) mutable -> Result<Object> {
            if (auto alive = weak.lock()) alive->task.reset();  // nothing is left to cancel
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
    if (link->cancel_requested) {
        auto c = async_detail::call_method(task->get(), (*api)->cancel, {});
        if (!c) return fail(std::move(c.error()));
    }
    return none();
}

// Hands `error` to the loop's exception handler, as the loop does with an exception of a callback.
void report_to_loop(PyObject* loop, Error error) {
    auto api = async_api();
    if (!api) return;
    auto context = Object::steal(PyDict_New());
    auto message = Object::steal(PyUnicode_FromString("Exception in a callback of velotra-sdk"));
    if (!context || !message || PyDict_SetItemString(context.get(), "message", message.get()) < 0 ||
        PyDict_SetItemString(context.get(), "exception", error.get()) < 0) {
        PyErr_Clear();
        return;
    }
    if (!async_detail::call_method(loop, (*api)->call_exception_handler, {context.get()})) PyErr_Clear();
}

// Starts a Python awaitable on its loop's thread.
class StartAwait final : public async_detail::LoopJob {
public:
    StartAwait(LoopContext cx, Ref awaitable, std::shared_ptr<const rt::Caller> caller, std::shared_ptr<AwaitLink> link,
               Sender tx) noexcept
        : cx_(std::move(cx)),
          awaitable_(std::move(awaitable)),
          caller_(std::move(caller)),
          link_(std::move(link)),
          tx_(std::move(tx)) {}
    PyObject* loop() const noexcept override { return cx_.loop(); }
    void run(std::unique_ptr<async_detail::LoopJob>&) override {
        if (!tx_) return;
        Sender once = std::move(*tx_);
        tx_.reset();
        // The caller gives up on this thread (its future's cancel), so the look is exact: a caller gone by now has
        // its task cancelled before the task's first step.
        if (caller_ && caller_->has_gone()) link_->cancel_requested = true;
        auto started = start_on_loop(cx_, awaitable_.get(), link_, std::move(once));
        if (!started) report_to_loop(cx_.loop(), std::move(started.error()));
    }
    // Refused (a closed loop): the sender goes with the job, which the native side reads as Cancelled.

private:
    LoopContext cx_;
    Ref awaitable_;
    std::shared_ptr<const rt::Caller> caller_;  // none: nobody to give up
    std::shared_ptr<AwaitLink> link_;
    std::optional<Sender> tx_;
};

// Cancels the Python side of an abandoned wait on its loop's thread. It holds no Python object, so that the
// worker that makes it takes no lock; a closed loop drops it unrun.
class CancelAwait final : public async_detail::LoopJob {
public:
    explicit CancelAwait(std::shared_ptr<AwaitLink> link) noexcept : link_(std::move(link)) {}
    PyObject* loop() const noexcept override { return nullptr; }
    void run(std::unique_ptr<async_detail::LoopJob>&) override {
        if (!link_->task) {
            link_->cancel_requested = true;  // the task is not made yet (or is done)
            return;
        }
        auto api = async_api();
        if (!api) return;
        if (!async_detail::call_method(link_->task.get(), (*api)->cancel, {})) PyErr_Clear();
    }

private:
    std::shared_ptr<AwaitLink> link_;
};

// The awaitable as a task of the caller's loop, made inside the captured context (loop thread, lock held). A
// coroutine takes its first step here and now when the loop makes plain tasks (it has no task factory), as under
// asyncio.eager_task_factory: a coroutine that ends without waiting completes its call in this turn of the loop
// rather than two turns later. Other awaitables, and every task of a loop with a factory, go through
// ensure_future, as does a task that is cancelled at once (not `eager`), so that its coroutine never runs.
Result<Object> start_task(const LoopContext& cx, PyObject* awaitable, const async_detail::AsyncApi& api, bool eager) {
    if (eager && reinterpret_cast<PyObject*>(Py_TYPE(awaitable)) == api.coroutine_type) {
        auto factory = async_detail::call_method(cx.loop(), api.get_task_factory, {});
        if (!factory) return factory;
        if (factory->get() == Py_None)  // Task(coroutine, loop=loop, context=context, eager_start=True)
            return async_detail::vcall(api.task_class, {awaitable, cx.loop(), cx.context(), Py_True},
                                       api.kw_eager_task);
    }
    // Context.run(ensure_future, awaitable, loop=loop)
    return async_detail::call_method(cx.context(), api.run, {api.ensure_future, awaitable, cx.loop()}, api.kw_loop);
}

// The outcome of a finished task as a future's result, a value passing through `then` (lock held).
Result<Object> result_of(PyObject* task, const async_detail::AsyncApi& api, ValueInto then) {
    Result<Object> result = outcome_of(task, api).take();
    if (!result) return result;
    return then(std::move(*result));
}

// A call of run_python_off_loop: made by the calling half, stepped on a runner, finished on the loop.
class OffLoopCall final : public async_detail::LoopJob {
public:
    OffLoopCall(LoopContext cx, Ref future, PythonStep step, ValueInto then) noexcept
        : cx_(std::move(cx)), future_(std::move(future)), step_(std::move(step)), then_(then) {}

    PyObject* loop() const noexcept override { return cx_.loop(); }

    // On a runner, with the lock held (entered) or without it (the interpreter is finalising); then to the loop. A
    // caller who gave up before the step is spared the step's work; one who gives up during it, the call itself.
    static void step(std::unique_ptr<OffLoopCall> call, bool entered) {
        if (entered) {
            if (!call->given_up()) call->awaitable_ = call->step_(call->cx_, [&call] { return call->given_up(); });
            call->step_ = nullptr;
        }
        std::shared_ptr<async_detail::LoopQueue> queue = call->cx_.queue();
        async_detail::LoopQueue::push(std::move(queue), std::move(call));
    }

    // Loop thread, lock held: runs the awaitable as a task tied to the future.
    void run(std::unique_ptr<async_detail::LoopJob>&) override {
        auto api = async_api();
        if (!api) return report_to_loop(cx_.loop(), std::move(api.error()));
        auto done = async_detail::predicate(future_.get(), (*api)->done);
        if (!done) return report_to_loop(cx_.loop(), std::move(done.error()));
        if (!awaitable_) return settle(Awaited::cancelled().take(), *done);
        if (!*awaitable_) return settle(std::move(*awaitable_), *done);
        auto task = start_task(cx_, (*awaitable_)->get(), **api, !*done);
        awaitable_.reset();
        if (!task) {
            report_to_loop(cx_.loop(), std::move(task.error()));
            return settle(Awaited::cancelled().take(), *done);
        }
        if (*done) return cancel(task->get());  // the future was cancelled before its task existed
        auto ended = async_detail::predicate(task->get(), (*api)->done);
        if (!ended) return settle(fail(std::move(ended.error())), false);
        if (*ended) return settle(result_of(task->get(), **api, then_), false);  // it took no wait
        auto tied = tie(task->get());
        if (!tied) {
            cancel(task->get());
            settle(fail(std::move(tied.error())), false);
        }
    }

    // The loop is closed: its refusal is printed, unless the future was cancelled first.
    void refused(Error why) override { async_detail::print_refusal(future_.get(), std::move(why)); }

private:
    // Whether the future is done already, which only its cancellation can have done (lock held: the loop thread
    // writes the future's state with it held). asyncio's own futures tell it without running Python code.
    bool given_up() const {
        auto api = async_api();
        if (!api) return false;
        auto done = async_detail::predicate(future_.get(), (*api)->done);
        if (!done) PyErr_Clear();
        return done && *done;
    }

    // The task's end completes the future, and the future's cancellation cancels the task (lock held).
    Status tie(PyObject* task) {
        auto api = async_api();
        if (!api) return fail(std::move(api.error()));
        auto ended = native_callable(
            [future = Ref::borrow(future_.get()), then = then_](std::span<PyObject* const> args) -> Result<Object> {
                auto api = async_api();
                if (!api) return fail(std::move(api.error()));
                auto done = async_detail::predicate(future.get(), (*api)->done);
                if (!done) return fail(std::move(done.error()));
                if (*done || args.size() != 1) return none();
                auto settled = async_detail::complete_now(future.get(), result_of(args[0], **api, then));
                if (!settled) return fail(std::move(settled.error()));
                return none();
            });
        if (!ended) return fail(std::move(ended.error()));
        auto added = async_detail::call_method(task, (*api)->add_done_callback, {ended->get()});
        if (!added) return fail(std::move(added.error()));
        auto cancelled = native_callable([task = Ref::borrow(task)](std::span<PyObject* const> args) -> Result<Object> {
            auto api = async_api();
            if (!api) return fail(std::move(api.error()));
            if (args.size() != 1) return none();
            auto yes = async_detail::predicate(args[0], (*api)->cancelled);
            if (!yes) return fail(std::move(yes.error()));
            if (*yes) cancel(task.get());
            return none();
        });
        if (!cancelled) return fail(std::move(cancelled.error()));
        added = async_detail::call_method(future_.get(), (*api)->add_done_callback, {cancelled->get()});
        if (!added) return fail(std::move(added.error()));
        return {};
    }

    // Completes the future with `result` unless it is done already (cancelled).
    void settle(Result<Object> result, bool done) {
        if (done) return;
        auto settled = async_detail::complete_now(future_.get(), std::move(result));
        if (!settled) report_to_loop(cx_.loop(), std::move(settled.error()));
    }

    static void cancel(PyObject* task) {
        auto api = async_api();
        if (!api || !async_detail::call_method(task, (*api)->cancel, {})) PyErr_Clear();
    }

    LoopContext cx_;
    Ref future_;
    PythonStep step_;
    ValueInto then_;
    std::optional<Result<Object>> awaitable_;  // what the step returned; empty until it ran
};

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

PendingAwait PendingAwait::start(const LoopContext& cx, PyObject* awaitable, std::shared_ptr<const rt::Caller> caller) {
    PendingAwait pending;
    try {
        auto [tx, rx] = rt::oneshot<Awaited>();
        auto link = std::make_shared<AwaitLink>();
        pending.outcome_.emplace(std::move(rx));
        pending.link_ = link;
        pending.queue_ = cx.queue();
        std::unique_ptr<async_detail::LoopJob> job = std::make_unique<StartAwait>(
            cx.clone(), Ref::borrow(awaitable), std::move(caller), std::move(link), std::move(tx));
        async_detail::LoopQueue::push(cx.queue(), std::move(job));
    } catch (...) {
        pass_thread_exit();
        // Out of memory: the outcome reads as Cancelled (no receiver, or a sender already gone).
    }
    return pending;
}

PendingAwait& PendingAwait::operator=(PendingAwait&& o) noexcept {
    if (this != &o) {
        abandon();
        link_ = std::move(o.link_);
        queue_ = std::move(o.queue_);
        outcome_ = std::move(o.outcome_);
    }
    return *this;
}

PendingAwait::~PendingAwait() { abandon(); }

void PendingAwait::abandon() noexcept {
    if (!link_ || !queue_) return;
    try {
        std::unique_ptr<async_detail::LoopJob> job = std::make_unique<CancelAwait>(std::move(link_));
        async_detail::LoopQueue::push(std::move(queue_), std::move(job));
    } catch (...) {
        pass_thread_exit();  // out of memory: the task runs on, and what it gives is dropped
    }
    link_.reset();
    queue_.reset();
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
        abandon();
        std::rethrow_exception(aborted);
    }
    link_.reset();  // the outcome came: nothing is left to cancel
    queue_.reset();
    if (!got) co_return Awaited::cancelled();
    co_return std::move(*got);
}

Result<Object> run_python_off_loop(PythonStep step, ValueInto then) {
    auto begun = async_detail::begin_call(/*watches_caller=*/false);
    if (!begun) return fail(std::move(begun.error()));
    Object future = Object::borrow(begun->future.get());
    try {
        auto call =
            std::make_unique<OffLoopCall>(std::move(begun->cx), std::move(begun->future), std::move(step), then);
        queue_in_interpreter(
            [call = std::move(call)](bool entered) mutable { OffLoopCall::step(std::move(call), entered); });
    } catch (const std::bad_alloc&) {
        return fail(Error::make(ErrorType::SystemError, "out of memory"));
    }
    return future;
}

}  // namespace py
