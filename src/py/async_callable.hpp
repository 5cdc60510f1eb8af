#pragma once
// Python callables backed by native functions: the bridge hands them to an event loop (done-callbacks,
// completions, the start of a Python awaitable). Each instance owns its function, which is destroyed with
// the interpreter lock held when Python drops the callable.
#include <functional>
#include <span>

#include "py/error.hpp"
#include "py/object.hpp"

namespace py {

// Called with the positional arguments (borrowed) on the thread that calls the object, lock held;
// keyword arguments are refused. Runs inside the fault wrapping of entry points.
using NativeFn = std::move_only_function<Result<Object>(std::span<PyObject* const> args)>;

// A new callable object running `fn` (lock held).
Result<Object> native_callable(NativeFn fn) noexcept;

}  // namespace py
