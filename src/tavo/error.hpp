#pragma once
// The one error type of the connection layer: the JSON-RPC error object, also the failure of every operation.

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "json/value.hpp"
#include "tavo/error_code.hpp"

namespace tavo::jsonrpc {

struct Error {
    ErrorCode code;
    std::string message;
    std::optional<json::Value> data;
    // Set by the connection for a request that could not be sent or whose reply can no longer come, because the
    // connection is ending: no answer of the peer. Never written to the wire.
    bool connection_ending = false;

    Error() = default;
    Error(ErrorCode code, std::string message) : code(code), message(std::move(message)) {}
    Error(ErrorCode code, std::string message, json::Value data)
        : code(code), message(std::move(message)), data(std::move(data)) {}
    // The code with its default message.
    explicit Error(ErrorCode code) : code(code), message(code.default_message()) {}

    static Error parse_error() { return Error(ErrorCode::ParseError); }
    static Error internal_error() { return Error(ErrorCode::InternalError); }
    static Error method_not_found() { return Error(ErrorCode::MethodNotFound); }
    // `cause` is the printed text of a failure of the JSON layer.
    static Error invalid_params(std::string cause);
    static Error internal_with_data(std::string text);
    static Error from_io(std::string text);
    static Error from_json_error(std::string text);
    // The failure of a send on one of the connection's channels.
    static Error send_failed_receiver_gone();
    // The same error, marked as the connection's ending.
    Error ending_connection() && {
        connection_ending = true;
        return std::move(*this);
    }

    // The message (or the integer code when it is empty), then ": " and the data as compact JSON if present.
    std::string display() const;
    // Error { code: -32700: Parse error, message: "Parse error", data: None }, for trace fields.
    std::string debug() const;

    friend bool operator==(const Error&, const Error&) = default;
};

// The outcome of an operation of the connection layer that yields nothing.
using Status = std::expected<void, Error>;

// Compact JSON text of a value, for debug forms.
std::string debug_value(const json::Value& value);

}  // namespace tavo::jsonrpc
