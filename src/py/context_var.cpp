/*
 * Creates, on first use, one contextvars.ContextVar named after name_ and forwards get, set and
 * reset to its Python methods. set_in runs the variable's bound set inside another Context through
 * Context.run, so the change lands there and not in the caller's context.
 */
#include "py/context_var.hpp"

#include "py/call.hpp"
#include "py/convert.hpp"

namespace py {

Result<PyObject*> ContextVar::var() {
    if (var_) return var_;
    auto contextvars = import("contextvars");
    if (!contextvars) return fail(std::move(contextvars.error()));
    auto name = str(name_);
    if (!name) return fail(std::move(name.error()));
    auto made = call_method(contextvars->get(), "ContextVar", {name->get()});
    if (!made) return fail(std::move(made.error()));
    // If another thread stored first, made keeps its own ContextVar and drops it on return, so
    // every caller ends up with the single stored variable.
    if (!var_) var_ = made->release();  // the import may have let another thread get here first
    return var_;
}

Result<Object> ContextVar::get(PyObject* fallback) {
    auto v = var();
    if (!v) return fail(std::move(v.error()));
    return call_method(*v, "get", {fallback});
}

Result<Object> ContextVar::set(PyObject* value) {
    auto v = var();
    if (!v) return fail(std::move(v.error()));
    return call_method(*v, "set", {value});
}

Result<void> ContextVar::reset(PyObject* token) {
    auto v = var();
    if (!v) return fail(std::move(v.error()));
    auto reset = call_method(*v, "reset", {token});
    if (!reset) return fail(std::move(reset.error()));
    return {};
}

Result<void> ContextVar::set_in(PyObject* context, PyObject* value) {
    auto v = var();
    if (!v) return fail(std::move(v.error()));
    auto setter = getattr(*v, "set");
    if (!setter) return fail(std::move(setter.error()));
    // Context.run returns set's token; it is dropped, since nothing here undoes this change.
    auto token = call_method(context, "run", {setter->get(), value});
    if (!token) return fail(std::move(token.error()));
    return {};
}

}  // namespace py
