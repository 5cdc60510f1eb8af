/*
 * Converts request parameters between the Params variant and a generic JSON value, in both
 * directions, and renders them for trace fields.
 */
#include "tavo/params.hpp"

namespace tavo::jsonrpc {

std::expected<Params, Error> Params::from_value(json::Value value) {
    if (value.is_array()) return Params(std::move(value.as_array()));
    if (value.is_object()) return Params(std::move(value.as_object()));
    // Strings, numbers, booleans and null are refused, so a Params only ever holds an array or an
    // object.
    return std::unexpected(Error::parse_error());
}

json::Value Params::into_value() && {
    if (is_array()) return json::Value(std::move(std::get<json::Array>(value_)));
    return json::Value(std::move(std::get<json::Object>(value_)));
}

// Copies first, then moves the copy out, so the const form reuses into_value.
json::Value Params::to_value() const& { return Params(*this).into_value(); }

std::string Params::debug() const {
    auto text = debug_value(to_value());
    return (is_array() ? "Array(" : "Object(") + text + ")";
}

json::Value params_to_value(std::optional<Params> params) {
    if (!params) return json::Value();
    return std::move(*params).into_value();
}

}  // namespace tavo::jsonrpc
