#pragma once
// Faults in the native work of an awaitable method. Unlike the synchronous NativeFault (a
// BaseException), the awaiting code gets an ordinary Exception: the call failed, the process goes on.
// The class is not added to any module; Python code reaches it as type(exc) of a caught fault.
#include <exception>
#include <string_view>

#include "py/error.hpp"
#include "py/object.hpp"

namespace py {

inline constexpr std::string_view kAsyncFaultPrefix = "native task fault: ";

// `velotra_sdk.NativeTaskFault(Exception)`, made once (lock held).
Result<Object> async_fault_class() noexcept;

// Reports the fault on standard error and returns NativeTaskFault(kAsyncFaultPrefix + text) (lock held).
Error async_fault(std::exception_ptr fault);

}  // namespace py
