// One update of a running session: the "update" member of a "session/update" notification,
// tagged by "sessionUpdate", with one of eleven payload records.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "acp/commands.hpp"
#include "acp/plan.hpp"
#include "acp/record.hpp"
#include "acp/session_update_payloads.hpp"
#include "acp/tool_call.hpp"

namespace acp {

struct SessionUpdate {
    // The kinds in declaration order, which numbers them (and `value`'s alternatives).
    enum class Kind : std::uint8_t {
        UserMessageChunk,
        AgentMessageChunk,
        AgentThoughtChunk,
        ToolCall,
        ToolCallUpdate,
        Plan,
        AvailableCommandsUpdate,
        CurrentModeUpdate,
        ConfigOptionUpdate,
        SessionInfoUpdate,
        UsageUpdate,
    };

    // The three chunk kinds share one payload record, so the alternative's index, not its type,
    // says which kind this is.
    std::variant<ContentChunk, ContentChunk, ContentChunk, ToolCall, ToolCallUpdate, Plan, AvailableCommandsUpdate,
                 CurrentModeUpdate, ConfigOptionUpdate, SessionInfoUpdate, UsageUpdate>
        value;

    Kind kind() const noexcept { return static_cast<Kind>(value.index()); }

    // The payload of kind K; the update must be of that kind.
    template <Kind K>
    const auto& get() const noexcept {
        assert(kind() == K);
        return *std::get_if<static_cast<std::size_t>(K)>(&value);
    }
    template <Kind K>
    auto& get() noexcept {
        assert(kind() == K);
        return *std::get_if<static_cast<std::size_t>(K)>(&value);
    }
    // The payload of kind K, or nullptr when the update is of another kind.
    template <Kind K>
    const auto* get_if() const noexcept {
        return std::get_if<static_cast<std::size_t>(K)>(&value);
    }
};

ACP_TAGGED(SessionUpdate);

}  // namespace acp
