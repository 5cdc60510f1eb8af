#pragma once
// A method name and its params as a generic JSON value: every request and notification before it is queued,
// and every incoming request before the handler chain sees it.

#include <expected>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "tavo/error.hpp"

namespace tavo::jsonrpc {

struct UntypedMessage {
    std::string method;
    json::Value params;

    UntypedMessage(std::string method, json::Value params) : method(std::move(method)), params(std::move(params)) {}

    // From params that are already a generic value (copied by the caller or moved in).
    static UntypedMessage make(std::string_view method, json::Value params) {
        return UntypedMessage(std::string(method), std::move(params));
    }

    // From a typed record's conversion to a generic value: a failed conversion (the JSON layer's error text)
    // is the invalid-params error.
    static std::expected<UntypedMessage, Error> from_conversion(std::string_view method,
                                                                std::expected<json::Value, std::string> params) {
        if (!params) return std::unexpected(Error::invalid_params(std::move(params.error())));
        return UntypedMessage(std::string(method), std::move(*params));
    }

    // UntypedMessage { method: "...", params: ... }, for trace fields.
    std::string debug() const;
};

}  // namespace tavo::jsonrpc
