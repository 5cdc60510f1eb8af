#pragma once
// The asyncio and contextvars entry points that the bridge uses on every awaitable call, looked up once
// per process so that the hot path does no imports and no attribute lookups by C string.
// Internal to the bridge's .cpp files (it exposes Python.h types).
#include <cstddef>
#include <initializer_list>

#include "py/error.hpp"
#include "py/object.hpp"
#include "py/python.hpp"

namespace py::async_detail {

struct AsyncApi {
    // Functions and classes.
    PyObject* get_running_loop;    // asyncio.get_running_loop
    PyObject* current_task;        // asyncio.current_task
    PyObject* ensure_future;       // asyncio.ensure_future
    PyObject* cancelled_error;     // asyncio.CancelledError
    PyObject* copy_context;        // contextvars.copy_context
    PyObject* context_class;       // contextvars.Context
    PyObject* future_class;        // asyncio.Future
    PyObject* task_class;          // asyncio.Task
    PyObject* coroutine_type;      // types.CoroutineType
    PyObject* base_create_future;  // asyncio.BaseEventLoop.create_future
    PyObject* future_set_result;   // asyncio.Future.set_result, unbound
    // Interned method names.
    PyObject* add_done_callback;
    PyObject* add_reader;
    PyObject* call_exception_handler;
    PyObject* call_soon_threadsafe;
    PyObject* cancel;
    PyObject* cancelled;
    PyObject* cancelling;
    PyObject* copy;
    PyObject* create_future;
    PyObject* done;
    PyObject* exception;
    PyObject* get_loop;
    PyObject* get_task_factory;
    PyObject* remove_done_callback;
    PyObject* result;
    PyObject* run;
    PyObject* set_exception;
    PyObject* set_result;
    // Interned attribute names: asyncio's private ones are read only where present (async_call.cpp).
    PyObject* callbacks_attr;    // "_callbacks" of a future
    PyObject* must_cancel_attr;  // "_must_cancel" of a task
    PyObject* self_attr;         // "__self__" of a bound method
    // Keyword-name tuples for vectorcalls.
    PyObject* kw_context;     // ("context",)
    PyObject* kw_loop;        // ("loop",)
    PyObject* kw_eager_task;  // ("loop", "context", "eager_start")
};

// The table, built on first use (lock held). Never freed.
Result<const AsyncApi*> async_api();

// obj.<name>(*args, **{kwnames[i]: trailing args}) through the vectorcall protocol; `name` interned.
// `args` excludes `obj`; the last len(kwnames) entries are keyword values.
Result<Object> call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args,
                           PyObject* kwnames = nullptr);
// callable(*args, **kw) in the same form.
Result<Object> vcall(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwnames = nullptr);

// The truth of obj.<name>() for the no-argument predicates (done, cancelled).
Result<bool> predicate(PyObject* obj, PyObject* name);

}  // namespace py::async_detail
