/*
 * Maps a wire integer to its kind and default message by a linear search of a table of eight named
 * codes. Any integer not in the table is Kind::Other with "Unknown error".
 */
#include "tavo/error_code.hpp"

#include <array>

namespace tavo::jsonrpc {
namespace {

struct NamedCode {
    std::int32_t value;
    ErrorCode::Kind kind;
    std::string_view message;
};

// Each value here must equal the matching constant in error_code.hpp, or that constant's kind()
// becomes Other and its message "Unknown error".
constexpr std::array<NamedCode, 8> kNamedCodes{{
    {-32700, ErrorCode::Kind::ParseError, "Parse error"},
    {-32600, ErrorCode::Kind::InvalidRequest, "Invalid request"},
    {-32601, ErrorCode::Kind::MethodNotFound, "Method not found"},
    {-32602, ErrorCode::Kind::InvalidParams, "Invalid params"},
    {-32603, ErrorCode::Kind::InternalError, "Internal error"},
    {-32800, ErrorCode::Kind::RequestCancelled, "Request cancelled"},
    {-32000, ErrorCode::Kind::AuthRequired, "Authentication required"},
    {-32002, ErrorCode::Kind::ResourceNotFound, "Resource not found"},
}};

const NamedCode* find(std::int32_t value) {
    for (const auto& named : kNamedCodes) {
        if (named.value == value) return &named;
    }
    // Null tells both callers to fall back to Other and "Unknown error".
    return nullptr;
}

}  // namespace

ErrorCode::Kind ErrorCode::kind() const {
    const auto* named = find(value_);
    return named ? named->kind : Kind::Other;
}

std::string_view ErrorCode::default_message() const {
    const auto* named = find(value_);
    return named ? named->message : std::string_view("Unknown error");
}

}  // namespace tavo::jsonrpc
