/*
 * Prints an SdkError and names its exception class from one table indexed by the ErrorKind's
 * numeric value, so the table rows must follow the enum's declaration order.
 */
#include "sdk/errors/error.hpp"

#include <array>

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

}  // namespace

std::string_view exception_class_name(ErrorKind kind) noexcept { return row(kind).exception; }

void SdkError::fmt(std::string& out) const {
    out += row(kind_).prefix;
    // Cancelled prints its prefix alone; Other has an empty prefix, so it prints the message
    // alone; and timeout("5 s") prints "timeout: 5 s".
    if (kind_ != ErrorKind::Cancelled) out += message_;
}

std::string SdkError::to_string() const {
    std::string s;
    fmt(s);
    return s;
}

}  // namespace sdk
