/*
 * Weighs an update item by the length of its texts plus its slot. `text_of` sums string sizes, an
 * absent optional counts zero, and a `TurnEnd` adds its error's message length. Sizes are used,
 * not capacities, so spare buffer room is never counted.
 */
#include "sdk/client/updates/update.hpp"

namespace sdk {
namespace {

std::size_t text_of(const std::string& s) { return s.size(); }
std::size_t text_of(const std::optional<std::string>& s) { return s ? s->size() : 0; }

std::size_t text_of(const TextDelta& u) { return text_of(u.text); }
std::size_t text_of(const ThoughtDelta& u) { return text_of(u.text); }
std::size_t text_of(const ToolUseStart& u) {
    return text_of(u.tool_name) + text_of(u.tool_input) + text_of(u.tool_use_id) + text_of(u.tool_kind) +
           text_of(u.tool_status);
}
std::size_t text_of(const ToolUseUpdate& u) {
    return text_of(u.tool_use_id) + text_of(u.tool_status) + text_of(u.tool_content) + text_of(u.tool_locations);
}
std::size_t text_of(const ToolUseEnd& u) { return text_of(u.tool_use_id); }
std::size_t text_of(const ModeChange& u) { return text_of(u.mode_id); }
std::size_t text_of(const PlanUpdate& u) { return text_of(u.plan_json); }
std::size_t text_of(const ConfigUpdate& u) { return text_of(u.config_json); }
std::size_t text_of(const CommandsUpdate& u) { return text_of(u.commands_json); }
std::size_t text_of(const UsageUpdate& u) { return text_of(u.usage_json); }
std::size_t text_of(const SessionInfoUpdate& u) { return text_of(u.session_info_json); }
// The shared turn pointer adds nothing to the weight.
std::size_t text_of(const TurnEnd& u) { return text_of(u.stop_reason) + (u.error ? u.error->message().size() : 0); }
std::size_t text_of(const ExtNotification& u) { return text_of(u.method) + text_of(u.params); }

}  // namespace

// Its text, and its slot in the stream's buffer, twice: the buffer's ring of slots grows by doubling.
std::size_t update_weight(const UpdateItem& item) {
    // For example, a `TextDelta` of 100 characters weighs `2 * sizeof(UpdateItem) + 100`, however
    // much its buffer holds.
    return 2 * sizeof(UpdateItem) + std::visit([](const auto& u) { return text_of(u); }, item);
}

}  // namespace sdk
