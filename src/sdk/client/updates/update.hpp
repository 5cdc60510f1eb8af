#pragma once
// UpdateItem: one event streamed by the agent, on its way from the connection's handlers (and, for the end of a
// turn, the command loop) to `prompt`'s collected text or to the stream that `recv_update` reads (stream.hpp).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "sdk/errors/error.hpp"

namespace sdk {

// A turn started by `send_prompt`, known by its identity: its end on the stream names it, so that `recv_update`
// can tell the latest `send_prompt`'s turn from the others.
struct StreamTurn {};

struct TextDelta {
    std::string text;
};
struct ThoughtDelta {
    std::string text;
};
struct ToolUseStart {
    std::string tool_name;
    std::string tool_input;
    std::string tool_use_id;
    std::string tool_kind;
    std::string tool_status;
};
struct ToolUseUpdate {
    std::string tool_use_id;
    std::optional<std::string> tool_status;
    std::optional<std::string> tool_content;
    std::optional<std::string> tool_locations;
};
struct ToolUseEnd {
    std::string tool_use_id;
};
struct ModeChange {
    std::string mode_id;
};
struct PlanUpdate {
    std::string plan_json;
};
struct ConfigUpdate {
    std::string config_json;
};
struct CommandsUpdate {
    std::string commands_json;
};
struct UsageUpdate {
    std::string usage_json;
};
struct SessionInfoUpdate {
    std::string session_info_json;
};
struct TurnEnd {
    std::optional<std::string> stop_reason;  // none when the prompt request failed
    // Of a turn on the stream: the request's failure (none on success, and for a reply lost with the
    // connection), and the turn itself.
    std::optional<SdkError> error = std::nullopt;
    std::shared_ptr<const StreamTurn> turn = nullptr;
};
struct ExtNotification {
    std::string method;
    std::string params;
};

// The variants in their fixed order: the index is the item's number.
using UpdateItem =
    std::variant<TextDelta, ThoughtDelta, ToolUseStart, ToolUseUpdate, ToolUseEnd, ModeChange, PlanUpdate, ConfigUpdate,
                 CommandsUpdate, UsageUpdate, SessionInfoUpdate, TurnEnd, ExtNotification>;

}  // namespace sdk
