/*
 * Turns one decoded session update into zero, one or two update items, moving strings out of the
 * update where it can. It also writes the usage and session-info JSON by hand. `update_items`
 * switches on the update's kind. User message chunks, and chunks that are not text, give nothing.
 * A tool-call update with a final status gives the update followed by a `ToolUseEnd` of the same
 * id. Each other kind gives exactly one item, so `UpdateItems`' two slots hold the largest case.
 */
#include "sdk/client/updates/update_items.hpp"

#include <string>

#include "acp/config_option.hpp"
#include "acp/tool_call_content.hpp"
#include "json/write.hpp"

namespace sdk {
namespace {

using Kind = acp::SessionUpdate::Kind;

// The text of a text block, moved out; nullptr for any other block.
std::string* text_of(acp::ContentChunk& chunk) {
    // Points into the chunk so the caller can move the text out instead of copying it.
    auto* text = std::get_if<acp::TextContent>(&chunk.content.value);
    return text != nullptr ? &text->text : nullptr;
}

ToolUseStart tool_use_start(acp::ToolCall&& call) {
    std::string input;
    // No raw input leaves the input empty; otherwise it is the input serialized as JSON.
    if (call.raw_input) input = json::to_string(*call.raw_input);
    // The title is moved. The id and the display names of kind and status are copied into owned
    // strings.
    return ToolUseStart{std::move(call.title), std::move(input), std::string(call.tool_call_id.str()),
                        std::string(acp::display_name(call.kind)), std::string(acp::display_name(call.status))};
}

template <class List>
std::optional<std::string> list_text(const std::optional<List>& list) {
    // An absent list stays absent, so it is never confused with an empty list's text.
    if (!list) return std::nullopt;
    return acp::serialize_list(*list);
}

// Writes the value as an escaped JSON string, or a literal `null` when it holds none.
void write_tri(std::string& out, const acp::TriState<std::string>& value) {
    if (value.has_value())
        json::write_string(out, *value);
    else
        out += "null";
}

}  // namespace

std::string session_info_json(const acp::SessionInfoUpdate& info) {
    // For example, a title of "Plan" with no `updated_at` gives
    // `{"title":"Plan","updated_at":null}`.
    std::string out = "{\"title\":";
    write_tri(out, info.title);
    out += ",\"updated_at\":";
    write_tri(out, info.updated_at);
    out += '}';
    return out;
}

std::string usage_json(const acp::UsageUpdate& usage) {
    std::string out = "{\"cost\":";
    // No cost gives `"cost":null`. For example: `{"cost":null,"size":100,"used":40}`.
    if (usage.cost) {
        out += "{\"amount\":";
        json::write_float(out, usage.cost->amount);
        out += ",\"currency\":";
        json::write_string(out, usage.cost->currency);
        out += '}';
    } else {
        out += "null";
    }
    out += ",\"size\":";
    json::write_uint(out, usage.size);
    out += ",\"used\":";
    json::write_uint(out, usage.used);
    out += '}';
    return out;
}

UpdateItems update_items(acp::SessionUpdate&& update) {
    UpdateItems out;
    switch (update.kind()) {
    case Kind::UserMessageChunk:
        // User message chunks are not streamed on.
        break;
    case Kind::AgentMessageChunk:
        if (std::string* text = text_of(update.get<Kind::AgentMessageChunk>())) out.push(TextDelta{std::move(*text)});
        break;
    case Kind::AgentThoughtChunk:
        if (std::string* text = text_of(update.get<Kind::AgentThoughtChunk>()))
            out.push(ThoughtDelta{std::move(*text)});
        break;
    case Kind::ToolCall:
        out.push(tool_use_start(std::move(update.get<Kind::ToolCall>())));
        break;
    case Kind::ToolCallUpdate: {
        const acp::ToolCallUpdate& call = update.get<Kind::ToolCallUpdate>();
        const auto& status = call.fields.status;
        std::optional<std::string> printed_status;
        // The status is printed only when the update carries one; otherwise `tool_status` stays
        // absent.
        if (status) printed_status.emplace(acp::display_name(*status));
        ToolUseUpdate item{std::string(call.tool_call_id.str()), std::move(printed_status),
                           list_text(call.fields.content), list_text(call.fields.locations)};
        // The id is copied before the item is moved away, because the end item needs it
        // afterwards. The update goes first, then the end.
        if (status && acp::is_final(*status)) {
            std::string id = item.tool_use_id;
            out.push(std::move(item));
            out.push(ToolUseEnd{std::move(id)});
        } else {
            out.push(std::move(item));
        }
        break;
    }
    case Kind::Plan:
        out.push(PlanUpdate{acp::serialize_list(update.get<Kind::Plan>().entries)});
        break;
    case Kind::AvailableCommandsUpdate:
        out.push(CommandsUpdate{acp::serialize_list(update.get<Kind::AvailableCommandsUpdate>().available_commands)});
        break;
    case Kind::CurrentModeUpdate:
        out.push(ModeChange{std::string(update.get<Kind::CurrentModeUpdate>().current_mode_id.str())});
        break;
    case Kind::ConfigOptionUpdate:
        out.push(ConfigUpdate{acp::config_options_json(update.get<Kind::ConfigOptionUpdate>().config_options)});
        break;
    case Kind::SessionInfoUpdate:
        out.push(SessionInfoUpdate{session_info_json(update.get<Kind::SessionInfoUpdate>())});
        break;
    case Kind::UsageUpdate:
        out.push(UsageUpdate{usage_json(update.get<Kind::UsageUpdate>())});
        break;
    }
    return out;
}

UpdateItem ext_notification_item(const acp::ExtNotification& notification) {
    // Both are copied into owned strings; the params stay raw text, unparsed.
    return ExtNotification{std::string(notification.method_name()), std::string(notification.params_text())};
}

}  // namespace sdk
