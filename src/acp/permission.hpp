// The agent's "session/request_permission" request (read only) and the client's answer
// (written only).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acp/identifier.hpp"
#include "acp/record.hpp"
#include "acp/session.hpp"
#include "acp/tool_call.hpp"
#include "json/value.hpp"
#include "tavo/error.hpp"
#include "tavo/typed.hpp"

namespace acp {

struct PermissionOptionIdTag {
    static constexpr std::string_view name = "PermissionOptionId";
};
using PermissionOptionId = Identifier<PermissionOptionIdTag>;

// The allowing kinds come first: callers pick an option by that order.
enum class PermissionOptionKind : std::uint8_t { AllowOnce, AllowAlways, RejectOnce, RejectAlways };

inline bool is_allowing(PermissionOptionKind k) noexcept {
    return k == PermissionOptionKind::AllowOnce || k == PermissionOptionKind::AllowAlways;
}

struct PermissionOption {
    PermissionOptionId option_id;
    std::string name;  // the label meant for the user
    PermissionOptionKind kind = PermissionOptionKind::AllowOnce;
    Meta meta;
};

struct RequestPermissionRequest {
    SessionId session_id;
    ToolCallUpdate tool_call;
    std::vector<PermissionOption> options;  // may be empty
    Meta meta;

    // Any failure at any depth is the JSON-RPC parse error without data.
    static std::expected<RequestPermissionRequest, tavo::jsonrpc::Error> parse_params(const json::Value& params);
};

struct SelectedPermissionOutcome {
    PermissionOptionId option_id;
    Meta meta;
};

// Tagged by "outcome": {"outcome":"cancelled"} or {"optionId":...,"outcome":"selected"}.
struct RequestPermissionOutcome {
    struct Cancelled {};
    std::variant<Cancelled, SelectedPermissionOutcome> value;

    static RequestPermissionOutcome cancelled() { return {Cancelled{}}; }
    static RequestPermissionOutcome selected(PermissionOptionId id) {
        return {SelectedPermissionOutcome{std::move(id), std::nullopt}};
    }
};

struct RequestPermissionResponse {
    RequestPermissionOutcome outcome;
    Meta meta;

    // The JSON-RPC result: a generic value, so keys come out in ascending byte order. Cannot fail
    // for any response; the error stays in the signature the connection layer expects.
    std::expected<json::Value, tavo::jsonrpc::Error> into_result() &&;
};

ACP_ENUM(PermissionOptionKind);
ACP_RECORD(PermissionOption);
ACP_RECORD(RequestPermissionRequest);
ACP_RECORD(SelectedPermissionOutcome);

inline constexpr std::string_view request_permission_method = "session/request_permission";

// Debug form for trace fields.
std::string debug_text(const RequestPermissionRequest& r);

}  // namespace acp

namespace tavo::jsonrpc {

template <>
struct RequestDecoding<acp::RequestPermissionRequest> {
    static constexpr std::string_view type_name = "agent_client_protocol_schema::client::RequestPermissionRequest";
    static constexpr std::string_view method = acp::request_permission_method;
    using Response = acp::RequestPermissionResponse;
    static std::expected<acp::RequestPermissionRequest, Error> parse_params(const json::Value& params) {
        return acp::RequestPermissionRequest::parse_params(params);
    }
    static std::expected<json::Value, Error> into_result(Response&& response) {
        return std::move(response).into_result();
    }
    static std::string debug(const acp::RequestPermissionRequest& r) { return acp::debug_text(r); }
};

}  // namespace tavo::jsonrpc
