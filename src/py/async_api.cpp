/*
 * Builds, once per process, a table of asyncio, contextvars and types objects and interned method
 * names, plus vectorcall helpers that use them. build imports the three modules and fills each
 * table slot from a list. Each entry pairs a field with a module attribute or an interned string.
 * It then adds the objects and keyword tuples that need more than one lookup. async_api caches the
 * first complete table in a static. call_method, vcall and predicate turn a NULL return into the
 * pending Python error.
 */
#include "py/async_api.hpp"

#include <array>
#include <iterator>

#include "py/call.hpp"

namespace py::async_detail {
namespace {

// getattr's owned reference is released, so the table holds it and nothing decrements it.
Result<PyObject*> attribute(PyObject* module, const char* name) {
    auto a = getattr(module, name);
    if (!a) return fail(std::move(a.error()));
    return a->release();  // kept for the life of the process
}

Result<PyObject*> interned(const char* name) noexcept {
    PyObject* s = PyUnicode_InternFromString(name);
    if (!s) return fetch_error();
    return s;
}

Result<PyObject*> names_tuple(std::initializer_list<const char*> names) noexcept {
    // For {"loop", "context", "eager_start"} this yields a 3-tuple of interned strings, the
    // kwnames form vectorcall expects.
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (!t) return fetch_error();
    Py_ssize_t i = 0;
    for (const char* name : names) {
        auto s = interned(name);
        if (!s) return s;  // the tuple leaks, as a partly built table does
        // PyTuple_SetItem takes over one reference, so the increment keeps one held beyond the
        // tuple's.
        Py_INCREF(*s);
        PyTuple_SetItem(t, i++, *s);  // steals
    }
    return t;
}

Result<AsyncApi*> build() {
    auto asyncio = import("asyncio");
    if (!asyncio) return fail(std::move(asyncio.error()));
    auto contextvars = import("contextvars");
    if (!contextvars) return fail(std::move(contextvars.error()));
    auto types = import("types");
    if (!types) return fail(std::move(types.error()));

    auto* api = new AsyncApi{};
    struct Slot {
        PyObject** out;
        PyObject* module;  // nullptr: an interned name
        const char* name;
    };
    // A null module marks a name to intern rather than an attribute to look up; slot order only
    // sets the lookup order and which failure is returned first.
    const std::array slots{
        Slot{&api->get_running_loop, asyncio->get(), "get_running_loop"},
        Slot{&api->current_task, asyncio->get(), "current_task"},
        Slot{&api->ensure_future, asyncio->get(), "ensure_future"},
        Slot{&api->cancelled_error, asyncio->get(), "CancelledError"},
        Slot{&api->copy_context, contextvars->get(), "copy_context"},
        Slot{&api->context_class, contextvars->get(), "Context"},
        Slot{&api->future_class, asyncio->get(), "Future"},
        Slot{&api->task_class, asyncio->get(), "Task"},
        Slot{&api->coroutine_type, types->get(), "CoroutineType"},
        Slot{&api->add_done_callback, nullptr, "add_done_callback"},
        Slot{&api->add_reader, nullptr, "add_reader"},
        Slot{&api->call_exception_handler, nullptr, "call_exception_handler"},
        Slot{&api->call_soon_threadsafe, nullptr, "call_soon_threadsafe"},
        Slot{&api->cancel, nullptr, "cancel"},
        Slot{&api->cancelled, nullptr, "cancelled"},
        Slot{&api->cancelling, nullptr, "cancelling"},
        Slot{&api->copy, nullptr, "copy"},
        Slot{&api->create_future, nullptr, "create_future"},
        Slot{&api->done, nullptr, "done"},
        Slot{&api->exception, nullptr, "exception"},
        Slot{&api->get_loop, nullptr, "get_loop"},
        Slot{&api->get_task_factory, nullptr, "get_task_factory"},
        Slot{&api->remove_done_callback, nullptr, "remove_done_callback"},
        Slot{&api->result, nullptr, "result"},
        Slot{&api->run, nullptr, "run"},
        Slot{&api->set_exception, nullptr, "set_exception"},
        Slot{&api->set_result, nullptr, "set_result"},
        Slot{&api->callbacks_attr, nullptr, "_callbacks"},
        Slot{&api->must_cancel_attr, nullptr, "_must_cancel"},
        Slot{&api->self_attr, nullptr, "__self__"},
    };
    for (const Slot& s : slots) {
        // Either way the table ends up owning one reference per slot.
        auto v = s.module ? attribute(s.module, s.name) : interned(s.name);
        if (!v) return fail(std::move(v.error()));  // a partly built table leaks; the next call retries
        *s.out = *v;
    }
    auto base_loop = getattr(asyncio->get(), "BaseEventLoop");
    if (!base_loop) return fail(std::move(base_loop.error()));
    auto base_create_future = attribute(base_loop->get(), "create_future");
    if (!base_create_future) return fail(std::move(base_create_future.error()));
    api->base_create_future = *base_create_future;
    // Needs future_class, which the slot loop has already filled.
    auto future_set_result = attribute(api->future_class, "set_result");
    if (!future_set_result) return fail(std::move(future_set_result.error()));
    api->future_set_result = *future_set_result;
    auto kw_context = names_tuple({"context"});
    if (!kw_context) return fail(std::move(kw_context.error()));
    api->kw_context = *kw_context;
    auto kw_loop = names_tuple({"loop"});
    if (!kw_loop) return fail(std::move(kw_loop.error()));
    api->kw_loop = *kw_loop;
    auto kw_eager_task = names_tuple({"loop", "context", "eager_start"});
    if (!kw_eager_task) return fail(std::move(kw_eager_task.error()));
    api->kw_eager_task = *kw_eager_task;
    return api;
}

}  // namespace

Result<const AsyncApi*> async_api() {
    // Written with the lock held; an import above may let another thread build its own table first,
    // in which case this one is dropped on the floor (a few references, once).
    static const AsyncApi* table = nullptr;
    // Once a table is stored, every later call returns that same pointer.
    if (table) return table;
    auto built = build();
    if (!built) return fail(std::move(built.error()));
    // Only the first stored table is kept, so all callers share one pointer.
    if (!table) table = *built;
    return table;
}

Result<Object> call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args, PyObject* kwnames) {
    // Vectorcall wants the receiver in slot 0; at most a handful of arguments pass through here.
    PyObject* stack[8];
    // Slot 0 holds obj, so at most 7 arguments fit.
    if (args.size() >= std::size(stack)) return fail(Error::make(ErrorType::SystemError, "too many arguments"));
    std::size_t n = 0;
    stack[n++] = obj;
    for (PyObject* a : args) stack[n++] = a;
    // Keyword values are the last entries of args; n - nkw counts obj with the positionals, as
    // PyObject_VectorcallMethod expects.
    std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_Size(kwnames)) : 0;
    PyObject* r = PyObject_VectorcallMethod(name, stack, n - nkw, kwnames);
    if (!r) return fetch_error();
    return Object::steal(r);
}

Result<Object> vcall(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwnames) {
    std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_Size(kwnames)) : 0;
    // The initializer_list's backing array is contiguous, so it serves directly as the argument
    // vector.
    PyObject* r = PyObject_Vectorcall(callable, const_cast<PyObject* const*>(args.begin()), args.size() - nkw, kwnames);
    if (!r) return fetch_error();
    return Object::steal(r);
}

Result<bool> predicate(PyObject* obj, PyObject* name) {
    auto r = call_method(obj, name, {});
    if (!r) return fail(std::move(r.error()));
    // PyObject_IsTrue gives -1 with an exception set, else 0 or 1.
    int truth = PyObject_IsTrue(r->get());
    if (truth < 0) return fetch_error();
    return truth == 1;
}

}  // namespace py::async_detail
