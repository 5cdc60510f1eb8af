#pragma once
// The request id of the envelope: a string, an unsigned 64-bit number or null.

#include <cstdint>
#include <string>
#include <variant>

namespace tavo::jsonrpc {

class Id {
public:
    struct Null {
        friend bool operator==(Null, Null) = default;
    };

    Id() = default;  // Null
    Id(std::string text) : value_(std::move(text)) {}
    Id(const char* text) : value_(std::string(text)) {}
    Id(std::uint64_t number) : value_(number) {}
    Id(Null) {}

    bool is_string() const { return std::holds_alternative<std::string>(value_); }
    bool is_number() const { return std::holds_alternative<std::uint64_t>(value_); }
    bool is_null() const { return std::holds_alternative<Null>(value_); }
    const std::string& string() const { return std::get<std::string>(value_); }
    std::uint64_t number() const { return std::get<std::uint64_t>(value_); }

    // Ids of different kinds never match: the string "7" is not the number 7.
    friend bool operator==(const Id&, const Id&) = default;

    // String("a"), Number(5) or Null.
    std::string debug() const;

private:
    std::variant<Null, std::string, std::uint64_t> value_;
};

// A fresh version-4 UUID in its 36-character lower-case text form, from the OS's random source.
Id new_request_id();

}  // namespace tavo::jsonrpc
