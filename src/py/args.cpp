/*
 * Matches a call's positional and keyword arguments to a SignatureView's parameter names, in the
 * vectorcall form or the tuple-and-dict form. Each parameter gets one slot in out. A TypeError in
 * Python's wording is raised for too many positionals, an unknown or repeated keyword, or a
 * missing required parameter. Both binders clear out, place positionals, then keywords, and
 * finally check the required prefix.
 */
#include "py/args.hpp"

#include <string>

namespace py {
namespace {

// Owner "Client" and name "register" give "Client.register()"; an empty owner gives "register()".
std::string prefix(SignatureView sig) {
    std::string s(sig.owner);
    if (!s.empty()) s += '.';
    s += sig.name;
    s += "()";
    return s;
}

Status too_many(SignatureView sig, std::size_t given) {
    std::string text = prefix(sig) + " takes ";
    std::size_t n = sig.names.size();
    // With 1 of 3 parameters required and 4 given: "f() takes from 1 to 3 positional arguments but
    // 4 were given".
    if (sig.required == n)
        text += std::to_string(n);
    else
        text += "from " + std::to_string(sig.required) + " to " + std::to_string(n);
    text += n == 1 && sig.required == n ? " positional argument" : " positional arguments";
    text += " but " + std::to_string(given) + (given == 1 ? " was given" : " were given");
    return type_error(text);
}

// Places one keyword argument.
Status place_keyword(SignatureView sig, PyObject* key, PyObject* value, PyObject** out) {
    auto name = utf8(key);
    if (!name) return fail(std::move(name.error()));
    for (std::size_t i = 0; i < sig.names.size(); ++i) {
        // Positionals are placed before any keyword, so a keyword naming a filled slot reports
        // multiple values.
        if (sig.names[i] != *name) continue;
        if (out[i]) return type_error(prefix(sig) + " got multiple values for argument '" + std::string(*name) + "'");
        out[i] = value;
        return {};
    }
    return type_error(prefix(sig) + " got an unexpected keyword argument '" + std::string(*name) + "'");
}

Status check_missing(SignatureView sig, PyObject** out) {
    std::string missing;
    std::size_t count = 0;
    for (std::size_t i = 0; i < sig.required; ++i) {
        if (out[i]) continue;
        // With 'a' and 'b' missing, the message reads "missing 2 required arguments: 'a', 'b'".
        if (count++) missing += ", ";
        missing += "'" + std::string(sig.names[i]) + "'";
    }
    if (!count) return {};
    return type_error(prefix(sig) + " missing " + std::to_string(count) + " required argument" +
                      (count == 1 ? ": " : "s: ") + missing);
}

}  // namespace

Status bind(SignatureView sig, PyObject* const* args, std::size_t nargs, PyObject* kwnames, PyObject** out) noexcept {
    std::size_t n = sig.names.size();
    // Clearing first makes nullptr mean not given, which place_keyword and check_missing rely on.
    for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
    if (nargs > n) return too_many(sig, nargs);
    for (std::size_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_Size(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            // Keyword values follow the nargs positionals in args, in kwnames order.
            if (auto ok =
                    place_keyword(sig, PyTuple_GetItem(kwnames, k), args[nargs + static_cast<std::size_t>(k)], out);
                !ok)
                return ok;
        }
    }
    return check_missing(sig, out);
}

Status bind(SignatureView sig, PyObject* args, PyObject* kwargs, PyObject** out) noexcept {
    std::size_t n = sig.names.size();
    for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;
    Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
    // PyTuple_Size returns -1 with an exception set when args is not a tuple.
    if (nargs < 0) return fetch_error();
    if (static_cast<std::size_t>(nargs) > n) return too_many(sig, static_cast<std::size_t>(nargs));
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GetItem(args, i);
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (auto ok = place_keyword(sig, key, value, out); !ok) return ok;
        }
    }
    return check_missing(sig, out);
}

Error argument_error(std::string_view name, Error e) {
    std::string p = "argument '";
    p += name;
    p += "': ";
    return std::move(e).with_type_error_prefix(p);
}

}  // namespace py
