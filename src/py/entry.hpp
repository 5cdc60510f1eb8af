#pragma once
// Fault wrapping of entry points: every function that Python calls runs through one of these, so no
// C++ exception reaches the interpreter. A py::Error is raised as it is; a C++ exception (a fault:
// a state that should not occur, or memory exhaustion) is reported on standard error and raised as
// NativeFault, a BaseException subclass, so ordinary `except Exception` does not swallow it.
//
// Thread exits pass through the whole binding layer. An entry point is any function that Python calls:
// a method, a constructor, a slot, a getter or setter, a done-callback, the module's init. Inside one,
// any call into Python (a call, an attribute lookup, an import, a conversion hook such as __index__ or
// __len__, an explicit release that may run a finaliser) may wait for the interpreter lock, and during
// finalisation the interpreter ends a daemon thread right there by unwinding its stack (unwind.hpp).
// So every frame that can lie between an entry point and such a call, lambdas and helpers included:
//   - is not noexcept: a function that may call into Python, itself or through what it calls, never is;
//   - calls pass_thread_exit() first in every catch (...), which rethrows that unwinding;
//   - holds what it must give back in RAII objects, which give it back as the frame unwinds (Python
//     references are leaked then, since the lock is gone: see may_release in gil.hpp).
// Functions that cannot run Python code (building a str, a type check, reading an error) stay noexcept.
// A release made by a destructor is out of reach (destructors are noexcept): a callable that may have a
// finaliser is dropped with an explicit reset(). The run time's native threads never meet this unwinding:
// the exit gate (gil.hpp) keeps them out of a finalising interpreter.
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "py/error.hpp"
#include "py/gil.hpp"
#include "py/object.hpp"
#include "py/unwind.hpp"

namespace py {

// The text of a caught fault ("std::bad_alloc", the what() of a std::exception, or "unknown fault").
std::string fault_text(std::exception_ptr e) noexcept;

// Writes the default fault report ("velotra-sdk: native fault: <text>") to standard error.
void report_fault(const std::string& text) noexcept;

// The class of synchronous faults: `velotra_sdk.NativeFault(BaseException)`, made once (lock held).
Result<Object> fault_class() noexcept;

// A NativeFault(text) as an error value, for faults found without a C++ exception (lock held).
Error fault_error(std::string_view text);

// Reports the fault and raises NativeFault(text) (lock held).
void raise_fault(std::exception_ptr e);

// Runs f (returning Result<Object>) and hands the result to the interpreter: a new reference, or
// nullptr with the exception set.
template <class F>
PyObject* entry(F&& f) {
    EnteredFromPython mark;
    try {
        Result<Object> r = std::forward<F>(f)();
        if (r) return r->release();
        std::move(r.error()).restore();
    } catch (...) {
        pass_thread_exit();
        raise_fault(std::current_exception());
    }
    return nullptr;
}

// The same for slots that report with an int: f returns Status; 0 on success, -1 with the exception set.
template <class F>
int entry_status(F&& f) {
    EnteredFromPython mark;
    try {
        Status r = std::forward<F>(f)();
        if (r) return 0;
        std::move(r.error()).restore();
    } catch (...) {
        pass_thread_exit();
        raise_fault(std::current_exception());
    }
    return -1;
}

}  // namespace py
