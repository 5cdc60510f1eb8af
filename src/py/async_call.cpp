#include "py/async_call.hpp"

#include "py/async_api.hpp"
#include "py/async_callable.hpp"
#include "py/async_fault.hpp"
#include "py/call.hpp"
#include "py/call_future.hpp"
#include "py/entry.hpp"
#include "py/gil.hpp"
#include "py/loop_queue.hpp"
#include "py/python.hpp"
#include "py/unwind.hpp"
#include "rt/runtime.hpp"

namespace py {

using async_detail::async_api;

namespace {

// Completes `fut` with `outcome` (lock held). asyncio refuses a CancelledError as a future's exception,
// so an operation that ended with one cancels the future instead.
Status settle(PyObject* fut, Result<Object> outcome) {
    auto api = async_api();
    if (!api) return fail(std::move(api.error()));
    Result<Object> set;
    if (outcome && reinterpret_cast<PyObject*>(Py_TYPE(fut)) == (*api)->future_class) {
        // asyncio's own future: its set_result without looking the method up.
        PyObject* args[] = {fut, outcome->get()};
        PyObject* r = PyObject_Vectorcall((*api)->future_set_result, args, 2, nullptr);
        set = r ? Result<Object>(Object::steal(r)) : fetch_error();
    } else if (outcome) {
        set = async_detail::call_method(fut, (*api)->set_result, {outcome->get()});
    } else {
        PyObject* exc = outcome.error().get();
        int is_cancel = PyObject_IsInstance(exc, (*api)->cancelled_error);
        if (is_cancel < 0) return fetch_error();
        if (is_cancel) {
            set = async_detail::call_method(fut, (*api)->cancel, {});
        } else {
            set = async_detail::call_method(fut, (*api)->set_exception, {exc});
            if (!set) {
                // A future refuses some exceptions (StopIteration): complete it with the refusal rather
                // than leave the awaiting code waiting forever.
                Object refusal = set.error().object();
                set = async_detail::call_method(fut, (*api)->set_exception, {refusal.get()});
                if (!set) set = async_detail::call_method(fut, (*api)->cancel, {});
            }
        }
    }
    if (!set) return fail(std::move(set.error()));
    return {};
}

// Prints an error that has nowhere else to go, with its traceback (lock held).
void print_dropped(Error e) {
    bool exits = e.is_instance(PyExc_SystemExit);
    std::move(e).restore();
    if (exits)
        PyErr_WriteUnraisable(nullptr);  // PyErr_Print would end the process on SystemExit
    else
        PyErr_PrintEx(0);
}

// How many cancellations of `task` are requested and not withdrawn (Task.cancelling(), public), or nothing for an
// object that does not say (lock held).
std::optional<long long> cancel_count(PyObject* task) {
    auto api = async_api();
    if (!api) return std::nullopt;
    auto count = async_detail::call_method(task, (*api)->cancelling, {});
    if (!count) return std::nullopt;
    long long n = PyLong_AsLongLong(count->get());
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return n;
}

// The task whose next step takes the result of `fut`, and its count of cancellations at that point.
struct Awaiter {
    Object task;  // none: no task that counts its cancellations awaits the future, as far as can be seen
    long long cancels = 0;
};

// The one taker of the result of `fut`, where asyncio lets its callbacks be read (the private `_callbacks`;
// asyncio's C futures say None for none): the task whose wake-up is the only callback beside the bridge's own (a
// task's wake-up is a method of the task). An Awaiter without a task where the result goes anywhere else, or
// nowhere yet: the future then keeps its item, as asyncio's own futures keep their results. Nothing where the
// callbacks cannot be read (lock held).
std::optional<Awaiter> awaiter_among_callbacks(PyObject* fut, PyObject* own) {
    auto api = async_api();
    if (!api) return std::nullopt;
    auto callbacks = Object::steal(PyObject_GetAttr(fut, (*api)->callbacks_attr));
    if (!callbacks) {
        PyErr_Clear();
        return std::nullopt;
    }
    if (callbacks.get() == Py_None) return Awaiter{};
    if (!PyList_Check(callbacks.get())) return std::nullopt;
    Awaiter found;
    for (Py_ssize_t i = 0, n = PyList_Size(callbacks.get()); i < n; ++i) {
        PyObject* entry = PyList_GetItem(callbacks.get(), i);  // (callback, context)
        PyObject* callback = PyTuple_Check(entry) && PyTuple_Size(entry) > 0 ? PyTuple_GetItem(entry, 0) : nullptr;
        if (callback == own) continue;
        if (found.task || !callback) return Awaiter{};
        auto owner = Object::steal(PyObject_GetAttr(callback, (*api)->self_attr));
        auto cancels = owner ? cancel_count(owner.get()) : std::nullopt;
        PyErr_Clear();
        if (!cancels) return Awaiter{};
        found = {std::move(owner), *cancels};
    }
    return found;
}

// The task that will take the result of `fut`: the one its callbacks name, else, only where they cannot be read
// at all, `caller`, the task that made the call (lock held).
Awaiter awaiter_of(PyObject* fut, PyObject* own, PyObject* caller) {
    if (auto found = awaiter_among_callbacks(fut, own)) return std::move(*found);
    if (!caller) return {};
    if (auto cancels = cancel_count(caller)) return {Object::borrow(caller), *cancels};
    return {};
}

// Whether `task`, whose count of cancellations was `cancels` when the future was completed, has a cancellation
// pending: its next step then throws CancelledError into the code awaiting the result instead of handing the
// result over. asyncio's tasks say so exactly in the private `_must_cancel`; only where that cannot be read does
// a count that grew stand in, for it misses a cancel whose request was withdrawn (Task.uncancel) and yet pends,
// as 3.12's uncancel leaves it (lock held).
bool cancel_pending(PyObject* task, long long cancels) {
    auto api = async_api();
    if (!api) return false;
    auto flag = Object::steal(PyObject_GetAttr(task, (*api)->must_cancel_attr));
    int truth = flag ? PyObject_IsTrue(flag.get()) : -1;
    if (truth >= 0) return truth == 1;
    PyErr_Clear();
    auto now = cancel_count(task);
    return now && *now > cancels;
}

// The done-callback of every call's future. It matters only when the future is done by someone else than
// the bridge (cancelled): the bridge takes it off the futures it completes itself.
PyObject* call_done(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return entry([&]() -> Result<Object> {
        if (nargs != 1) return type_error("expected (future,)");
        auto api = async_api();
        if (!api) return fail(std::move(api.error()));
        auto loop = async_detail::call_method(args[0], (*api)->get_loop, {});
        if (!loop) return loop;
        async_detail::LoopQueue* queue = async_detail::LoopQueue::find(loop->get());
        if (!queue) return none();  // the loop is gone: nothing tracked is left
        auto tracked = queue->untrack(args[0]);
        if (!tracked) return none();
        if (tracked->delivering) {
            // The bridge completed the future with an item. This callback runs before the wake-up of the task
            // awaiting the future (it was added first); a cancellation of that task requested meanwhile throws
            // into it instead of handing it the result, and the item then goes back to its queue.
            if (!cancel_pending(tracked->awaiting.get(), tracked->cancels)) tracked->delivering->deliver();
            return none();
        }
        auto cancelled = async_detail::predicate(args[0], (*api)->cancelled);
        if (!cancelled) return fail(std::move(cancelled.error()));
        if (!*cancelled) return none();
        // Given up already by the future's own cancel(), unless asyncio's was called on it directly.
        if (tracked->caller) tracked->caller->give_up();
        tracked->task.abort();
        return none();
    });
}

PyMethodDef call_done_def = {"_velotra_call_done", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&call_done)),
                             METH_FASTCALL, nullptr};

