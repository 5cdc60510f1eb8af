#include "sdk/errors/error.hpp"

#include <array>

#include "py/call.hpp"
#include "py/convert.hpp"
#include "py/gil.hpp"

namespace sdk {
namespace {

struct KindRow {
    std::string_view prefix;
    std::string_view exception;
};

// By kind number.
constexpr std::array<KindRow, 11> kinds{{
    {"connection error: ", "ConnectionError"},
    {"session error: ", "SessionError"},
    {"transport error: ", "TransportError"},
    {"protocol error: ", "ProtocolError"},
    {"tool error: ", "ToolError"},
    {"hook error: ", "HookError"},
    {"proxy error: ", "ProxyError"},
    {"timeout: ", "TimeoutError"},
    {"permission denied: ", "PermissionError"},
    {"cancelled", "CancelledError"},
    {"", "VelotraError"},
}};

const KindRow& row(ErrorKind k) noexcept { return kinds[static_cast<std::size_t>(k)]; }

// The exception from the package's class; the interpreter's error when a step fails.
py::Result<py::Object> package_exception(ErrorKind kind, PyObject* text) {
    auto module = py::import("velotra_sdk.exceptions");
    if (!module) return module;
    auto cls = py::getattr(module->get(), std::string(row(kind).exception).c_str());
    if (!cls) return cls;
    return py::call(cls->get(), {text});
}

}  // namespace

std::string_view exception_class_name(ErrorKind kind) noexcept { return row(kind).exception; }

void SdkError::fmt(std::string& out) const {
    out += row(kind_).prefix;
    if (kind_ != ErrorKind::Cancelled) out += message_;
}

std::string SdkError::to_string() const {
    std::string s;
    fmt(s);
    return s;
}

py::Error SdkError::into_py_err() && {
    std::string printed = to_string();
    auto gil = py::Gil::acquire();
    if (!gil) return py::Error::lost();
    auto text = py::str(printed);
    if (!text) return std::move(text.error());
    auto exc = package_exception(kind_, text->get());
    if (!exc) return py::Error::runtime_error(printed);  // the failing step's error is dropped unseen
    return py::Error::from_instance(std::move(*exc));
}

}  // namespace sdk
