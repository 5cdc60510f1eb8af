/*
 * Gives SessionUpdate its Python class. The constructor takes a kind and seventeen text fields,
 * which the signature text lists with None defaults. The printed form shows only the kind, and
 * attributes are read-only. Which fields are meaningful depends on the kind, but nothing here
 * checks that, and the _json fields are kept as text without being parsed. The parameter order of
 * make, the names in the signature text and the member order of SessionUpdate have to stay in
 * step.
 */
#include "sdk/values/session_update.hpp"

#include "py/declare.hpp"

namespace sdk {
namespace {

using Text = SessionUpdate::Text;

// The parameters are in the same order as SessionUpdate's members. Because all seventeen text
// parameters share one type, swapping two of them still compiles and fills the wrong fields.
py::Result<SessionUpdate> make(UpdateKind kind, Text text, Text tool_name, Text tool_input, Text tool_use_id,
                               Text error, Text stop_reason, Text tool_kind, Text tool_status, Text tool_content,
                               Text tool_locations, Text mode_id, Text plan_json, Text config_json, Text commands_json,
                               Text usage_json, Text session_info_json, Text rate_limit_json) {
    // Aggregate initialization is positional: each argument fills the member at the same position,
    // whatever its name.
    return SessionUpdate{kind,
                         std::move(text),
                         std::move(tool_name),
                         std::move(tool_input),
                         std::move(tool_use_id),
                         std::move(error),
                         std::move(stop_reason),
                         std::move(tool_kind),
                         std::move(tool_status),
                         std::move(tool_content),
                         std::move(tool_locations),
                         std::move(mode_id),
                         std::move(plan_json),
                         std::move(config_json),
                         std::move(commands_json),
                         std::move(usage_json),
                         std::move(session_info_json),
                         std::move(rate_limit_json)};
}

// The names and order in this signature text follow make's parameters, so adding a field means
// changing make, this text and the struct together.
constexpr auto new_ = py::constructor<make>(
    "SessionUpdate(kind, text=None, tool_name=None, tool_input=None, tool_use_id=None, error=None, "
    "stop_reason=None, tool_kind=None, tool_status=None, tool_content=None, tool_locations=None, "
    "mode_id=None, plan_json=None, config_json=None, commands_json=None, usage_json=None, "
    "session_info_json=None, rate_limit_json=None)",
    "A real-time streaming update from the agent during a session.");

// Only the kind is printed, e.g. SessionUpdate(kind=TextDelta); member_name gives "?" for a value
// outside the table.
std::string repr(const SessionUpdate& u) {
    std::string s = "SessionUpdate(kind=";
    s += member_name(u.kind);
    s += ')';
    return s;
}

// One entry for each member, with the empty entry closing the table; the reader stops at the first
// entry with no name.
const PyGetSetDef getset[] = {
    py::readonly<&SessionUpdate::kind>("kind"),
    py::readonly<&SessionUpdate::text>("text"),
    py::readonly<&SessionUpdate::tool_name>("tool_name"),
    py::readonly<&SessionUpdate::tool_input>("tool_input"),
    py::readonly<&SessionUpdate::tool_use_id>("tool_use_id"),
    py::readonly<&SessionUpdate::error>("error"),
    py::readonly<&SessionUpdate::stop_reason>("stop_reason",
                                              "Why the prompt turn ended (end_turn, max_tokens, cancelled, etc.)."),
    py::readonly<&SessionUpdate::tool_kind>("tool_kind", "Tool kind (read, edit, execute, etc.)."),
    py::readonly<&SessionUpdate::tool_status>("tool_status", "Tool status (pending, in_progress, completed, failed)."),
    py::readonly<&SessionUpdate::tool_content>("tool_content", "Tool output content as JSON string."),
    py::readonly<&SessionUpdate::tool_locations>("tool_locations", "Tool file locations as JSON string."),
    py::readonly<&SessionUpdate::mode_id>("mode_id", "Current mode ID."),
    py::readonly<&SessionUpdate::plan_json>("plan_json", "Plan entries as JSON string."),
    py::readonly<&SessionUpdate::config_json>("config_json", "Config options as JSON string."),
    py::readonly<&SessionUpdate::commands_json>("commands_json", "Available commands as JSON string."),
    py::readonly<&SessionUpdate::usage_json>("usage_json", "Token usage data as JSON string."),
    py::readonly<&SessionUpdate::session_info_json>("session_info_json", "Session info as JSON string."),
    py::readonly<&SessionUpdate::rate_limit_json>("rate_limit_json", "Rate limit event data as JSON string."),
    {},
};

}  // namespace
}  // namespace sdk

// Built once on the first call and shared by every later call.
const py::ClassDef& py::ClassInfo<sdk::SessionUpdate>::def() {
    static const ClassDef d = value_class<sdk::new_, sdk::repr>(sdk::getset);
    return d;
}
