#include "py/async_fault.hpp"

#include <string>

#include "py/call.hpp"
#include "py/convert.hpp"
#include "py/entry.hpp"
#include "py/python.hpp"

namespace py {

Result<Object> async_fault_class() noexcept {
    static PyObject* cls = nullptr;  // process-wide, made once with the lock held, never freed
    if (!cls) {
        cls =
            PyErr_NewExceptionWithDoc("velotra_sdk.NativeTaskFault",
                                      "A fault inside the native work of an awaitable call.", PyExc_Exception, nullptr);
        if (!cls) return fetch_error();
    }
    return Object::borrow(cls);
}

Error async_fault(std::exception_ptr fault) {
    std::string text;
    try {
        text = fault_text(fault);
        report_fault(text);
        text.insert(0, kAsyncFaultPrefix);
    } catch (...) {
        // Out of memory while formatting: the prefix alone still names the failure.
        text.clear();
    }
    auto cls = async_fault_class();
    if (!cls) return std::move(cls.error());
    auto message = str(text.empty() ? kAsyncFaultPrefix : std::string_view(text));
    if (!message) return std::move(message.error());
    auto exc = call(cls->get(), {message->get()});
    if (!exc) return std::move(exc.error());
    return Error::from_instance(std::move(*exc));
}

}  // namespace py
