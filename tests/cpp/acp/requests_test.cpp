// What the client writes: the params of each typed request as they reach the wire, and the
// binding of each request to its method and result.
#include <gtest/gtest.h>

#include <string>

#include "acp/methods.hpp"
#include "json/json.hpp"

namespace acp {
namespace {

// Converts a typed request to its untyped message and returns only the params, rendered as JSON
// text. A failed conversion is recorded as a non-fatal failure and yields an empty string, so that
// table case also fails its comparison without aborting the rest of the table.
template <class Req>
std::string wire_params(const Req& request) {
    auto message = to_untyped_message(request);
    EXPECT_TRUE(message.has_value());
    return message ? json::to_string(message->params) : std::string();
}

// The default client handshake: both file-system capabilities and the terminal are false, the
// client info carries a null title, and the protocol version is 1. Every expected string in this
// file lists keys in ascending byte order, which puts `_meta` before any lowercase key.
TEST(Requests, InitializeParamsAreExactlyTheClientsHandshake) {
    auto message = to_untyped_message(client_initialize_request());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->method, "initialize");
    EXPECT_EQ(json::to_string(message->params),
              R"({"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},)"
              R"("clientInfo":{"name":"velotra-agent-sdk","title":null,"version":"0.1.0"},"protocolVersion":1})");
}

// Every record is built first and rendered inside the table. A bare InitializeRequest without
// client info leaves `clientInfo` out entirely, whereas the default handshake writes its `title`
// as null. An optional `_meta` that is present but empty is still written as `{}`, while an absent
// one is omitted.
TEST(Requests, WireFormsOfEachRecord) {
    InitializeRequest bare;
    bare.protocol_version = ProtocolVersion{1};
    Implementation titled = Implementation::make("n", "1");
    titled.title = "Title";
    InitializeRequest with_meta = client_initialize_request().with_client_info(titled);
    with_meta.meta = json::Object{{"x", 1}};
    with_meta.client_capabilities.fs.meta = json::Object{};

    // Even with no servers, `mcpServers` is written as an empty array; the absent meta leaves
    // `_meta` off the wire.
    NewSessionRequest new_session{"/work", {}, std::nullopt};
    NewSessionRequest new_session_meta{"/w", {}, json::Object{{"trace", true}}};
    // A stdio server writes its empty env as `[]` and carries no `type` key, unlike the http and
    // sse forms in McpServerForms.
    McpServer stdio{McpServerStdio{"files", "/bin/mcp", {"-v"}, {}, std::nullopt}};
    NewSessionRequest new_session_servers{"/w", {stdio}, std::nullopt};

    // Setting meta to an empty object is enough for `"_meta":{}` to appear, ahead of `prompt` by
    // key order.
    PromptRequest prompt = PromptRequest::make("s", {ContentBlock::text("hi")});
    prompt.meta = json::Object{};

    const struct {
        const char* name;
        std::string params;
        const char* expected;
    } cases[] = {
        {"initialize without client info", wire_params(bare),
         R"({"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},"protocolVersion":1})"},
        {"initialize with title and _meta", wire_params(with_meta),
         R"({"_meta":{"x":1},"clientCapabilities":{"fs":{"_meta":{},"readTextFile":false,"writeTextFile":false},"terminal":false},)"
         R"("clientInfo":{"name":"n","title":"Title","version":"1"},"protocolVersion":1})"},
        {"new session", wire_params(new_session), R"({"cwd":"/work","mcpServers":[]})"},
        {"new session with _meta first", wire_params(new_session_meta),
         R"({"_meta":{"trace":true},"cwd":"/w","mcpServers":[]})"},
        {"new session with a server", wire_params(new_session_servers),
         R"({"cwd":"/w","mcpServers":[{"args":["-v"],"command":"/bin/mcp","env":[],"name":"files"}]})"},
        {"load session", wire_params(LoadSessionRequest::make("s1", "/w")),
         R"({"cwd":"/w","mcpServers":[],"sessionId":"s1"})"},
        {"set mode", wire_params(SetSessionModeRequest::make("s", "m")), R"({"modeId":"m","sessionId":"s"})"},
        {"prompt", wire_params(prompt), R"({"_meta":{},"prompt":[{"text":"hi","type":"text"}],"sessionId":"s"})"},
        {"empty prompt", wire_params(PromptRequest::make("s", {})), R"({"prompt":[],"sessionId":"s"})"},
        {"cancel", wire_params(CancelNotification::make("s")), R"({"sessionId":"s"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.params, c.expected);
    }
}

