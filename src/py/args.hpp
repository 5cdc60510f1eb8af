#pragma once
// Matching call arguments to a text signature, then converting each parameter in declared order.
//
// Matching errors are TypeErrors whose text begins with the qualified name and "()"; a TypeError from
// converting a parameter is raised again as "argument '<name>': <message>"; other errors (an
// OverflowError, a UnicodeEncodeError) pass unchanged.
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "py/convert.hpp"
#include "py/error.hpp"
#include "py/python.hpp"

namespace py {

template <std::size_t N>
struct Signature {
    std::string_view qualname;              // "ClientConfig.__new__", "NativeToolRegistry.register"
    std::array<std::string_view, N> names;  // parameters in declared order ($self excluded)
    std::size_t required;                   // the first `required` parameters have no default
};

// py::signature("ClientConfig.__new__", 1, "command", "cwd", "env", "timeout_secs")
template <class... Names>
constexpr Signature<sizeof...(Names)> signature(std::string_view qualname, std::size_t required, Names... names) {
    return {qualname, {std::string_view(names)...}, required};
}

struct SignatureView {
    std::string_view qualname;
    std::span<const std::string_view> names;
    std::size_t required;
    template <std::size_t N>
    SignatureView(const Signature<N>& s) noexcept
        : qualname(s.qualname), names(s.names), required(s.required) {}  // NOLINT
};

// Fills out[0..names.size()) with borrowed references; nullptr where a parameter was not given.
// Vectorcall form: positional args, then the values of the keywords named in kwnames (a tuple or null).
Status bind(SignatureView sig, PyObject* const* args, std::size_t nargs, PyObject* kwnames, PyObject** out) noexcept;
// Tuple-and-dict form (type slots such as tp_new).
Status bind(SignatureView sig, PyObject* args, PyObject* kwargs, PyObject** out) noexcept;

// Error of converting one parameter: the argument prefix on TypeErrors.
Error argument_error(std::string_view name, Error e);

// Converts one bound parameter: absent gives Absent<T>::value().
template <class T>
Result<T> convert_arg(PyObject* o, std::string_view name) {
    if (!o) return Absent<T>::value();
    auto v = Convert<T>::from(o);
    if (!v) return fail(argument_error(name, std::move(v.error())));
    return v;
}

}  // namespace py
