/*
 * Turns an update item into the SessionUpdate value handed out for it. Most item types map through
 * a table row: a kind, plus the pairs of member pointers whose strings move from the item into the
 * value, which `fill` applies. A turn's end and an extension notification have overloads of their
 * own. The item's members are moved from, so an item is spent once it has been converted.
 */
#include "sdk/client/updates/session_update_value.hpp"

#include "json/json.hpp"

namespace sdk {
namespace {

// Which SessionUpdate field each string of an item fills: the item's member, then the value's.
template <auto From, auto To>
struct Move {};
template <UpdateKind Kind, class... Moves>
struct Row {};

// With no row, `fill` would be called with a null pointer and match nothing, so an item type added
// to UpdateItem without a row or its own `value_of` does not compile.
template <class Item>
constexpr auto row = nullptr;  // every item has a row below
template <>
constexpr auto row<TextDelta> = Row<UpdateKind::TextDelta, Move<&TextDelta::text, &SessionUpdate::text>>{};
template <>
constexpr auto row<ThoughtDelta> = Row<UpdateKind::ThoughtDelta, Move<&ThoughtDelta::text, &SessionUpdate::text>>{};
template <>
constexpr auto row<ToolUseStart> =
    Row<UpdateKind::ToolUseStart, Move<&ToolUseStart::tool_name, &SessionUpdate::tool_name>,
        Move<&ToolUseStart::tool_input, &SessionUpdate::tool_input>,
        Move<&ToolUseStart::tool_use_id, &SessionUpdate::tool_use_id>,
        Move<&ToolUseStart::tool_kind, &SessionUpdate::tool_kind>,
        Move<&ToolUseStart::tool_status, &SessionUpdate::tool_status>>{};
template <>
constexpr auto row<ToolUseUpdate> =
    Row<UpdateKind::ToolUseUpdate, Move<&ToolUseUpdate::tool_use_id, &SessionUpdate::tool_use_id>,
        Move<&ToolUseUpdate::tool_status, &SessionUpdate::tool_status>,
        Move<&ToolUseUpdate::tool_content, &SessionUpdate::tool_content>,
        Move<&ToolUseUpdate::tool_locations, &SessionUpdate::tool_locations>>{};
template <>
constexpr auto row<ToolUseEnd> =
    Row<UpdateKind::ToolUseEnd, Move<&ToolUseEnd::tool_use_id, &SessionUpdate::tool_use_id>>{};
template <>
constexpr auto row<ModeChange> = Row<UpdateKind::ModeChange, Move<&ModeChange::mode_id, &SessionUpdate::mode_id>>{};
template <>
constexpr auto row<PlanUpdate> = Row<UpdateKind::Plan, Move<&PlanUpdate::plan_json, &SessionUpdate::plan_json>>{};
template <>
constexpr auto row<ConfigUpdate> =
    Row<UpdateKind::ConfigUpdate, Move<&ConfigUpdate::config_json, &SessionUpdate::config_json>>{};
template <>
constexpr auto row<CommandsUpdate> =
    Row<UpdateKind::CommandsUpdate, Move<&CommandsUpdate::commands_json, &SessionUpdate::commands_json>>{};
template <>
constexpr auto row<UsageUpdate> = Row<UpdateKind::Usage, Move<&UsageUpdate::usage_json, &SessionUpdate::usage_json>>{};
template <>
constexpr auto row<SessionInfoUpdate> =
    Row<UpdateKind::SessionInfo, Move<&SessionInfoUpdate::session_info_json, &SessionUpdate::session_info_json>>{};

// The row's Moves unpack into matching packs of From and To members, and the fold moves each pair
// in the row's order.
template <UpdateKind Kind, auto... From, auto... To, class Item>
SessionUpdate fill(Row<Kind, Move<From, To>...>, Item& item) {
    SessionUpdate u;
    u.kind = Kind;
    ((u.*To = std::move(item.*From)), ...);
    return u;
}

// The two items whose value is more than their strings moved: the end of a turn gives Done only with a stop
// reason, and an extension notification's text is made here.
std::optional<SessionUpdate> value_of(TurnEnd& e) {
    if (!e.stop_reason) return std::nullopt;
    SessionUpdate u;
    u.kind = UpdateKind::Done;
    u.stop_reason = std::move(e.stop_reason);
    return u;
}

std::optional<SessionUpdate> value_of(ExtNotification& n) {
    SessionUpdate u;
    u.kind = UpdateKind::RateLimit;
    u.rate_limit_json = rate_limit_json(n.method, n.params);
    return u;
}

// For TurnEnd and ExtNotification, the plain overloads above are exact non-template matches and
// are chosen over this template.
template <class Item>
std::optional<SessionUpdate> value_of(Item& item) {
    return fill(row<Item>, item);
}

}  // namespace

std::optional<SessionUpdate> session_update_value(UpdateItem&& item) {
    // The named parameter is an lvalue here, so each alternative binds to `auto&` and is moved
    // from in place.
    return std::visit([](auto& i) { return value_of(i); }, item);
}

std::string rate_limit_json(std::string_view method, std::string_view params) {
    std::string out = "{\"method\":";
    json::write_string(out, method);
    out += ",\"params\":";
    // Params that parse as JSON are written again from the parsed value, and those that do not
    // parse become null; for example, method "m" with params that fail to parse gives
    // {"method":"m","params":null}.
    auto parsed = json::parse(params);
    if (parsed)
        json::write(out, *parsed);
    else
        out += "null";
    out += '}';
    return out;
}

}  // namespace sdk
