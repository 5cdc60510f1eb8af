#pragma once
// A context variable of the module's own (contextvars.ContextVar), for marks that must follow Python code into
// the tasks it starts: a hook's dispatch, a permission callback's decision. Made on first use, never freed.
// Every member is called with the interpreter lock held.
#include "py/error.hpp"
#include "py/object.hpp"
#include "py/python.hpp"

namespace py {

class ContextVar {
public:
    explicit constexpr ContextVar(const char* name) noexcept : name_(name) {}
    ContextVar(const ContextVar&) = delete;
    ContextVar& operator=(const ContextVar&) = delete;

    // Its value in the calling context, or `fallback` where it has none.
    Result<Object> get(PyObject* fallback);
    // Sets it in the calling context; the token undoes that (`reset`).
    Result<Object> set(PyObject* value);
    Result<void> reset(PyObject* token);
    // Sets it inside `context` (a contextvars.Context), not in the calling one.
    Result<void> set_in(PyObject* context, PyObject* value);

private:
    Result<PyObject*> var();

    const char* name_;
    PyObject* var_ = nullptr;
};

}  // namespace py
