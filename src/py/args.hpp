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

// A parameter list as Python prints it, parsed at compile time: "register(hook_type, callback, priority=0)".
// Parameters with "=default" are optional; the default text is documentation only (the value of an
// omitted argument is its type's Absent<T>, convert.hpp).
template <std::size_t N>
struct Signature {
    std::string_view text;                  // as written
    std::string_view name;                  // "register", "ClientConfig"
    std::array<std::string_view, N> names;  // parameters in declared order ($self excluded)
    std::size_t required;                   // the first `required` parameters have no default
};

// Fails to compile when `text` is not "name(a, b=x, ...)" with exactly N parameters, those with defaults last.
template <std::size_t N>
consteval Signature<N> parse_signature(std::string_view text) {
    Signature<N> sig{text, {}, {}, 0};
    const std::size_t open = text.find('(');
    if (open == std::string_view::npos || text.back() != ')') throw "a signature reads name(a, b=default)";
    sig.name = text.substr(0, open);
    std::string_view rest = text.substr(open + 1, text.size() - open - 2);
    std::size_t count = 0;
    bool defaults = false;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(", ");
        const std::string_view param = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
        const std::size_t eq = param.find('=');
        if (count == N) throw "the signature names more parameters than the function takes";
        sig.names[count++] = param.substr(0, eq);
        if (eq != std::string_view::npos)
            defaults = true;
        else if (defaults)
            throw "a parameter without a default follows one with a default";
        else
            ++sig.required;
    }
    if (count != N) throw "the signature names fewer parameters than the function takes";
    return sig;
}

// A signature as the matcher sees it; the qualname of its errors is "owner.name", or "name" alone.
struct SignatureView {
    std::string_view owner;  // the class of a method or constructor; empty for a module function
    std::string_view name;   // "register", "__new__"
    std::span<const std::string_view> names;
    std::size_t required;
    template <std::size_t N>
    SignatureView(std::string_view owner_, std::string_view name_, const Signature<N>& s) noexcept
        : owner(owner_), name(name_), names(s.names), required(s.required) {}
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
