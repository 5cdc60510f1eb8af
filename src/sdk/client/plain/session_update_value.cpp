/*
 * Turns one streamed item into the flat SessionUpdate record: `session_update_value` visits the
 * item's alternative, tags the record with a kind and moves in only that kind's fields, leaving
 * the rest at their defaults. A turn end with no stop reason gives no record at all. An extension
 * notification becomes a RateLimit record whose JSON text `rate_limit_json` builds from the method
 * name and the parameters.
 */
#include "sdk/client/plain/session_update_value.hpp"

#include "json/json.hpp"

namespace sdk {
namespace {

SessionUpdate of_kind(UpdateKind kind) {
    SessionUpdate u;
    u.kind = kind;
    return u;
}

// Each overload takes its alternative by non-const reference and moves its fields out, so the
// visited item is spent afterwards; std::visit needs an overload for every alternative or it does
// not compile.
struct ToValue {
    std::optional<SessionUpdate> operator()(TextDelta& d) const {
        auto u = of_kind(UpdateKind::TextDelta);
        u.text = std::move(d.text);
        return u;
    }
    std::optional<SessionUpdate> operator()(ThoughtDelta& d) const {
        auto u = of_kind(UpdateKind::ThoughtDelta);
        u.text = std::move(d.text);
        return u;
    }
    std::optional<SessionUpdate> operator()(ToolUseStart& s) const {
        auto u = of_kind(UpdateKind::ToolUseStart);
        u.tool_name = std::move(s.tool_name);
        u.tool_input = std::move(s.tool_input);
        u.tool_use_id = std::move(s.tool_use_id);
        u.tool_kind = std::move(s.tool_kind);
        u.tool_status = std::move(s.tool_status);
        return u;
    }
    std::optional<SessionUpdate> operator()(ToolUseUpdate& t) const {
        auto u = of_kind(UpdateKind::ToolUseUpdate);
        u.tool_use_id = std::move(t.tool_use_id);
        u.tool_status = std::move(t.tool_status);
        u.tool_content = std::move(t.tool_content);
        u.tool_locations = std::move(t.tool_locations);
        return u;
    }
    std::optional<SessionUpdate> operator()(ToolUseEnd& e) const {
        auto u = of_kind(UpdateKind::ToolUseEnd);
        u.tool_use_id = std::move(e.tool_use_id);
        return u;
    }
    std::optional<SessionUpdate> operator()(ModeChange& m) const {
        auto u = of_kind(UpdateKind::ModeChange);
        u.mode_id = std::move(m.mode_id);
        return u;
    }
    std::optional<SessionUpdate> operator()(PlanUpdate& p) const {
        auto u = of_kind(UpdateKind::Plan);
        u.plan_json = std::move(p.plan_json);
        return u;
    }
    std::optional<SessionUpdate> operator()(ConfigUpdate& c) const {
        auto u = of_kind(UpdateKind::ConfigUpdate);
        u.config_json = std::move(c.config_json);
        return u;
    }
    std::optional<SessionUpdate> operator()(CommandsUpdate& c) const {
        auto u = of_kind(UpdateKind::CommandsUpdate);
        u.commands_json = std::move(c.commands_json);
        return u;
    }
    std::optional<SessionUpdate> operator()(UsageUpdate& g) const {
        auto u = of_kind(UpdateKind::Usage);
        u.usage_json = std::move(g.usage_json);
        return u;
    }
    std::optional<SessionUpdate> operator()(SessionInfoUpdate& i) const {
        auto u = of_kind(UpdateKind::SessionInfo);
        u.session_info_json = std::move(i.session_info_json);
        return u;
    }
    std::optional<SessionUpdate> operator()(TurnEnd& e) const {
        // A turn end without a stop reason yields nothing, so the caller gets an empty optional
        // rather than a Done record.
        if (!e.stop_reason) return std::nullopt;
        auto u = of_kind(UpdateKind::Done);
        u.stop_reason = std::move(e.stop_reason);
        return u;
    }
    std::optional<SessionUpdate> operator()(ExtNotification& n) const {
        auto u = of_kind(UpdateKind::RateLimit);
        u.rate_limit_json = rate_limit_json(n.method, n.params);
        return u;
    }
};

}  // namespace

// Inside the function the rvalue `item` is an lvalue, so the visitor's non-const reference
// overloads bind to it and move from the caller's item.
std::optional<SessionUpdate> session_update_value(UpdateItem&& item) { return std::visit(ToValue{}, item); }

// Builds an object with two members, e.g. method "m" and params {"a":1} give
// {"method":"m","params":{"a":1}}; the method is written as a JSON string, the params re-written
// from their parsed form.
std::string rate_limit_json(std::string_view method, std::string_view params) {
    std::string out = "{\"method\":";
    json::write_string(out, method);
    out += ",\"params\":";
    auto parsed = json::parse(params);
    // Params that do not parse as JSON become null instead of being copied raw, so the output
    // stays a JSON object.
    if (parsed)
        json::write(out, *parsed);
    else
        out += "null";
    out += '}';
    return out;
}

}  // namespace sdk
