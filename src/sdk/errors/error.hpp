#pragma once
// SdkError: the error of every fallible native operation, a kind and a message. Its conversion to the
// exception classes of `velotra_sdk.exceptions` is the binding's (outcome.hpp): nothing here needs Python.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace sdk {

enum class ErrorKind : std::uint8_t {
    Connection,
    Session,
    Transport,
    Protocol,
    Tool,
    Hook,
    Proxy,
    Timeout,
    Permission,
    Cancelled,
    Other
};

class SdkError {
public:
    SdkError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    static SdkError connection(std::string m) { return {ErrorKind::Connection, std::move(m)}; }
    static SdkError session(std::string m) { return {ErrorKind::Session, std::move(m)}; }
    static SdkError transport(std::string m) { return {ErrorKind::Transport, std::move(m)}; }
    static SdkError protocol(std::string m) { return {ErrorKind::Protocol, std::move(m)}; }
    static SdkError tool(std::string m) { return {ErrorKind::Tool, std::move(m)}; }
    static SdkError hook(std::string m) { return {ErrorKind::Hook, std::move(m)}; }
    static SdkError proxy(std::string m) { return {ErrorKind::Proxy, std::move(m)}; }
    static SdkError timeout(std::string m) { return {ErrorKind::Timeout, std::move(m)}; }
    static SdkError permission(std::string m) { return {ErrorKind::Permission, std::move(m)}; }
    static SdkError cancelled() { return {ErrorKind::Cancelled, {}}; }
    static SdkError other(std::string m) { return {ErrorKind::Other, std::move(m)}; }

    ErrorKind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }

    // The printed form: the kind's prefix ("timeout: ", ...) and the message, unchanged;
    // "cancelled" alone for Cancelled; the message alone for Other.
    void fmt(std::string& out) const;
    std::string to_string() const;

    bool operator==(const SdkError&) const = default;

private:
    ErrorKind kind_;
    std::string message_;
};

template <class T>
using SdkResult = std::expected<T, SdkError>;

// The name of the exception class of a kind ("TimeoutError", ..., "VelotraError").
std::string_view exception_class_name(ErrorKind kind) noexcept;

}  // namespace sdk
