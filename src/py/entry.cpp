/*
 * Turns a caught C++ exception into a reported NativeFault. fault_text names the exception and
 * report_fault writes that name to standard error. raise_fault then raises it through fault_class
 * and fault_error, with the lock held.
 */
#include "py/entry.hpp"

#include <cstdio>
#include <new>
#include <stdexcept>

#include "py/call.hpp"
#include "py/convert.hpp"
#include "py/python.hpp"

namespace py {

std::string fault_text(std::exception_ptr e) noexcept {
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        return "std::bad_alloc";
    } catch (const std::exception& x) {
        try {
            return x.what();
        } catch (...) {}
    } catch (...) {}
    return "unknown fault";
}

void report_fault(const std::string& text) noexcept {
    std::fprintf(stderr, "velotra-sdk: native fault: %s\n", text.c_str());
    std::fflush(stderr);
}

Result<Object> fault_class() noexcept {
    static PyObject* cls = nullptr;  // process-wide, made once with the lock held, never freed
    // If creating the class fails, cls stays null, so the next call tries again.
    if (!cls) {
        cls = PyErr_NewExceptionWithDoc("velotra_sdk.NativeFault",
                                        "A fault inside the native extension (a state that should not occur).",
                                        PyExc_BaseException, nullptr);
        if (!cls) return fetch_error();
    }
    return Object::borrow(cls);
}

Error fault_error(std::string_view text) {
    auto cls = fault_class();
    if (!cls) return std::move(cls.error());
    auto message = str(text);
    if (!message) return std::move(message.error());
    // Calling the class with the message builds the instance. Each step that fails returns its own
    // error instead of the NativeFault.
    auto exc = call(cls->get(), {message->get()});
    if (!exc) return std::move(exc.error());
    return Error::from_instance(std::move(*exc));
}

void raise_fault(std::exception_ptr e) {
    std::string text = fault_text(e);
    report_fault(text);
    try {
        fault_error(text).restore();
    } catch (...) {
        pass_thread_exit();
        PyErr_SetString(PyExc_SystemError, "native fault");
    }
}

}  // namespace py
