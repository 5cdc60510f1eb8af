#pragma once
// Fault wrapping of entry points: every function that Python calls runs through one of these, so no
// C++ exception reaches the interpreter. A py::Error is raised as it is; a C++ exception (a fault:
// a state that should not occur, or memory exhaustion) is reported on standard error and raised as
// NativeFault, a BaseException subclass, so ordinary `except Exception` does not swallow it.
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "py/error.hpp"
#include "py/gil.hpp"
#include "py/object.hpp"

namespace py {

// The text of a caught fault ("std::bad_alloc", the what() of a std::exception, or "unknown fault").
std::string fault_text(std::exception_ptr e) noexcept;

// Writes the default fault report ("velotra-sdk: native fault: <text>") to standard error.
void report_fault(const std::string& text) noexcept;

// The class of synchronous faults: `velotra_sdk.NativeFault(BaseException)`, made once (lock held).
Result<Object> fault_class() noexcept;

// A NativeFault(text) as an error value, for faults found without a C++ exception (lock held).
Error fault_error(std::string_view text) noexcept;

// Reports the fault and raises NativeFault(text) (lock held).
void raise_fault(std::exception_ptr e) noexcept;

// Runs f (returning Result<Object>) and hands the result to the interpreter: a new reference, or
// nullptr with the exception set.
template <class F>
PyObject* entry(F&& f) noexcept {
    EnteredFromPython mark;
    try {
        Result<Object> r = std::forward<F>(f)();
        if (r) return r->release();
        std::move(r.error()).restore();
    } catch (...) {
        raise_fault(std::current_exception());
    }
    return nullptr;
}

// The same for slots that report with an int: f returns Status; 0 on success, -1 with the exception set.
template <class F>
int entry_status(F&& f) noexcept {
    EnteredFromPython mark;
    try {
        Status r = std::forward<F>(f)();
        if (r) return 0;
        std::move(r.error()).restore();
    } catch (...) {
        raise_fault(std::current_exception());
    }
    return -1;
}

}  // namespace py
