#pragma once
// Python exceptions as values: a native function that can fail returns py::Result<T>; the entry point
// that Python called raises the error (entry.hpp). An Error may travel between threads.
#include <expected>
#include <string>
#include <string_view>

#include "py/object.hpp"

namespace py {

// The interpreter's standard exception classes that this layer raises.
enum class ErrorType { TypeError, ValueError, RuntimeError, OverflowError, AttributeError, ImportError, SystemError };

class Error {
public:
    // Takes the exception currently raised in this thread (lock held). With none raised, a SystemError.
    static Error fetch() noexcept;
    // A new exception of a standard class with one string argument (lock held).
    static Error make(ErrorType type, std::string_view message) noexcept;
    static Error type_error(std::string_view m) noexcept { return make(ErrorType::TypeError, m); }
    static Error runtime_error(std::string_view m) noexcept { return make(ErrorType::RuntimeError, m); }
    // Wraps an exception instance (lock held). An object that is not a BaseException instance is
    // replaced by the TypeError "exceptions must derive from BaseException".
    static Error from_instance(Object exception) noexcept;

    // An error that holds no exception: what a thread gets once interpreter shutdown has begun.
    static Error lost() noexcept { return Error(Ref()); }
    bool is_lost() const noexcept { return !exc_; }

    // Raises the error in the current thread (lock held); the Error is consumed.
    void restore() && noexcept;

    bool is(ErrorType type) const noexcept;          // lock held
    bool is_instance(PyObject* cls) const noexcept;  // lock held
    std::string message() const;                     // str() of the exception (lock held)
    PyObject* get() const noexcept { return exc_.get(); }
    Object object() const noexcept { return exc_.object(); }  // lock held

    // A TypeError becomes TypeError(prefix + message) without a cause; other errors pass unchanged.
    // This is the argument-name wrapping of every conversion ("argument 'x': ...").
    Error with_type_error_prefix(std::string_view prefix) &&;

private:
    explicit Error(Ref exc) noexcept : exc_(std::move(exc)) {}
    Ref exc_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) noexcept { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> type_error(std::string_view m) noexcept { return fail(Error::type_error(m)); }
inline std::unexpected<Error> fetch_error() noexcept { return fail(Error::fetch()); }

}  // namespace py
