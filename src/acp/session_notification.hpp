// The notifications an agent sends to the client: "session/update" (`SessionNotification`) and
// its own extension notifications, whose method begins with "_" (`ExtNotification`), and how an
// incoming notification is decoded by its method into one of them (`AgentNotification`).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "acp/session.hpp"
#include "acp/session_update.hpp"
#include "json/value.hpp"
#include "json/view.hpp"
#include "tavo/error.hpp"
#include "tavo/typed.hpp"

namespace acp {

// An update that an agent on a newer protocol revision may send: its kind, or the type of a
// content block inside it, is not one this side knows. Such an update is skipped, not a failure.
struct UnknownUpdate {
    enum class What : std::uint8_t { Kind, ContentType };
    What what = What::Kind;
    std::string tag;  // the "sessionUpdate" or "type" string the agent sent
};

struct SessionNotification {
    SessionId session_id;
    SessionUpdate update;
    Meta meta;
    // Set when the update is of an unknown kind or carries an unknown content block; `update` and
    // `meta` then hold nothing of the agent's, and `session_id` is set only when it was read first.
    std::optional<UnknownUpdate> unknown;

    // An unknown update kind or content block type gives a notification with `unknown` set. Any
    // other failure at any depth is the JSON-RPC parse error without data: the reader's own text
    // would tell the agent nothing it can act on, and Python never sees it.
    static std::expected<SessionNotification, tavo::jsonrpc::Error> parse_params(const json::Value& params);

    // The streamed chunk in its plainest form, which is most of what an agent sends during a turn, read straight
    // from the parsed line:
    //   {"sessionId":..,"update":{"sessionUpdate":"<kind>_chunk","content":{"type":"text","text":..}}}
    // in any member order, with no other member at any depth. Reads it into `out` (default-constructed) as
    // parse_params reads it; false for every other shape, which parse_params then reads.
    static bool read_plain_chunk(json::View params, SessionNotification& out);
};

// Only the method and the params' compact text are kept; both are shared, immutable text.
struct ExtNotification {
    std::shared_ptr<const std::string> method;  // without its leading "_"
    std::shared_ptr<const std::string> params;

    std::string_view method_name() const noexcept { return method ? *method : std::string_view(); }
    std::string_view params_text() const noexcept { return params ? *params : std::string_view(); }

    // Accepts params of any JSON type, null included; `method` is left empty.
    static std::expected<ExtNotification, tavo::jsonrpc::Error> parse_params(const json::Value& params);
};

struct AgentNotification {
    std::variant<SessionNotification, ExtNotification> value;
};

// "session/update" -> its SessionNotification; a method beginning with "_" -> an
// ExtNotification; any other method -> NotMine (its params are not looked at); params that do
// not read -> the parse error.
tavo::jsonrpc::Decoded<AgentNotification> decode_agent_notification(std::string_view method, const json::Value& params);

inline constexpr std::string_view session_update_method = "session/update";

ACP_RECORD(SessionNotification);

// Debug forms for trace fields.
std::string debug_text(const SessionNotification& n);
std::string debug_text(const AgentNotification& n);

}  // namespace acp

namespace tavo::jsonrpc {

template <>
struct NotificationDecoding<acp::SessionNotification> {
    static constexpr std::string_view type_name = "agent_client_protocol_schema::client::SessionNotification";
    static Decoded<acp::SessionNotification> decode(std::string_view method, const json::Value& params);
    static std::string debug(const acp::SessionNotification& n) { return acp::debug_text(n); }
    static constexpr std::string_view direct_method = acp::session_update_method;
    static bool read_direct(json::View params, acp::SessionNotification& out) {
        return acp::SessionNotification::read_plain_chunk(params, out);
    }
};

template <>
struct NotificationDecoding<acp::AgentNotification> {
    static constexpr std::string_view type_name = "agent_client_protocol_schema::client::AgentNotification";
    static Decoded<acp::AgentNotification> decode(std::string_view method, const json::Value& params) {
        return acp::decode_agent_notification(method, params);
    }
    static std::string debug(const acp::AgentNotification& n) { return acp::debug_text(n); }
};

}  // namespace tavo::jsonrpc
