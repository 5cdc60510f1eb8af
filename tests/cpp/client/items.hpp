// Update items as JSON objects, so that a test names them in one line each: the variant's name under
// "item", then its fields by name (an absent optional field is null).
#pragma once

#include <memory>
#include <string>

#include "json/json.hpp"
#include "sdk/client/updates/stream.hpp"
#include "sdk/client/updates/update.hpp"
#include "tavo/line_clock.hpp"

namespace sdk::testing {

// An empty optional becomes a JSON null instead of an empty string, so an expectation can tell an
// absent field from an empty one.
inline json::Value or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

// Each item becomes an object whose "item" key names its variant. Some of these names differ from
// the type: PlanUpdate is written "Plan", UsageUpdate "Usage" and SessionInfoUpdate "SessionInfo".
// Expected objects in tests must use these written names.
inline json::Object describe(const UpdateItem& item) {
    struct Describe {
        json::Object operator()(const TextDelta& d) const { return {{"item", "TextDelta"}, {"text", d.text}}; }
        json::Object operator()(const ThoughtDelta& d) const { return {{"item", "ThoughtDelta"}, {"text", d.text}}; }
        json::Object operator()(const ToolUseStart& s) const {
            // None of the start's fields is optional, so each is copied as it stands and none is
            // ever null.
            return {{"item", "ToolUseStart"},       {"tool_name", s.tool_name}, {"tool_input", s.tool_input},
                    {"tool_use_id", s.tool_use_id}, {"tool_kind", s.tool_kind}, {"tool_status", s.tool_status}};
        }
        json::Object operator()(const ToolUseUpdate& u) const {
            // The three optional fields go through or_null, so a field the agent left out compares
            // equal to a JSON null.
            return {{"item", "ToolUseUpdate"},
                    {"tool_use_id", u.tool_use_id},
                    {"tool_status", or_null(u.tool_status)},
                    {"tool_content", or_null(u.tool_content)},
                    {"tool_locations", or_null(u.tool_locations)}};
        }
        json::Object operator()(const ToolUseEnd& e) const {
            return {{"item", "ToolUseEnd"}, {"tool_use_id", e.tool_use_id}};
        }
        json::Object operator()(const ModeChange& m) const { return {{"item", "ModeChange"}, {"mode_id", m.mode_id}}; }
        json::Object operator()(const PlanUpdate& p) const { return {{"item", "Plan"}, {"plan_json", p.plan_json}}; }
        json::Object operator()(const ConfigUpdate& c) const {
            return {{"item", "ConfigUpdate"}, {"config_json", c.config_json}};
        }
        json::Object operator()(const CommandsUpdate& c) const {
            return {{"item", "CommandsUpdate"}, {"commands_json", c.commands_json}};
        }
        json::Object operator()(const UsageUpdate& u) const {
            return {{"item", "Usage"}, {"usage_json", u.usage_json}};
        }
        json::Object operator()(const SessionInfoUpdate& i) const {
            return {{"item", "SessionInfo"}, {"session_info_json", i.session_info_json}};
        }
        json::Object operator()(const TurnEnd& e) const {
            // A turn that ended without a stop reason shows a null "stop_reason".
            return {{"item", "TurnEnd"}, {"stop_reason", or_null(e.stop_reason)}};
        }
        json::Object operator()(const ExtNotification& n) const {
            return {{"item", "ExtNotification"}, {"method", n.method}, {"params", n.params}};
        }
    };
    // std::visit needs an overload for every alternative of UpdateItem. A new alternative with no
    // operator() here fails to compile instead of being described wrongly.
    return std::visit(Describe{}, item);
}

// This gives compact one-line text that a test can compare whole, for example
// {"item":"TextDelta","text":"Hi"}.
inline std::string describe_text(const UpdateItem& item) { return json::to_string(json::Value(describe(item))); }

// The mark of a request that went out before every line a test writes: they are all its turn's.
inline std::shared_ptr<tavo::jsonrpc::WrittenAt> written_first() {
    auto written = std::make_shared<tavo::jsonrpc::WrittenAt>();
    written->stamp(0);
    return written;
}

}  // namespace sdk::testing