Result<PyObject*> done_callback() noexcept {  // lock held; made once, never freed
    static PyObject* fn = nullptr;
    if (!fn) {
        fn = PyCFunction_New(&call_done_def, nullptr);
        if (!fn) return fetch_error();
    }
    return fn;
}

}  // namespace

Result<LoopContext> LoopContext::capture() {
    auto api = async_api();
    if (!api) return fail(std::move(api.error()));
    auto loop = async_detail::vcall((*api)->get_running_loop, {});  // RuntimeError "no running event loop"
    if (!loop) return fail(std::move(loop.error()));
    auto queue = async_detail::LoopQueue::of(loop->get());
    if (!queue) return fail(std::move(queue.error()));
    auto context = async_detail::vcall((*api)->copy_context, {});
    if (!context) return fail(std::move(context.error()));
    return LoopContext(std::move(*loop), std::move(*context), (*queue)->shared_from_this());
}

std::optional<Result<Object>> LoopContext::call_unless(const GivenUp& given_up, PyObject* callable,
                                                       std::initializer_list<PyObject*> args, PyObject* kwargs) const {
    auto api = async_api();
    if (!api) return fail(std::move(api.error()));
    auto copy = async_detail::call_method(context_.get(), (*api)->copy, {});
    if (!copy) return copy;
    // From here to the call only C code of the interpreter's own types runs (Context.run enters the copy and calls
    // through vectorcall): whatever lets the lock go comes before the look at the caller, or inside the callable.
    auto gone = [&given_up] { return given_up && given_up(); };
    if (!kwargs) {
        // Context.run(callable, *args) through vectorcall: no tuple, no bound method.
        PyObject* stack[6];
        if (args.size() + 2 > std::size(stack)) return type_error("too many arguments");
        std::size_t n = 0;
        stack[n++] = copy->get();
        stack[n++] = callable;
        for (PyObject* a : args) stack[n++] = a;
        if (gone()) return std::nullopt;
        PyObject* r = PyObject_VectorcallMethod((*api)->run, stack, n, nullptr);
        if (!r) return fetch_error();
        return Object::steal(r);
    }
    auto run = Object::steal(PyObject_GetAttr(copy->get(), (*api)->run));
    if (!run) return fetch_error();
    auto tuple = Object::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size() + 1)));
    if (!tuple) return fetch_error();
    Py_ssize_t i = 0;
    Py_INCREF(callable);
    PyTuple_SetItem(tuple.get(), i++, callable);
    for (PyObject* a : args) {
        Py_INCREF(a);
        PyTuple_SetItem(tuple.get(), i++, a);
    }
    if (gone()) return std::nullopt;
    PyObject* r = PyObject_Call(run.get(), tuple.get(), kwargs);
    if (!r) return fetch_error();
    return Object::steal(r);
}

