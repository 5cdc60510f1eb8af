/*
 * Holds the member-name tables for the four enums, one string per enumerator in declaration order.
 * The same tables feed member_name, for printed forms, and EnumNames, which enum_class_def reads
 * to build each Python enum class. The enum values are declaration positions, so an entry's index
 * is its enumerator's value. Adding, removing or reordering an enumerator without changing its
 * table the same way makes the names wrong.
 */
#include "sdk/values/enums.hpp"

#include "py/enum.hpp"

namespace sdk {
namespace {

// There are eight names, one for each HookType member; HookType has no member_name, so these names
// are read only through EnumNames.
constexpr const char* hook_types[] = {"PreToolUse",     "PostToolUse",      "PromptSubmit", "ResponseReceived",
                                      "SessionCreated", "SessionDestroyed", "Connected",    "Disconnected"};
constexpr const char* update_kinds[] = {
    "TextDelta",    "ThoughtDelta",   "ToolUseStart", "ToolUseEnd",  "ToolUseUpdate", "ModeChange", "Plan",
    "ConfigUpdate", "CommandsUpdate", "Usage",        "SessionInfo", "Done",          "Error",      "RateLimit"};
constexpr const char* content_types[] = {"Text", "ToolUse", "ToolResult", "Image", "Error"};
constexpr const char* message_roles[] = {"User", "Assistant", "System", "Tool"};

// The value is cast to an index into the table. An out-of-range value gives "?" instead of reading
// past the end; for example, UpdateKind with raw value 20 against its 14 names gives "?".
template <class E, std::size_t N>
std::string_view name_in(const char* const (&names)[N], E v) noexcept {
    auto i = static_cast<std::size_t>(v);
    return i < N ? names[i] : "?";
}

}  // namespace

// The array size N is deduced from the table, so the bound check follows whatever the table holds.
std::string_view member_name(UpdateKind v) noexcept { return name_in(update_kinds, v); }
std::string_view member_name(ContentType v) noexcept { return name_in(content_types, v); }
std::string_view member_name(MessageRole v) noexcept { return name_in(message_roles, v); }

}  // namespace sdk

// The EnumInfo is built once, on the first call, and refers to the table directly.
template <>
struct py::EnumNames<sdk::HookType> {
    static const EnumInfo& info() {
        static const EnumInfo i{"HookType", sdk::hook_types};
        return i;
    }
};
template <>
struct py::EnumNames<sdk::UpdateKind> {
    static const EnumInfo& info() {
        static const EnumInfo i{"UpdateKind", sdk::update_kinds};
        return i;
    }
};
template <>
struct py::EnumNames<sdk::ContentType> {
    static const EnumInfo& info() {
        static const EnumInfo i{"ContentType", sdk::content_types};
        return i;
    }
};
template <>
struct py::EnumNames<sdk::MessageRole> {
    static const EnumInfo& info() {
        static const EnumInfo i{"MessageRole", sdk::message_roles};
        return i;
    }
};

// Each enum class definition is a separate static, built on its own first call.
const py::ClassDef& py::ClassInfo<sdk::HookType>::def() {
    static const ClassDef d =
        enum_class_def<sdk::HookType>("HookType", "Hook types corresponding to ACP lifecycle events.");
    return d;
}
const py::ClassDef& py::ClassInfo<sdk::UpdateKind>::def() {
    static const ClassDef d =
        enum_class_def<sdk::UpdateKind>("UpdateKind", "The kind of streaming update from the agent.");
    return d;
}
const py::ClassDef& py::ClassInfo<sdk::ContentType>::def() {
    static const ClassDef d = enum_class_def<sdk::ContentType>("ContentType", "Content type within a message.");
    return d;
}
const py::ClassDef& py::ClassInfo<sdk::MessageRole>::def() {
    static const ClassDef d = enum_class_def<sdk::MessageRole>("MessageRole", "The role of a message sender.");
    return d;
}
