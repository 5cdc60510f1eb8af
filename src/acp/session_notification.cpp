#include "acp/session_notification.hpp"

#include "acp/record_table.hpp"
#include "json/write.hpp"

namespace acp {

ACP_DEFINE_RECORD(SessionNotification, "SessionNotification", required<&SessionNotification::session_id>("sessionId"),
                  required<&SessionNotification::update>("update"), meta<&SessionNotification::meta>())

namespace {

// The member `key` of `object` when it is a string; nullptr otherwise.
const std::string* string_member(const json::Object& object, std::string_view key) {
    const json::Value* v = object.find(key);
    return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

// The streamed chunk in its plainest form, which is most of what an agent sends during a turn:
//   {"sessionId":..,"update":{"content":{"text":..,"type":"text"},"sessionUpdate":"<kind>_chunk"}}
// with no other member at any depth. It is read directly; every other shape goes through the record engine,
// which reads this one to the same record.
std::optional<SessionNotification> read_plain_chunk(const json::Value& params) {
    if (!params.is_object() || params.as_object().size() != 2) return std::nullopt;
    const json::Object& outer = params.as_object();
    const std::string* session_id = string_member(outer, "sessionId");
    const json::Value* update = outer.find("update");
    if (session_id == nullptr || update == nullptr || !update->is_object() || update->as_object().size() != 2)
        return std::nullopt;
    const std::string* kind = string_member(update->as_object(), "sessionUpdate");
    const json::Value* content = update->as_object().find("content");
    if (kind == nullptr || content == nullptr || !content->is_object() || content->as_object().size() != 2)
        return std::nullopt;
    const std::string* type = string_member(content->as_object(), "type");
    const std::string* text = string_member(content->as_object(), "text");
    if (type == nullptr || *type != "text" || text == nullptr) return std::nullopt;
    ContentChunk chunk{ContentBlock::text(*text), std::nullopt};
    SessionNotification out;
    if (*kind == "agent_message_chunk")
        out.update.value.emplace<static_cast<std::size_t>(SessionUpdate::Kind::AgentMessageChunk)>(std::move(chunk));
    else if (*kind == "agent_thought_chunk")
        out.update.value.emplace<static_cast<std::size_t>(SessionUpdate::Kind::AgentThoughtChunk)>(std::move(chunk));
    else if (*kind == "user_message_chunk")
        out.update.value.emplace<static_cast<std::size_t>(SessionUpdate::Kind::UserMessageChunk)>(std::move(chunk));
    else
        return std::nullopt;
    out.session_id = SessionId(*session_id);
    return out;
}

}  // namespace

std::expected<SessionNotification, tavo::jsonrpc::Error> SessionNotification::parse_params(const json::Value& params) {
    if (auto chunk = read_plain_chunk(params)) return std::move(*chunk);
    // Read straight from the connection's value tree: the payload beneath the tag is read in the
    // buffered mode without first copying it into a buffered value.
    SessionNotification out;
    Ctx c;
    if (Codec<SessionNotification>::read(Node(params), out, c)) return out;
    if (c.error.kind == ErrorKind::UnknownVariant) {
        // Only the two tags that newer revisions extend; an unknown status, priority or tool-call
        // content type still makes the update malformed.
        const std::string_view of = c.error.unknown_tag_of;
        if (of == Codec<SessionUpdate>::spec().name || of == Codec<ContentBlock>::spec().name) {
            const auto what =
                of == Codec<SessionUpdate>::spec().name ? UnknownUpdate::What::Kind : UnknownUpdate::What::ContentType;
            return SessionNotification{
                std::move(out.session_id), {}, std::nullopt, UnknownUpdate{what, std::move(c.error.unknown_tag)}};
        }
    }
    return std::unexpected(tavo::jsonrpc::Error::parse_error());
}

std::expected<ExtNotification, tavo::jsonrpc::Error> ExtNotification::parse_params(const json::Value& params) {
    // Writing a value tree cannot fail; the parse error stays part of the signature for the
    // decoders that share it.
    return ExtNotification{std::make_shared<const std::string>(),
                           std::make_shared<const std::string>(json::to_string(params))};
}

tavo::jsonrpc::Decoded<AgentNotification> decode_agent_notification(std::string_view method,
                                                                    const json::Value& params) {
    if (method == session_update_method) {
        auto read = SessionNotification::parse_params(params);
        if (!read) return std::move(read.error());
        return AgentNotification{std::move(*read)};
    }
    if (!method.empty() && method.front() == '_') {
        auto read = ExtNotification::parse_params(params);
        if (!read) return std::move(read.error());
        read->method = std::make_shared<const std::string>(method.substr(1));
        return AgentNotification{std::move(*read)};
    }
    return tavo::jsonrpc::NotMine{};
}

std::string debug_text(const SessionNotification& n) {
    std::string out = "SessionNotification";
    if (n.unknown) {
        out += n.unknown->what == UnknownUpdate::What::Kind ? "{unknown kind " : "{unknown content type ";
        json::write_string(out, n.unknown->tag);
        out += '}';
        return out;
    }
    Codec<SessionNotification>::write_text(n, out);
    return out;
}

std::string debug_text(const AgentNotification& n) {
    if (const auto* session = std::get_if<SessionNotification>(&n.value)) {
        return "SessionNotification(" + debug_text(*session) + ")";
    }
    const auto& ext = std::get<ExtNotification>(n.value);
    std::string out = "ExtNotification(ExtNotification{method:";
    json::write_string(out, ext.method_name());
    out += ",params:";
    out += ext.params_text();
    out += "})";
    return out;
}

}  // namespace acp

namespace tavo::jsonrpc {

Decoded<acp::SessionNotification> NotificationDecoding<acp::SessionNotification>::decode(std::string_view method,
                                                                                         const json::Value& params) {
    if (method != acp::session_update_method) return NotMine{};
    auto read = acp::SessionNotification::parse_params(params);
    if (!read) return std::move(read.error());
    return std::move(*read);
}

}  // namespace tavo::jsonrpc