namespace async_detail {

Result<Object> running_loop() {
    auto api = async_api();
    if (!api) return fail(std::move(api.error()));
    return vcall((*api)->get_running_loop, {});  // RuntimeError "no running event loop"
}

Result<Object> new_future(PyObject* loop) {
    auto queue = LoopQueue::of(loop);
    if (!queue) return fail(std::move(queue.error()));
    return (*queue)->create_future(loop);
}

Status complete_now(PyObject* future, Result<Object> result) { return settle(future, std::move(result)); }

Result<Begun> begin_call(bool watches_caller) {
    if (auto cb = done_callback(); !cb) return fail(std::move(cb.error()));
    auto cx = LoopContext::capture();
    if (!cx) return fail(std::move(cx.error()));
    auto future = watches_caller ? new_call_future() : cx->queue()->create_future(cx->loop());
    if (!future) return fail(std::move(future.error()));
    return Begun{std::move(*cx), std::move(*future)};
}

namespace {

// The call being started on this thread by launch(), and the call once its task has ended there.
struct StartingHere {
    AsyncCall* call;
    std::unique_ptr<AsyncCall> ended;
    StartingHere* outer;
};
thread_local StartingHere* starting_here = nullptr;

}  // namespace

Result<Object> launch(AsyncCall& call, rt::Task<void> task, Start start) {
    // Read before the task owns the call; the loop thread (this one) cannot complete it before we return.
    Object future = Object::borrow(call.future());
    Object context = Object::borrow(call.context().context());
    std::shared_ptr<LoopQueue> queue = call.queue().shared_from_this();
    rt::TaskHandle handle;
    call.note_caller();
    StartingHere starting{&call, nullptr, starting_here};
    starting_here = &starting;
    try {
        // Started here, the task runs until its first wait; most calls end without one.
        handle = start == Start::Here ? rt::spawn_here(std::move(task)) : rt::spawn(std::move(task));
    } catch (...) {
        starting_here = starting.outer;
        pass_thread_exit();
        return fail(async_fault(std::current_exception()));
    }
    starting_here = starting.outer;
    if (starting.ended) {
        // Nobody can have cancelled a future that was never returned: its result reaches the caller.
        auto completed = starting.ended->complete_here();
        if (!completed) return fail(std::move(completed.error()));
        return future;
    }
    // One callback shared by every future; it finds the task through the queue's table. Handing it the
    // captured context spares the future a copy of the current one.
    auto api = async_api();
    Result<Object> added =
        call_method(future.get(), (*api)->add_done_callback, {*done_callback(), context.get()}, (*api)->kw_context);
    if (added) {
        try {
            queue->track(future.get(), handle, call.caller());
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            added = fetch_error();
        }
    }
    if (!added) {
        // Nobody will be able to cancel the task: stop it now, and keep its completion off the future.
        handle.abort();
        (void)call_method(future.get(), (*api)->cancel, {});
        return fail(std::move(added.error()));
    }
    return future;
}

AsyncCall::~AsyncCall() = default;

void AsyncCall::finish(std::unique_ptr<AsyncCall> call) {
    if (starting_here && starting_here->call == call.get()) {
        starting_here->ended = std::move(call);  // launch() completes it
        return;
    }
    std::shared_ptr<LoopQueue> queue = call->cx_.queue();
    LoopQueue::push(std::move(queue), std::move(call));
}

void AsyncCall::run(std::unique_ptr<LoopJob>& self) {
    auto api = async_api();
    if (!api) return print_dropped(std::move(api.error()));
    PyObject* fut = future_.get();
    auto done = predicate(fut, (*api)->done);
    if (!done) return print_dropped(std::move(done.error()));
    if (*done) return;  // cancelled: the outcome is dropped with this call, unbuilt (an item goes back)
    Awaiter awaiting;
    if (takes_item()) {
        awaiting = awaiter_of(fut, *done_callback(), making_task_.get());  // while the callbacks are still there
    } else {
        // Completed here, the future has nothing left to cancel: its done-callback comes off rather than be
        // scheduled for nothing.
        if (!call_method(fut, (*api)->remove_done_callback, {*done_callback()})) PyErr_Clear();
        (void)queue().untrack(fut);
    }
    auto settled = settle(fut, built());
    if (!settled) return print_dropped(std::move(settled.error()));
    if (!takes_item()) return;
    if (!awaiting.task) return deliver();  // no one task that can be watched takes it: the future keeps the item
    // The item stays with this call until the done-callback has seen whether the task takes it.
    std::unique_ptr<AsyncCall> me(static_cast<AsyncCall*>(self.release()));
    if (auto back = queue().hold(fut, std::move(me), std::move(awaiting.task), awaiting.cancels)) {
        back->deliver();
        self = std::move(back);
    }
}

void AsyncCall::note_caller() {
    if (!takes_item()) return;
    auto api = async_api();
    if (!api) return;
    auto task = vcall((*api)->current_task, {});
    if (task && task->get() != Py_None) making_task_ = Ref(std::move(*task));
}

Status AsyncCall::complete_here() {
    Result<Object> outcome = built();
    auto settled = settle(future_.get(), std::move(outcome));
    if (!settled) return settled;
    deliver();
    return {};
}

Result<Object> AsyncCall::built() {
    try {
        if (fault_) return fail(async_fault(fault_));
        return build();
    } catch (...) {
        pass_thread_exit();
        return fail(async_fault(std::current_exception()));
    }
}

void AsyncCall::refused(Error why) {
    (void)queue().untrack(future_.get());
    print_refusal(future_.get(), std::move(why));
}

void print_refusal(PyObject* future, Error why) {
    auto api = async_api();
    if (!api) return print_dropped(std::move(api.error()));
    auto cancelled = predicate(future, (*api)->cancelled);
    if (!cancelled) return print_dropped(std::move(cancelled.error()));
    if (!*cancelled) print_dropped(std::move(why));
}

}  // namespace async_detail
}  // namespace py
