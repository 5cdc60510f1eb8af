#include "py/async_call.hpp"

#include "py/async_api.hpp"
#include "py/async_callable.hpp"
#include "py/async_fault.hpp"
#include "py/call.hpp"
#include "py/entry.hpp"
#include "py/gil.hpp"
#include "py/python.hpp"
#include "py/unwind.hpp"
#include "rt/runtime.hpp"

namespace py {

using async_detail::async_api;

namespace {

// The loop-thread end of a completion: fut.set_result(value) / fut.set_exception(exc), unless the future
// was cancelled after the worker looked. asyncio refuses a CancelledError as a future's exception, so an
// operation that ended with one cancels the future instead.
Result<Object> settle(PyObject* const* args, Py_ssize_t nargs, bool ok) {
    if (nargs != 2) return type_error("expected (future, outcome)");
    auto api = async_api();
    if (!api) return fail(std::move(api.error()));
    PyObject* fut = args[0];
    PyObject* outcome = args[1];
    auto cancelled = async_detail::predicate(fut, (*api)->cancelled);
    if (!cancelled) return fail(std::move(cancelled.error()));
    if (*cancelled) return none();
    if (ok) return async_detail::call_method(fut, (*api)->set_result, {outcome});
    int is_cancel = PyObject_IsInstance(outcome, (*api)->cancelled_error);
    if (is_cancel < 0) return fetch_error();
    if (is_cancel) return async_detail::call_method(fut, (*api)->cancel, {});
    auto set = async_detail::call_method(fut, (*api)->set_exception, {outcome});
    if (set) return set;
    // A future refuses some exceptions (StopIteration): complete it with the refusal rather than leave
    // the awaiting code waiting forever.
    Object refusal = set.error().object();
    set = async_detail::call_method(fut, (*api)->set_exception, {refusal.get()});
    if (set) return set;
    return async_detail::call_method(fut, (*api)->cancel, {});
}

PyObject* resolve(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return entry([&] { return settle(args, nargs, true); });
}
PyObject* reject(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return entry([&] { return settle(args, nargs, false); });
}

PyMethodDef resolve_def = {"_velotra_resolve", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&resolve)),
                           METH_FASTCALL, nullptr};
PyMethodDef reject_def = {"_velotra_reject", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&reject)),
                          METH_FASTCALL, nullptr};

struct Settlers {
    PyObject* resolve;
    PyObject* reject;
};

Result<Settlers> settlers() noexcept {  // lock held; made once, never freed
    static Settlers s{};
    if (!s.resolve) {
        PyObject* r = PyCFunction_New(&resolve_def, nullptr);
        if (!r) return fetch_error();
        PyObject* j = PyCFunction_New(&reject_def, nullptr);
        if (!j) {
            Py_DECREF(r);
            return fetch_error();
        }
        s = {r, j};
    }
    return s;
}

// Prints a scheduling failure with its traceback (lock held). The error has nowhere else to go: the
// future's loop is gone.
void print_dropped(Error e) {
    bool exits = e.is_instance(PyExc_SystemExit);
    std::move(e).restore();
    if (exits)
        PyErr_WriteUnraisable(nullptr);  // PyErr_Print would end the process on SystemExit
    else
        PyErr_PrintEx(0);
}

}  // namespace

Result<LoopContext> LoopContext::capture() {
    auto api = async_api();
    if (!api) return fail(std::move(api.error()));
    auto loop = async_detail::vcall((*api)->get_running_loop, {});  // RuntimeError "no running event loop"
    if (!loop) return fail(std::move(loop.error()));
    auto context = async_detail::vcall((*api)->copy_context, {});
    if (!context) return fail(std::move(context.error()));
    return LoopContext(std::move(*loop), std::move(*context));
}

