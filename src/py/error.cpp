/*
 * Implements Error over one owned exception reference. fetch takes the raised exception, make
 * builds one of a standard class, from_instance wraps one, and restore hands it back to the
 * interpreter. An empty reference is the lost state: is, is_instance and message answer false or
 * empty for it.
 */
#include "py/error.hpp"

#include "py/convert.hpp"
#include "py/python.hpp"

namespace py {
namespace {

// Maps each ErrorType to its built-in class; a value outside the enum falls through to
// SystemError.
PyObject* class_of(ErrorType t) noexcept {
    switch (t) {
    case ErrorType::TypeError:
        return PyExc_TypeError;
    case ErrorType::ValueError:
        return PyExc_ValueError;
    case ErrorType::RuntimeError:
        return PyExc_RuntimeError;
    case ErrorType::OverflowError:
        return PyExc_OverflowError;
    case ErrorType::AttributeError:
        return PyExc_AttributeError;
    case ErrorType::ImportError:
        return PyExc_ImportError;
    case ErrorType::SystemError:
        return PyExc_SystemError;
    }
    return PyExc_SystemError;
}

}  // namespace

Error Error::fetch() noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    // A failure return with nothing raised becomes this SystemError, so a fetched error is never
    // lost.
    if (!exc) return make(ErrorType::SystemError, "error return without exception set");
    return Error(Ref::steal(exc));
}

Error Error::make(ErrorType type, std::string_view message) noexcept {
    auto text = Object::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    // If building the text or the instance fails, the error from that failure is returned instead
    // of the requested one.
    if (!text) return fetch();
    PyObject* args[] = {text.get()};
    PyObject* exc = PyObject_Vectorcall(class_of(type), args, 1, nullptr);
    if (!exc) return fetch();
    return Error(Ref::steal(exc));
}

Error Error::from_instance(Object exception) noexcept {
    if (!exception || !PyExceptionInstance_Check(exception.get()))
        return type_error("exceptions must derive from BaseException");
    return Error(Ref(std::move(exception)));
}

void Error::restore() && noexcept {
    if (!exc_) {
        PyErr_SetString(PyExc_SystemError, "a lost error was raised");
        return;
    }
    // take() empties exc_, and the interpreter becomes the owner of the reference.
    PyErr_SetRaisedException(exc_.take().release());
}

bool Error::is(ErrorType type) const noexcept { return is_instance(class_of(type)); }

bool Error::is_instance(PyObject* cls) const noexcept { return exc_ && PyErr_GivenExceptionMatches(exc_.get(), cls); }

std::string Error::message() const {
    if (!exc_) return {};
    auto s = Object::steal(PyObject_Str(exc_.get()));
    if (!s) {
        PyErr_Clear();
        return "<unprintable exception>";
    }
    // A str whose UTF-8 text cannot be read also gives the placeholder.
    auto text = utf8(s.get());
    if (!text) return "<unprintable exception>";
    return std::string(*text);
}

// Example: prefix "argument 'x': " with message "expected int" gives TypeError("argument 'x':
// expected int").
Error Error::with_type_error_prefix(std::string_view prefix) && {
    if (!is(ErrorType::TypeError)) return std::move(*this);
    std::string text(prefix);
    text += message();
    return type_error(text);
}

}  // namespace py
