#pragma once
// JSON-RPC error codes: the eight named codes plus any other 32-bit integer.

#include <cstdint>
#include <string_view>

namespace tavo::jsonrpc {

// A code is its wire integer. Named codes are constants; every other integer is "Other" and keeps its value,
// so reading and writing an error never loses its code.
class ErrorCode {
public:
    enum class Kind : std::uint8_t {
        ParseError,
        InvalidRequest,
        MethodNotFound,
        InvalidParams,
        InternalError,
        RequestCancelled,
        AuthRequired,
        ResourceNotFound,
        Other,
    };

    static const ErrorCode ParseError;
    static const ErrorCode InvalidRequest;
    static const ErrorCode MethodNotFound;
    static const ErrorCode InvalidParams;
    static const ErrorCode InternalError;
    static const ErrorCode RequestCancelled;
    static const ErrorCode AuthRequired;
    static const ErrorCode ResourceNotFound;

    constexpr ErrorCode() = default;
    static constexpr ErrorCode from_int(std::int32_t value) { return ErrorCode(value); }

    constexpr std::int32_t value() const { return value_; }
    Kind kind() const;
    // The code's default message ("Unknown error" for Other); also its printed form.
    std::string_view default_message() const;

    friend constexpr bool operator==(ErrorCode, ErrorCode) = default;

private:
    constexpr explicit ErrorCode(std::int32_t value) : value_(value) {}
    std::int32_t value_ = -32603;
};

inline constexpr ErrorCode ErrorCode::ParseError{-32700};
inline constexpr ErrorCode ErrorCode::InvalidRequest{-32600};
inline constexpr ErrorCode ErrorCode::MethodNotFound{-32601};
inline constexpr ErrorCode ErrorCode::InvalidParams{-32602};
inline constexpr ErrorCode ErrorCode::InternalError{-32603};
inline constexpr ErrorCode ErrorCode::RequestCancelled{-32800};
inline constexpr ErrorCode ErrorCode::AuthRequired{-32000};
inline constexpr ErrorCode ErrorCode::ResourceNotFound{-32002};

}  // namespace tavo::jsonrpc
