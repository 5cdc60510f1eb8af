#pragma once
// UpdateItem: one event streamed by the agent, on its way from the connection's handlers (and, for the end of a
// turn, the command loop) to `prompt`'s collected text or to the stream that `recv_update` reads.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "rt/channel.hpp"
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

// The stream that `recv_update` reads: one channel for all sessions of a client. It holds the agent up once 512
// updates wait, unless a call waits for the turns before it (CommandQueue); and whatever that bound, once they weigh
// 64 MiB (update_weight), which is room for the replay of a long conversation or a tool result that carries a big
// file.
inline constexpr std::size_t kUpdateChannelCapacity = 512;
inline constexpr std::size_t kUpdateBudget = 64 * 1024 * 1024;

// What one item costs the stream: the text it carries and the room it takes in the stream's buffer.
std::size_t update_weight(const UpdateItem& item);

// Told when a sender of the stream begins to wait at its budget, the agent held up until the stream is read, and when
// it is let in again. Any thread; neither may wait.
class StreamWatcher {
public:
    virtual void held_up() = 0;
    virtual void let_in() = 0;

protected:
    ~StreamWatcher() = default;
};
using UpdateSender = rt::Sender<UpdateItem>;
using UpdateReceiver = rt::Receiver<UpdateItem>;

}  // namespace sdk
