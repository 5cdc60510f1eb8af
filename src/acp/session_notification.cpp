/*
 * Turns the params of incoming agent notifications into typed values. decode_agent_notification
 * routes on the method name. "session/update" goes through SessionNotification::parse_params,
 * which runs the full record codec and falls back to an UnknownUpdate only when the unknown tag
 * belongs to SessionUpdate or ContentBlock. A method starting with "_" keeps its params as compact
 * text in an ExtNotification. read_plain_chunk is a narrower reader for the common text-chunk
 * shape, and callers turn to parse_params when it returns false. debug_text renders either result
 * for traces.
 */
#include "acp/session_notification.hpp"

#include "acp/record_table.hpp"
#include "json/write.hpp"

namespace acp {

ACP_DEFINE_RECORD(SessionNotification, "SessionNotification", required<&SessionNotification::session_id>("sessionId"),
                  required<&SessionNotification::update>("update"), meta<&SessionNotification::meta>())

bool SessionNotification::read_plain_chunk(json::View params, SessionNotification& out) {
    if (!params.is_object()) return false;
    // exact_members yields the two members in the listed order, whatever their order in the text,
    // and nothing when any other member is present. This is what sends an update with "_meta" or
    // extra fields to the full reader.
    auto outer = params.exact_members<2>({"sessionId", "update"});
    if (!outer || !(*outer)[0].is_string() || !(*outer)[1].is_object()) return false;
    auto [session_id, update] = *outer;
    auto inner = update.exact_members<2>({"sessionUpdate", "content"});
    if (!inner || !(*inner)[0].is_string() || !(*inner)[1].is_object()) return false;
    auto [kind, content] = *inner;
    auto block = content.exact_members<2>({"type", "text"});
    // Only a block whose type is "text" qualifies; an image block or any other type returns false
    // here.
    if (!block || !(*block)[0].is_string() || (*block)[0].as_string() != "text" || !(*block)[1].is_string())
        return false;
    const json::View text = (*block)[1];
    // The chunk gets no meta, because an exact-members match has already ruled out "_meta" at
    // every depth.
    ContentChunk chunk{ContentBlock::text(std::string(text.as_string())), std::nullopt};
    const std::string_view name = kind.as_string();
    if (name == "agent_message_chunk") {
        // The emplace goes by index because three alternatives share the ContentChunk type, so
        // emplacing by type would be ambiguous. For example, AgentMessageChunk is index 1.
        out.update.value.emplace<static_cast<std::size_t>(SessionUpdate::Kind::AgentMessageChunk)>(std::move(chunk));
    } else if (name == "agent_thought_chunk") {
        out.update.value.emplace<static_cast<std::size_t>(SessionUpdate::Kind::AgentThoughtChunk)>(std::move(chunk));
    } else if (name == "user_message_chunk") {
        out.update.value.emplace<static_cast<std::size_t>(SessionUpdate::Kind::UserMessageChunk)>(std::move(chunk));
    } else {
        // Every false return happens before `out` is written, so parse_params can start from an
        // untouched value.
        return false;
    }
    out.session_id = SessionId::read(session_id.as_string());
    return true;
}

std::expected<SessionNotification, tavo::jsonrpc::Error> SessionNotification::parse_params(const json::Value& params) {
    // Read straight from the connection's value tree: the payload beneath the tag is read in the
    // buffered mode without first copying it into a buffered value.
    SessionNotification out;
    Ctx c;
    // On failure c.error records why, and only that record decides whether the update is skipped
    // or rejected.
    if (Codec<SessionNotification>::read(Node(params), out, c)) return out;
    if (c.error.kind == ErrorKind::UnknownVariant) {
        // Only the two tags that newer revisions extend; an unknown status, priority or tool-call
        // content type still makes the update malformed.
        const std::string_view of = c.error.unknown_tag_of;
        // unknown_tag_of names the type whose tag was not recognised. It is matched against the
        // spec names of the two extensible tagged types.
        if (of == Codec<SessionUpdate>::spec().name || of == Codec<ContentBlock>::spec().name) {
            const auto what =
                of == Codec<SessionUpdate>::spec().name ? UnknownUpdate::What::Kind : UnknownUpdate::What::ContentType;
            // session_id comes from the partial read. The update stays default-constructed and
            // meta stays nullopt, so only the UnknownUpdate holds what the agent sent.
            return SessionNotification{
                std::move(out.session_id), {}, std::nullopt, UnknownUpdate{what, std::move(c.error.unknown_tag)}};
        }
    }
    // Any other failure, including an unknown tag of a different type, becomes a parse error with
    // no data.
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
    // The emptiness check comes first because calling front() on an empty view is undefined.
    if (!method.empty() && method.front() == '_') {
        auto read = ExtNotification::parse_params(params);
        if (!read) return std::move(read.error());
        // substr(1) drops the leading "_", so "_foo/bar" is stored as "foo/bar".
        read->method = std::make_shared<const std::string>(method.substr(1));
        return AgentNotification{std::move(*read)};
    }
    // Any other method is declined without its params being read.
    return tavo::jsonrpc::NotMine{};
}

std::string debug_text(const SessionNotification& n) {
    std::string out = "SessionNotification";
    // For an unknown update the tag is written as a JSON string instead of the record, because
    // `update` holds nothing of the agent's. For example, kind "x" gives
    // SessionNotification{unknown kind "x"}.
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
        // This wraps the inner form, so a trace reads SessionNotification(SessionNotification...).
        return "SessionNotification(" + debug_text(*session) + ")";
    }
    // std::get cannot fail here: the variant has two alternatives, and the first has already been
    // handled.
    const auto& ext = std::get<ExtNotification>(n.value);
    std::string out = "ExtNotification(ExtNotification{method:";
    // The stored name has no leading "_", so the trace shows it that way.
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
    // Unlike decode_agent_notification, this decoder declines "_" extension methods as well as
    // every method other than session/update.
    if (method != acp::session_update_method) return NotMine{};
    auto read = acp::SessionNotification::parse_params(params);
    if (!read) return std::move(read.error());
    return std::move(*read);
}

}  // namespace tavo::jsonrpc
