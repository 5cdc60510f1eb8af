#pragma once
// The parameters of a request: a JSON array or a JSON object.

#include <expected>
#include <string>
#include <variant>

#include "json/value.hpp"
#include "tavo/error.hpp"

namespace tavo::jsonrpc {

class Params {
public:
    Params(json::Array array) : value_(std::move(array)) {}
    Params(json::Object object) : value_(std::move(object)) {}

    // An array or an object becomes params; any other value is the parse error.
    static std::expected<Params, Error> from_value(json::Value value);

    bool is_array() const { return std::holds_alternative<json::Array>(value_); }
    bool is_object() const { return std::holds_alternative<json::Object>(value_); }
    const json::Array& array() const { return std::get<json::Array>(value_); }
    const json::Object& object() const { return std::get<json::Object>(value_); }

    json::Value into_value() &&;
    json::Value to_value() const&;

    // Array([...]) or Object({...}), for trace fields.
    std::string debug() const;

    friend bool operator==(const Params&, const Params&) = default;

private:
    std::variant<json::Array, json::Object> value_;
};

// Absent params become null, so an incoming request's params always reach handlers as one value.
json::Value params_to_value(std::optional<Params> params);

}  // namespace tavo::jsonrpc