Result<Object> LoopContext::call(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwargs) const {
    auto api = async_api();
    if (!api) return fail(std::move(api.error()));
    auto copy = async_detail::call_method(context_.get(), (*api)->copy, {});
    if (!copy) return copy;
    if (!kwargs) {
        // Context.run(callable, *args) through vectorcall: no tuple, no bound method.
        PyObject* stack[6];
        if (args.size() + 2 > std::size(stack)) return type_error("too many arguments");
        std::size_t n = 0;
        stack[n++] = copy->get();
        stack[n++] = callable;
        for (PyObject* a : args) stack[n++] = a;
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
    PyObject* r = PyObject_Call(run.get(), tuple.get(), kwargs);
    if (!r) return fetch_error();
    return Object::steal(r);
}

namespace async_detail {

Result<std::shared_ptr<AsyncCall>> begin_call() {
    auto api = async_api();
    if (!api) return fail(std::move(api.error()));
    if (auto s = settlers(); !s) return fail(std::move(s.error()));
    auto cx = LoopContext::capture();
    if (!cx) return fail(std::move(cx.error()));
    auto future = call_method(cx->loop(), (*api)->create_future, {});
    if (!future) return fail(std::move(future.error()));
    try {
        return std::make_shared<AsyncCall>(std::move(*cx), std::move(*future));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return fetch_error();
    }
}

Result<Object> launch(std::shared_ptr<AsyncCall> call, rt::Task<void> task) {
    Object future = call->future_.object();
    call.reset();  // the task holds the call from here on
    rt::TaskHandle handle;
    try {
        handle = rt::spawn(std::move(task));
    } catch (...) {
        pass_thread_exit();
        return fail(async_fault(std::current_exception()));
    }
    // The done-callback runs on the loop thread once the future is done; it holds only the task handle,
    // so the future and the call do not keep each other alive.
    auto on_done = native_callable([handle](std::span<PyObject* const> args) -> Result<Object> {
        if (args.size() != 1) return type_error("expected (future,)");
        auto api = async_api();
        if (!api) return fail(std::move(api.error()));
        auto cancelled = predicate(args[0], (*api)->cancelled);
        if (!cancelled) return fail(std::move(cancelled.error()));
        if (*cancelled) handle.abort();
        return none();
    });
    Result<Object> added = on_done ? call_method(future.get(), (*async_api())->add_done_callback, {on_done->get()})
                                   : Result<Object>(fail(std::move(on_done.error())));
    if (!added) {
        // Nobody will be able to cancel the task: stop it now, and keep its completion off the future.
        handle.abort();
        (void)call_method(future.get(), (*async_api())->cancel, {});
        return fail(std::move(added.error()));
    }
    return future;
}

void AsyncCall::complete_fault(std::exception_ptr fault) {
    auto build = [&]() -> Result<Object> { return fail(async_fault(fault)); };
    complete(build);
}

void AsyncCall::complete_with(Result<Object> (*build)(void*), void* f) {
    auto gil = Gil::acquire();
    if (!gil) return;  // the interpreter is finalising: the references are leaked by their Refs
    auto api = async_api();
    if (!api) {
        print_dropped(std::move(api.error()));
    } else if (auto cancelled = predicate(future_.get(), (*api)->cancelled); !cancelled) {
        print_dropped(std::move(cancelled.error()));
    } else if (!*cancelled) {
        Result<Object> outcome = [&]() -> Result<Object> {
            try {
                return build(f);
            } catch (...) {
                pass_thread_exit();
                return fail(async_fault(std::current_exception()));
            }
        }();
        auto s = settlers();
        if (!s) {
            print_dropped(std::move(s.error()));
        } else {
            Object value = outcome ? std::move(*outcome) : outcome.error().object();
            PyObject* settle_fn = outcome ? s->resolve : s->reject;
            auto scheduled = call_method(cx_.loop(), (*api)->call_soon_threadsafe,
                                         {settle_fn, future_.get(), value.get(), cx_.context()}, (*api)->kw_context);
            if (!scheduled) print_dropped(std::move(scheduled.error()));
        }
    }
    // Drop the Python references now, while the lock is held.
    future_.reset();
    cx_.reset();
}

}  // namespace async_detail
}  // namespace py
