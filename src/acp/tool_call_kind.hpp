// The two enumerations of a tool call: what sort of tool it is and how far it has got.
#pragma once

#include <cstdint>

#include "acp/record.hpp"

namespace acp {

// An open enumeration: any string that is not a wire string reads as `Other`, so an agent that
// invents a new kind still gets its tool calls through.
enum class ToolKind : std::uint8_t {
    Read,
    Edit,
    Delete,
    Move,
    Search,
    Execute,
    Think,
    Fetch,
    SwitchMode,
    Other,
};

// `Completed` and `Failed` are final: a tool use ends with either.
enum class ToolCallStatus : std::uint8_t { Pending, InProgress, Completed, Failed };

inline bool is_final(ToolCallStatus s) noexcept {
    return s == ToolCallStatus::Completed || s == ToolCallStatus::Failed;
}

ACP_ENUM(ToolKind);
ACP_ENUM(ToolCallStatus);

}  // namespace acp
