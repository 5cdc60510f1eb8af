#pragma once
// ClientUpdate: one event streamed by the agent, on its way from the connection's handlers (and, for the
// end of a turn, the command loop) to `prompt` and `recv_update`.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "rt/channel.hpp"

namespace sdk {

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
    std::optional<std::string> stop_reason;
};
struct ExtNotification {
    std::string method;
    std::string params;
};

// The variants in their fixed order: the index is the item's number.
using UpdateItem =
    std::variant<TextDelta, ThoughtDelta, ToolUseStart, ToolUseUpdate, ToolUseEnd, ModeChange, PlanUpdate, ConfigUpdate,
                 CommandsUpdate, UsageUpdate, SessionInfoUpdate, TurnEnd, ExtNotification>;

struct ClientUpdate {
    UpdateItem item;
    // The prompt turn the item belongs to, numbered by the command loop from 1; 0 when no turn is known.
    std::uint64_t turn = 0;
};

// Turn numbers. A client's command loops number its prompt turns from 1 through one counter, so that a
// number names one turn for the client's whole life, across connections. A connection's update handlers tag
// each item with the turn that connection is running (0 between turns).
using TurnCounter = std::atomic<std::uint64_t>;
using RunningTurn = std::atomic<std::uint64_t>;

// A prompt's turn as its caller and the command loop share it: the loop writes the turn's number when it
// starts the turn, before any item of the turn can exist; 0 until then.
struct TurnTicket {
    std::atomic<std::uint64_t> number{0};
};

// One channel for all sessions of a client.
inline constexpr std::size_t kUpdateChannelCapacity = 512;
using UpdateSender = rt::Sender<ClientUpdate>;
using UpdateReceiver = rt::Receiver<ClientUpdate>;

}  // namespace sdk
