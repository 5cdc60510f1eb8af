#pragma once
// Small typed records bound to the connection library the way the protocol's records are: enough to drive
// the handler chain and the typed sending paths.

#include <string>

#include "json/json.hpp"
#include "tavo/typed.hpp"

namespace tavo::testing {

// Notification "ping" whose params must be {"n": <unsigned>}.
struct Ping {
    std::uint64_t n = 0;
};

// Any notification whose method begins with "_".
struct Extension {
    std::string method;
    json::Value params;
};

// Request "ask" with params {"q": <string>}, answered with an Answer.
struct Answer {
    std::string a;
    bool unwritable = false;  // its JSON form fails, as a record's conversion may
};
struct Ask {
    std::string q;
};

// Outgoing request "greet" answered with {"text": <string>}; `unwritable` makes its conversion fail.
struct Greeting {
    std::string text;
};
struct Greet {
    std::string name;
    bool unwritable = false;
};

// Outgoing notification "session/cancel".
struct Cancel {
    std::string session;
    bool unwritable = false;
};

}  // namespace tavo::testing

namespace tavo::jsonrpc {

template <>
struct NotificationDecoding<testing::Ping> {
    static constexpr std::string_view type_name = "tests::Ping";
    static Decoded<testing::Ping> decode(std::string_view method, const json::Value& params) {
        if (method != "ping") return NotMine{};
        const auto* n = params.find("n");
        if (!n || !n->is_uint()) return Error::parse_error();
        return testing::Ping{n->as_uint()};
    }
    static std::string debug(const testing::Ping& ping) { return "Ping { n: " + std::to_string(ping.n) + " }"; }
};

template <>
struct NotificationDecoding<testing::Extension> {
    static constexpr std::string_view type_name = "tests::Extension";
    static Decoded<testing::Extension> decode(std::string_view method, const json::Value& params) {
        if (!method.starts_with("_")) return NotMine{};
        return testing::Extension{std::string(method), params};
    }
    static std::string debug(const testing::Extension& e) { return "Extension { method: " + e.method + " }"; }
};

template <>
struct RequestDecoding<testing::Ask> {
    static constexpr std::string_view type_name = "tests::Ask";
    static constexpr std::string_view method = "ask";
    using Response = testing::Answer;
    static std::expected<testing::Ask, Error> parse_params(const json::Value& params) {
        const auto* q = params.find("q");
        if (!q || !q->is_string()) return std::unexpected(Error::parse_error());
        return testing::Ask{q->as_string()};
    }
    static std::expected<json::Value, Error> into_result(testing::Answer&& answer) {
        if (answer.unwritable) return std::unexpected(Error::from_json_error("cannot write Answer"));
        return json::Object{{"a", std::move(answer.a)}};
    }
    static std::string debug(const testing::Ask& ask) { return "Ask { q: " + ask.q + " }"; }
};

template <>
struct RequestBinding<testing::Greet> {
    static constexpr std::string_view method = "greet";
    using Response = testing::Greeting;
    static std::expected<json::Value, std::string> to_value(const testing::Greet& greet) {
        if (greet.unwritable) return std::unexpected(std::string("cannot write Greet"));
        return json::Object{{"name", greet.name}};
    }
    static std::expected<testing::Greeting, Error> parse_response(const json::Value& result) {
        const auto* text = result.find("text");
        if (!text || !text->is_string()) return std::unexpected(Error::parse_error());
        return testing::Greeting{text->as_string()};
    }
};

template <>
struct NotificationBinding<testing::Cancel> {
    static constexpr std::string_view method = "session/cancel";
    static std::expected<json::Value, std::string> to_value(const testing::Cancel& cancel) {
        if (cancel.unwritable) return std::unexpected(std::string("cannot write Cancel"));
        return json::Object{{"sessionId", cancel.session}};
    }
};

static_assert(TypedRequest<testing::Greet>);
static_assert(TypedNotification<testing::Cancel>);
static_assert(DecodableNotification<testing::Ping>);
static_assert(DecodableRequest<testing::Ask>);

}  // namespace tavo::jsonrpc