// Each server has two renderings. `to_value` gives keys in ascending order. `to_text` gives
// declaration order, with `type` first for http and sse, no `type` for stdio, and `_meta` last. A
// null meta is left out of both, and an empty meta on an env entry is written as `{}`.
TEST(Requests, McpServerForms) {
    const McpServer servers[] = {
        {McpServerHttp{"a", "u", {{"h", "v", std::nullopt}}, std::nullopt}},
        {McpServerSse{"b", "w", {}, json::Object{{"k", "x"}}}},
        {McpServerStdio{"c", "cmd", {"x"}, {{"k", "v", json::Object{}}}, std::nullopt}},
    };
    const struct {
        const char* value;
        const char* text;
    } expected[] = {
        {R"({"headers":[{"name":"h","value":"v"}],"name":"a","type":"http","url":"u"})",
         R"({"type":"http","name":"a","url":"u","headers":[{"name":"h","value":"v"}]})"},
        {R"({"_meta":{"k":"x"},"headers":[],"name":"b","type":"sse","url":"w"})",
         R"({"type":"sse","name":"b","url":"w","headers":[],"_meta":{"k":"x"}})"},
        {R"({"args":["x"],"command":"cmd","env":[{"_meta":{},"name":"k","value":"v"}],"name":"c"})",
         R"({"name":"c","command":"cmd","args":["x"],"env":[{"name":"k","value":"v","_meta":{}}]})"},
    };
    for (std::size_t i = 0; i < std::size(servers); ++i) {
        EXPECT_EQ(json::to_string(to_value(servers[i])), expected[i].value);
        EXPECT_EQ(to_text(servers[i]), expected[i].text);
        // The text form reads back as the same server.
        auto again = parse_mcp_servers("[" + to_text(servers[i]) + "]");
        // gtest evaluates the streamed message only when the expectation fails, so `error()` is
        // read only for a failed parse; the `continue` then keeps index 0 from being dereferenced.
        EXPECT_TRUE(again) << again.error().message;
        if (!again) continue;
        EXPECT_EQ(json::to_string(to_value((*again)[0])), expected[i].value);
    }
}

// Each typed request and notification is bound to its JSON-RPC method name at compile time through
// the binding templates.
TEST(Requests, MethodNamesOfTheBinding) {
    using tavo::jsonrpc::NotificationBinding;
    using tavo::jsonrpc::RequestBinding;
    EXPECT_EQ(RequestBinding<InitializeRequest>::method, "initialize");
    EXPECT_EQ(RequestBinding<NewSessionRequest>::method, "session/new");
    EXPECT_EQ(RequestBinding<LoadSessionRequest>::method, "session/load");
    EXPECT_EQ(RequestBinding<SetSessionModeRequest>::method, "session/set_mode");
    EXPECT_EQ(RequestBinding<PromptRequest>::method, "session/prompt");
    EXPECT_EQ(NotificationBinding<CancelNotification>::method, "session/cancel");
    // Checked at compile time: PromptRequest satisfies the request concept and CancelNotification
    // the notification concept.
    static_assert(tavo::jsonrpc::TypedRequest<PromptRequest>);
    static_assert(tavo::jsonrpc::TypedNotification<CancelNotification>);
    // The untyped message built from a notification carries the same method name as its binding.
    EXPECT_EQ(to_untyped_message(CancelNotification::make("s"))->method, "session/cancel");
}

// Bytes that are not valid UTF-8 make the conversion fail with InvalidParams. This holds when they
// sit in a session's cwd (new or load) or in a stdio server's command. The error data includes the
// text naming the problem.
TEST(Requests, APathThatIsNotUtf8CannotBeWritten) {
    const std::string bad = "/tmp/\xff\xfe";
    McpServer server{McpServerStdio{"a", bad, {}, {}, std::nullopt}};
    for (auto message : {to_untyped_message(NewSessionRequest{bad, {}, std::nullopt}),
                         to_untyped_message(LoadSessionRequest::make("s", bad)),
                         to_untyped_message(NewSessionRequest{"/ok", {server}, std::nullopt})}) {
        ASSERT_FALSE(message);
        EXPECT_EQ(message.error().code, tavo::jsonrpc::ErrorCode::InvalidParams);
        ASSERT_TRUE(message.error().data.has_value());
        EXPECT_NE(json::to_string(*message.error().data).find("path contains invalid UTF-8 characters"),
                  std::string::npos);
    }
}

// Anything that does not read as a NewSessionResponse fails with the fixed ParseError: a string, a
// number, null, or `modes` set to null. The failure always carries the message "Parse error" and
// no data, so the details of the read failure are not passed on.
TEST(Requests, ResultsThatDoNotReadBecomeTheBareParseError) {
    const json::Value bad_results[] = {json::Value("x"), json::Value(5), json::Value(),
                                       json::Value(json::Object{{"modes", json::Value()}})};
    for (const json::Value& result : bad_results) {
        auto r = parse_result<NewSessionResponse>("session/new", result);
        EXPECT_FALSE(r);
        if (r) continue;
        EXPECT_EQ(r.error().code, tavo::jsonrpc::ErrorCode::ParseError);
        EXPECT_EQ(r.error().message, "Parse error");
        EXPECT_FALSE(r.error().data.has_value());
    }
    // An empty object reads as a SetSessionModeResponse, with its meta absent rather than an empty
    // object.
    auto ok = tavo::jsonrpc::RequestBinding<SetSessionModeRequest>::parse_response(json::Object{});
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ok->meta.has_value());
}

}  // namespace
}  // namespace acp
