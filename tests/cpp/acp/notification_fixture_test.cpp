// The agent's notifications and permission requests from tests/fixtures/acp, each decoded the way
// the connection's handlers decode it and compared with the read (or the failure) it must give.
//
// A decoded record is described as a JSON object of its fields; list members and `_meta` appear
// as the exact compact texts their writers give Python, enumerations by their display names. A
// fixture's "expect" names the fields it checks (nested objects likewise), or "parse_error", or
// "not_handled". An update of a kind, or with a content block type, from a newer protocol revision
// is described as the kind "Unknown" with what was unknown and its tag.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acp/config_option.hpp"
#include "acp/permission.hpp"
#include "acp/session_notification.hpp"
#include "json/json.hpp"
#include "json/reader.hpp"
#include "fixture_file.hpp"

namespace acp {
namespace {

using tavo::jsonrpc::Error;
using Kind = SessionUpdate::Kind;

using fixtures::load_jsonl;

// ---- describing decoded records ---------------------------------------------------------------

json::Value text_or_null(const std::optional<json::Object>& meta) {
    // Meta is described as its compact JSON text, a string, so fixtures compare it exactly; absent
    // meta is null.
    return meta ? json::Value(json::to_string(json::Value(*meta))) : json::Value();
}

// The same for any optional value, such as raw_input and raw_output.
json::Value text_or_null(const std::optional<json::Value>& v) {
    return v ? json::Value(json::to_string(*v)) : json::Value();
}

// A list is described by the one string its writer gives for the whole list.
template <class T>
json::Value list_text(const std::vector<T>& items) {
    return json::Value(serialize_list(items));
}

template <class T>
json::Value list_text_or_null(const std::optional<std::vector<T>>& items) {
    return items ? list_text(*items) : json::Value();
}

// Enumerations are compared by display name; an absent one is null.
template <class E>
json::Value display_or_null(const std::optional<E>& e) {
    return e ? json::Value(display_name(*e)) : json::Value();
}

// The three states stay apart in the description as "Undefined", "Null" or ["Value", text], so a
// fixture can tell undefined from null.
json::Value tri(const TriState<std::string>& t) {
    if (t.is_undefined()) return "Undefined";
    if (t.is_null()) return "Null";
    return json::Value(json::Array{"Value", *t});
}

// Keys are the fixtures' names for the fields. The tool's kind goes under tool_kind because
// describing a notification writes its own kind into the same object and would overwrite a member
// of that name.
json::Object describe(const ToolCall& t) {
    return {{"tool_call_id", t.tool_call_id.str()},
            {"title", t.title},
            {"tool_kind", display_name(t.kind)},
            {"status", display_name(t.status)},
            {"content", list_text(t.content)},
            {"locations", list_text(t.locations)},
            {"raw_input", text_or_null(t.raw_input)},
            {"raw_output", text_or_null(t.raw_output)},
            {"meta", text_or_null(t.meta)}};
}

// Each field of an update is optional, so an absent one is described as null rather than left out,
// and a fixture can check that it was not sent. Meta comes from the update itself, not from
// fields.
json::Object describe(const ToolCallUpdate& u) {
    const ToolCallUpdateFields& f = u.fields;
    return {{"tool_call_id", u.tool_call_id.str()},
            {"tool_kind", display_or_null(f.kind)},
            {"status", display_or_null(f.status)},
            {"title", f.title ? json::Value(*f.title) : json::Value()},
            {"content", list_text_or_null(f.content)},
            {"locations", list_text_or_null(f.locations)},
            {"raw_input", text_or_null(f.raw_input)},
            {"raw_output", text_or_null(f.raw_output)},
            {"meta", text_or_null(u.meta)}};
}

json::Object describe_payload(const SessionUpdate& update) {
    switch (update.kind()) {
    case Kind::UserMessageChunk:
    case Kind::AgentMessageChunk:
    // The three chunk kinds carry the same ContentChunk; the lookup for the kind in hand gives the
    // chunk, whose content is then written in its text form.
    case Kind::AgentThoughtChunk: {
        const ContentChunk* chunk = update.get_if<Kind::UserMessageChunk>();
        if (chunk == nullptr) chunk = update.get_if<Kind::AgentMessageChunk>();
        if (chunk == nullptr) chunk = update.get_if<Kind::AgentThoughtChunk>();
        std::string content;
        chunk->content.serialize(content);
        return {{"content", content}, {"meta", text_or_null(chunk->meta)}};
    }
    case Kind::ToolCall:
        return describe(update.get<Kind::ToolCall>());
    case Kind::ToolCallUpdate:
        return describe(update.get<Kind::ToolCallUpdate>());
    case Kind::Plan: {
        const Plan& p = update.get<Kind::Plan>();
        return {{"entries", list_text(p.entries)}, {"meta", text_or_null(p.meta)}};
    }
    case Kind::AvailableCommandsUpdate: {
        const auto& c = update.get<Kind::AvailableCommandsUpdate>();
        return {{"commands", list_text(c.available_commands)}, {"meta", text_or_null(c.meta)}};
    }
    case Kind::CurrentModeUpdate: {
        const auto& m = update.get<Kind::CurrentModeUpdate>();
        return {{"mode_id", m.current_mode_id.str()}, {"meta", text_or_null(m.meta)}};
    }
    case Kind::ConfigOptionUpdate: {
        const auto& c = update.get<Kind::ConfigOptionUpdate>();
        // The option list is described by its config_options_json text.
        return {{"options", config_options_json(c.config_options)}, {"meta", text_or_null(c.meta)}};
    }
    case Kind::SessionInfoUpdate: {
        const auto& i = update.get<Kind::SessionInfoUpdate>();
        return {{"title", tri(i.title)}, {"updated_at", tri(i.updated_at)}, {"meta", text_or_null(i.meta)}};
    }
    case Kind::UsageUpdate: {
        const auto& u = update.get<Kind::UsageUpdate>();
        // cost stays null when the update has none, and otherwise is an object of amount and
        // currency.
        json::Value cost;
        if (u.cost) cost = json::Object{{"amount", u.cost->amount}, {"currency", u.cost->currency}};
        return {{"used", u.used}, {"size", u.size}, {"cost", cost}, {"meta", text_or_null(u.meta)}};
    }
    }
    // Reached only for a kind that none of the cases names; the payload is then an empty object.
    return {};
}

// Indexed by the numeric value of Kind, so the order must follow the enumeration: the user
// message, agent message and agent thought chunks are 0, 1 and 2, as the plain-chunk test checks.
constexpr std::string_view kind_names[] = {
    "UserMessageChunk",        "AgentMessageChunk", "AgentThoughtChunk",  "ToolCall",          "ToolCallUpdate", "Plan",
    "AvailableCommandsUpdate", "CurrentModeUpdate", "ConfigOptionUpdate", "SessionInfoUpdate", "UsageUpdate",
};

// An update from a newer revision has no payload to describe: only what was unknown, its tag and
// the session are given, and expect is checked against just these.
json::Value describe(const SessionNotification& n) {
    if (n.unknown) {
        return json::Object{{"kind", "Unknown"},
                            {"unknown", n.unknown->what == UnknownUpdate::What::Kind ? "Kind" : "ContentType"},
                            {"tag", n.unknown->tag},
                            {"session_id", n.session_id.str()}};
    }
    // The payload is described first, then kind, session_id and notification_meta are set over it.
    json::Object out = describe_payload(n.update);
    out.insert_or_assign("kind", kind_names[static_cast<std::size_t>(n.update.kind())]);
    out.insert_or_assign("session_id", n.session_id.str());
    out.insert_or_assign("notification_meta", text_or_null(n.meta));
    return out;
}

// An extension notification is described by its method and its params text.
json::Value describe(const AgentNotification& n) {
    if (const auto* session = std::get_if<SessionNotification>(&n.value)) return describe(*session);
    const auto& ext = std::get<ExtNotification>(n.value);
    return json::Object{{"kind", "Ext"}, {"method", ext.method_name()}, {"params", ext.params_text()}};
}

// Each option is a four-element array of id, name, kind display name and meta text, so options
// compare by position.
json::Value describe(const RequestPermissionRequest& r) {
    json::Array options;
    for (const PermissionOption& o : r.options) {
        options.push_back(json::Array{o.option_id.str(), o.name, display_name(o.kind), text_or_null(o.meta)});
    }
    return json::Object{{"session_id", r.session_id.str()},
                        {"tool_call", describe(r.tool_call)},
                        {"options", std::move(options)},
                        {"meta", text_or_null(r.meta)}};
}

// Every member of `expected` must be in `actual` with an equal value; objects compare likewise,
// member by member, so a fixture names only what it checks.
void expect_subset(const json::Value& expected, const json::Value& actual, const std::string& path) {
    // Only objects recurse, and extra members of actual are ignored. An array or scalar must match
    // whole as compact text, so a fixture naming a list names all of it. path grows by .key, so a
    // failure says where.
    if (expected.is_object() && actual.is_object()) {
        for (const json::Member& m : expected.as_object()) {
            const json::Value* found = actual.find(m.key);
            if (found == nullptr) {
                ADD_FAILURE() << path << "." << m.key << " is not described";
                continue;
            }
            expect_subset(m.value, *found, path + "." + m.key);
        }
        return;
    }
    EXPECT_EQ(json::to_string(expected), json::to_string(actual)) << "at " << path;
}

// The outcome word, or empty when expect is an object of fields to check.
std::string expectation(const json::Value& fixture) {
    const json::Value* e = fixture.find("expect");
    return e != nullptr && e->is_string() ? e->as_string() : std::string();
}

// ---- the tables -------------------------------------------------------------------------------

TEST(NotificationFixtures, EachNotificationDecodesToItsExpectedRead) {
    // Each line carries name, method, params and expect.
    for (const json::Value& fixture : load_jsonl("notifications.jsonl")) {
        const std::string& name = fixture.find("name")->as_string();
        const std::string& method = fixture.find("method")->as_string();
        const json::Value& params = *fixture.find("params");
        const json::Value& expect = *fixture.find("expect");
        SCOPED_TRACE(name);

        // The chain's decode yields one of three results: NotMine for a method no handler claims,
        // Error, or the decoded AgentNotification.
        auto decoded = decode_agent_notification(method, params);
        const std::string outcome = expectation(fixture);
        if (outcome == "not_handled") {
            EXPECT_TRUE(std::holds_alternative<tavo::jsonrpc::NotMine>(decoded));
        } else if (outcome == "parse_error") {
            const Error* error = std::get_if<Error>(&decoded);
            EXPECT_NE(error, nullptr);
            if (error == nullptr) continue;
            EXPECT_EQ(*error, Error::parse_error());  // -32700 "Parse error", no data
        } else {
            const auto* notification = std::get_if<AgentNotification>(&decoded);
            // The streamed text tells which of the other two alternatives came back.
            EXPECT_NE(notification, nullptr)
                << (std::holds_alternative<Error>(decoded) ? "parse error" : "not handled");
            if (notification == nullptr) continue;
            expect_subset(expect, describe(*notification), "expect");
        }

        // The first handler of the chain claims exactly "session/update" and decodes it the same way.
        auto direct = tavo::jsonrpc::NotificationDecoding<SessionNotification>::decode(method, params);
        // Any other method must be left to later handlers of the chain.
        if (method != "session/update") {
            EXPECT_TRUE(std::holds_alternative<tavo::jsonrpc::NotMine>(direct));
        } else if (outcome == "parse_error") {
            // Only the alternative is checked here; the exact error was already checked on the
            // chain's result above.
            EXPECT_TRUE(std::holds_alternative<Error>(direct));
        } else {
            const auto* notification = std::get_if<SessionNotification>(&direct);
            EXPECT_NE(notification, nullptr);
            if (notification == nullptr) continue;
            expect_subset(expect, describe(*notification), "expect");
        }
    }
}

// The chunk in its plainest form (the bulk of a turn), read straight from the parsed line, is the record the full
// reader gives it, for each chunk kind, in any member order and for texts that need unescaping; shapes just beside
// it (a member more or of another kind) are left to the full reader, which fails them, skips them as unknown or
// reads them.
TEST(NotificationFixtures, PlainChunksAndTheirNearMissesReadAsTheFullReaderReadsThem) {
    // index is the Kind value the chunk must read as.
    struct Plain {
        const char* kind;
        std::size_t index;
        const char* text_json;
        std::string text;
    };
    const Plain plain[] = {
        {"agent_message_chunk", 1, R"("word ")", "word "},
        {"agent_thought_chunk", 2, R"("")", ""},
        {"user_message_chunk", 0, R"("a\"b\u00e9\n")", "a\"b\u00e9\n"},
    };
    for (const Plain& p : plain) {
        SCOPED_TRACE(p.kind);
        // The plainest shape: sessionId, then update holding sessionUpdate and a text content
        // block, and nothing more.
        const std::string line = std::string(R"({"sessionId":"s1","update":{"sessionUpdate":")") + p.kind +
                                 R"(","content":{"type":"text","text":)" + p.text_json + "}}}";
        // The full reader, from a fully parsed value, gives the record the fast path is held to.
        auto read = SessionNotification::parse_params(*json::parse(line));
        ASSERT_TRUE(read.has_value());
        // fast_parse_view gives a view of the parsed line that read_plain_chunk reads straight
        // from; it returns true and fills direct when the line has the plain shape.
        json::Reader reader;
        SessionNotification direct;
        ASSERT_TRUE(SessionNotification::read_plain_chunk(*reader.fast_parse_view(line), direct));
        // debug_text of both records must match, so the fast path may not differ in any field.
        EXPECT_EQ(debug_text(direct), debug_text(*read));
        EXPECT_EQ(direct.update.kind(), static_cast<Kind>(p.index));
        // The same members the other way round.
        const std::string reversed = std::string(R"({"update":{"content":{"text":)") + p.text_json +
                                     R"(,"type":"text"},"sessionUpdate":")" + p.kind + R"("},"sessionId":"s1"})";
        SessionNotification direct_reversed;
        ASSERT_TRUE(SessionNotification::read_plain_chunk(*reader.fast_parse_view(reversed), direct_reversed));
        EXPECT_EQ(debug_text(direct_reversed), debug_text(*read));
        // The expected record is built by hand so that the full reader is checked too, not only
        // taken as the reference: the text unescaped, and the chunk placed by emplace at the
        // kind's index.
        SessionNotification expected;
        expected.session_id = SessionId("s1");
        ContentChunk chunk{ContentBlock::text(p.text), std::nullopt};
        switch (p.index) {
        case 0:
            expected.update.value.emplace<0>(std::move(chunk));
            break;
        case 1:
            expected.update.value.emplace<1>(std::move(chunk));
            break;
        default:
            expected.update.value.emplace<2>(std::move(chunk));
            break;
        }
        EXPECT_EQ(debug_text(*read), debug_text(expected));
        EXPECT_EQ(read->update.kind(), static_cast<Kind>(p.index));
        // A plain chunk has neither notification meta nor an unknown part.
        EXPECT_FALSE(read->meta || read->unknown);
    }
    // Chunks of several sessions in turn each keep their own session's id.
    json::Reader reader;
    for (const char* session : {"s1", "s2", "s2", "", "s1"}) {
        const std::string line =
            std::string(R"({"sessionId":")") + session +
            R"(","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}}})";
        SessionNotification direct;
        ASSERT_TRUE(SessionNotification::read_plain_chunk(*reader.fast_parse_view(line), direct));
        EXPECT_EQ(direct.session_id.str(), session);
    }

    struct NearMiss {
        const char* params;
        const char* outcome;  // "parse_error", "unknown", or "read" (with meta or annotations kept)
    };
    // Each row differs from the plain shape by one thing: a mistyped sessionId or text, another
    // block type, a repeated tag, an unknown update kind or block type, or a _meta on the block or
    // the notification.
    const NearMiss near_misses[] = {
        {R"({"sessionId":5,"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}}})",
         "parse_error"},
        {R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":5}}})",
         "parse_error"},
        {R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"image","text":"a"}}})",
         "parse_error"},
        {R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","type":"text"}}})",
         "parse_error"},
        {R"({"sessionId":"s","update":{"sessionUpdate":"future_chunk","content":{"type":"text","text":"a"}}})",
         "unknown"},
        {R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"future","text":"a"}}})",
         "unknown"},
        {R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a",)"
         R"("_meta":{"k":1}}}})",
         "read"},
        {R"({"_meta":{"k":1},"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk",)"
         R"("content":{"type":"text","text":"a"}}})",
         "read"},
    };
    for (const NearMiss& n : near_misses) {
        SCOPED_TRACE(n.params);
        json::Reader reader;
        SessionNotification direct;
        // The fast path must decline every near miss, leaving the outcome to the full reader.
        EXPECT_FALSE(SessionNotification::read_plain_chunk(*reader.fast_parse_view(n.params), direct));
        auto read = SessionNotification::parse_params(*json::parse(n.params));
        const std::string outcome = n.outcome;
        if (outcome == "parse_error") {
            EXPECT_FALSE(read.has_value());
            continue;
        }
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->unknown.has_value(), outcome == "unknown");
        if (outcome == "read") {
            // A read near miss carries meta on the block or on the notification, and the full
            // reader must keep it.
            const auto& block = std::get<TextContent>(read->update.get<Kind::AgentMessageChunk>().content.value);
            EXPECT_TRUE(read->meta || block.meta);
        }
    }
}

// Each request reads to the described fields, or else fails as the bare parse error.
TEST(NotificationFixtures, EachPermissionRequestReadsAsExpected) {
    for (const json::Value& fixture : load_jsonl("permission_requests.jsonl")) {
        const std::string& name = fixture.find("name")->as_string();
        SCOPED_TRACE(name);
        auto read = tavo::jsonrpc::RequestDecoding<RequestPermissionRequest>::parse_params(*fixture.find("params"));
        if (expectation(fixture) == "parse_error") {
            EXPECT_FALSE(read.has_value());
            if (read.has_value()) continue;
            EXPECT_EQ(read.error(), Error::parse_error());
        } else {
            // display() is called only when the read failed, since gtest streams the message only
            // on failure.
            EXPECT_TRUE(read.has_value()) << read.error().display();
            if (!read.has_value()) continue;
            expect_subset(*fixture.find("expect"), describe(*read), "expect");
        }
    }
}

}  // namespace
}  // namespace acp
