#pragma once
// The four enums that cross to Python. Values are declaration positions, stored in one byte.
#include <cstdint>
#include <string_view>

#include "py/class_info.hpp"

namespace sdk {

enum class HookType : std::uint8_t {
    PreToolUse,
    PostToolUse,
    PromptSubmit,
    ResponseReceived,
    SessionCreated,
    SessionDestroyed,
    Connected,
    Disconnected
};

enum class UpdateKind : std::uint8_t {
    TextDelta,
    ThoughtDelta,
    ToolUseStart,
    ToolUseEnd,
    ToolUseUpdate,
    ModeChange,
    Plan,
    ConfigUpdate,
    CommandsUpdate,
    Usage,
    SessionInfo,
    Done,
    Error,
    RateLimit
};

enum class ContentType : std::uint8_t { Text, ToolUse, ToolResult, Image, Error };

enum class MessageRole : std::uint8_t { User, Assistant, System, Tool };

// The plain form: the member name alone ("TextDelta"), as the printed forms of values embed it.
std::string_view member_name(UpdateKind v) noexcept;
std::string_view member_name(ContentType v) noexcept;
std::string_view member_name(MessageRole v) noexcept;

}  // namespace sdk

// Taking an enum parameter accepts only a member of that enum (an equal int is refused).
template <>
struct py::ClassInfo<sdk::HookType> {
    static constexpr bool exposed = true;
    static const ClassDef& def();
};
template <>
struct py::ClassInfo<sdk::UpdateKind> {
    static constexpr bool exposed = true;
    static const ClassDef& def();
};
template <>
struct py::ClassInfo<sdk::ContentType> {
    static constexpr bool exposed = true;
    static const ClassDef& def();
};
template <>
struct py::ClassInfo<sdk::MessageRole> {
    static constexpr bool exposed = true;
    static const ClassDef& def();
};
