// The ACP decoders inside a running connection's handler chain, in the order the client installs
// them: the permission request handler, then "session/update", then the agent's notifications.
// The peer is an in-memory agent that writes lines and reads what the connection answers.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>
#include <vector>

#include "../tavo/fixtures.hpp"
#include "acp/permission.hpp"
#include "acp/session_notification.hpp"
#include "tavo/connection.hpp"

namespace acp {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using tavo::jsonrpc::Connection;
using tavo::jsonrpc::ConnectionBuilder;
using tavo::jsonrpc::ConnectionCx;
using tavo::jsonrpc::Error;
using tavo::jsonrpc::RequestContext;
using tavo::jsonrpc::Status;

// What the closures were handed, in order: "update <session> <kind no.>", "unknown <tag>",
// "ext <method> <params>", "permission <session> <tool call id> <option count>".
using Seen = std::vector<std::string>;

// Builds the handler chain that every test here runs against. Each closure appends to `seen` by
// reference, so `seen` must outlive the connection run. The handlers are installed in the order
// the file's header describes.
ConnectionBuilder client_chain(Seen& seen) {
    ConnectionBuilder builder;
    builder.on_request<RequestPermissionRequest>(
        [&seen](RequestPermissionRequest request, RequestContext<RequestPermissionResponse> cx) -> rt::Task<Status> {
            // Joins the session id, the tool call id and the option count with spaces. For
            // example, the `permission` line below records "permission s1 call-1 2".
            seen.push_back("permission " + std::string(request.session_id.str()) + " " +
                           std::string(request.tool_call.tool_call_id.str()) + " " +
                           std::to_string(request.options.size()));
            // An empty options list has nothing to select, so the answer is cancelled. Otherwise
            // the first option's id is chosen, which is "ok" for the `permission` line.
            auto outcome = request.options.empty()
                               ? RequestPermissionOutcome::cancelled()
                               : RequestPermissionOutcome::selected(request.options.front().option_id);
            // `cx` is consumed by respond. The second field, the response's own _meta, is left
            // empty, so the expected result below carries only "outcome".
            co_return std::move(cx).respond(RequestPermissionResponse{std::move(outcome), std::nullopt});
        });
    builder.on_notification<SessionNotification>([&seen](SessionNotification n, ConnectionCx) -> rt::Task<Status> {
        // A set `unknown` marks an update kind or content block type that this decoder does not
        // know. Only its tag is recorded, and the handler still returns success, so the connection
        // keeps reading.
        if (n.unknown) {
            seen.push_back("unknown " + n.unknown->tag);
            co_return Status{};
        }
        // The kind is recorded as its enum number; an agent_message_chunk records 1 in the cases
        // below.
        seen.push_back("update " + std::string(n.session_id.str()) + " " +
                       std::to_string(static_cast<int>(n.update.kind())));
        co_return Status{};
    });
    builder.on_notification<AgentNotification>([&seen](AgentNotification n, ConnectionCx) -> rt::Task<Status> {
        // ExtNotification holds the underscore-prefixed methods, and method_name() drops the
        // underscore. So "_vendor/ping" records "vendor/ping", and a bare "_" records an empty
        // name, giving "ext  null" with two spaces. params_text writes keys sorted, so
        // {"b":1,"a":[...]} comes out with "a" first.
        if (const auto* ext = std::get_if<ExtNotification>(&n.value)) {
            seen.push_back("ext " + std::string(ext->method_name()) + " " + std::string(ext->params_text()));
        } else {
            // No case expects this string, so a session/update that got past the
            // SessionNotification handler shows up as a mismatch in `seen`.
            seen.push_back("session/update reached the second handler");
        }
        co_return Status{};
    });
    return builder;
}

// What one connection run produced: the Status that run() returned, and the lines the connection
// wrote to the agent, in order.
struct Served {
    Status status;
    std::vector<std::string> written;
};

// The id "end" keeps the sentinel apart from the ids the cases use (5, 7, "u"). So its Method not
// found answer can only be the sentinel's.
constexpr std::string_view sentinel = R"({"jsonrpc":"2.0","method":"sentinel","id":"end"})";
constexpr std::string_view sentinel_answer =
    R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":"end"})";

// Writes the lines, then a request nobody claims; once its answer is back (so every earlier
// answer has been written too) closes the agent's output. Returns what was written before.
rt::Task<std::vector<std::string>> exchange(tavo::testing::Peer& peer, std::vector<std::string> lines) {
    for (const auto& line : lines) peer.send(line);
    peer.send(sentinel);
    std::vector<std::string> written;
    // The loop also ends if line() yields nothing, leaving `written` with whatever arrived before
    // that.
    while (auto line = co_await peer.line()) {
        // The sentinel's own answer is not kept, so `written` holds only replies to the case's
        // lines.
        if (*line == sentinel_answer) break;
        written.push_back(std::move(*line));
    }
    // Closing the agent's output lets the connection's run() see the end of its input and return,
    // so both sides of the && in serve can finish.
    peer.close();
    co_return written;
}

Served serve(Seen& seen, std::vector<std::string> lines) {
    // The builder and lines are passed as parameters rather than captured, which places them in
    // the coroutine frame. Captures would live in the lambda object, a temporary that is gone once
    // the call expression ends.
    return tavo::testing::run([](ConnectionBuilder builder, std::vector<std::string> lines) -> rt::Task<Served> {
        auto memory = tavo::testing::memory_transport();
        auto& peer = memory.peer;
        auto connection = Connection::make(std::move(builder), std::move(memory.transport));
        // make can fail; the expectation records that without stopping the test.
        EXPECT_TRUE(connection.has_value());
        // The && operator runs both awaitables together and waits for both. It yields run()'s
        // Status and exchange's written lines as a pair.
        auto [status, written] = co_await (std::move(*connection).run() && exchange(peer, std::move(lines)));
        co_return Served{std::move(status), std::move(written)};
    }(client_chain(seen), std::move(lines)));
}

// Writes the lines and closes the agent's output at once; collects everything written.
Served serve_to_end(Seen& seen, std::vector<std::string> lines) {
    return tavo::testing::run([](ConnectionBuilder builder, std::vector<std::string> lines) -> rt::Task<Served> {
        auto memory = tavo::testing::memory_transport();
        auto& peer = memory.peer;
        // Every line and the end of input are queued before the connection exists. No step waits
        // on an answer, which suits cases where the connection stops replying.
        for (const auto& line : lines) peer.send(line);
        peer.close();
        auto connection = Connection::make(std::move(builder), std::move(memory.transport));
        EXPECT_TRUE(connection.has_value());
        // peer.rest() gathers whatever the connection wrote while run() proceeds.
        auto [status, written] = co_await (std::move(*connection).run() && peer.rest());
        co_return Served{std::move(status), std::move(written)};
    }(client_chain(seen), std::move(lines)));
}

// A valid agent_message_chunk for session s1. Cases use it as a known-good line after other lines.
constexpr std::string_view chunk = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":)"
                                   R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hi"}}}})";
// A request with id 5 and two options, "ok" listed first, so client_chain answers by selecting
// "ok".
constexpr std::string_view permission =
    R"({"jsonrpc":"2.0","id":5,"method":"session/request_permission","params":{"sessionId":"s1",)"
    R"("toolCall":{"toolCallId":"call-1","title":"Write"},"options":[{"optionId":"ok","name":"Allow",)"
    R"("kind":"allow_once"},{"optionId":"no","name":"Reject","kind":"reject_once"}]}})";

TEST(NotificationHandlerChain, ClaimsUpdatesExtensionsAndPermissionRequests) {
    struct Case {
        std::string name;
        std::vector<std::string> lines;
        std::vector<std::string> written;
        Seen seen;
    };
    // Notifications never get a reply, so `written` stays empty except for requests. The
    // permission request gets its result, and a request no handler claims gets -32601.
    const Case cases[] = {
        {"session update", {std::string(chunk)}, {}, {"update s1 1"}},
        {"update kinds and content block types of a newer revision are handed on marked, and the connection "
         "goes on",
         {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"nope"}}})",
          R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":)"
          R"({"sessionUpdate":"agent_message_chunk","content":{"type":"video"}}}})",
          std::string(chunk)},
         {},
         {"unknown nope", "unknown video", "update s1 1"}},
        {"extension notification, method less its underscore",
         {R"({"jsonrpc":"2.0","method":"_vendor/ping","params":{"b":1,"a":[true,null]}})"},
         {},
         {R"(ext vendor/ping {"a":[true,null],"b":1})"}},
        {"extension notification without params", {R"({"jsonrpc":"2.0","method":"_"})"}, {}, {"ext  null"}},
        {"permission request answered through the typed context",
         {std::string(permission)},
         {R"({"jsonrpc":"2.0","result":{"outcome":{"optionId":"ok","outcome":"selected"}},"id":5})"},
         {"permission s1 call-1 2"}},
        {"unknown request",
         {R"({"jsonrpc":"2.0","id":7,"method":"fs/read_text_file","params":{}})"},
         {R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":7})"},
         {}},
        {"session/update sent as a request is nobody's",
         {R"({"jsonrpc":"2.0","id":"u","method":"session/update","params":{}})"},
         {R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":"u"})"},
         {}},
        {"permission request sent as a notification is dropped",
         {R"({"jsonrpc":"2.0","method":"session/request_permission","params":{}})"},
         {},
         {}},
        {"other notifications are dropped", {R"({"jsonrpc":"2.0","method":"session/updates","params":{}})"}, {}, {}},
    };
    for (const Case& c : cases) {
        Seen seen;
        Served served = serve(seen, c.lines);
        // The streamed message is evaluated only when the expectation fails, so error() is read
        // only from a failed Status.
        EXPECT_TRUE(served.status.has_value()) << c.name << ": " << served.status.error().display();
        EXPECT_EQ(served.written, c.written) << c.name;
        EXPECT_EQ(seen, c.seen) << c.name;
    }
}

// A line whose params fail to decode ends the connection with parse_error. No reply is written,
// even for a request carrying an id, and no handler is called.
TEST(NotificationHandlerChain, ParamsThatDoNotDecodeEndTheConnectionWithoutAReply) {
    const std::pair<std::string, std::string> cases[] = {
        {"update kind given as a number",
         R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":7}}})"},
        {"tool call content of an unknown type",
         R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":)"
         R"("tool_call","toolCallId":"c","title":"t","content":[{"type":"image"}]}}})"},
        {"update without params", R"({"jsonrpc":"2.0","method":"session/update"})"},
        {"tool call status that names no status",
         R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":)"
         R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"running"}}})"},
        {"permission params of the wrong type",
         R"({"jsonrpc":"2.0","id":9,"method":"session/request_permission","params":["s"]})"},
        {"permission option of an unknown kind",
         R"({"jsonrpc":"2.0","id":9,"method":"session/request_permission","params":{"sessionId":"s",)"
         R"("toolCall":{"toolCallId":"c"},"options":[{"optionId":"o","name":"O","kind":"Allow_once"}]}})"},
    };
    for (const auto& [name, line] : cases) {
        Seen seen;
        // A later, valid update must not be delivered: the connection has ended before it.
        Served served = serve_to_end(seen, {line, std::string(chunk)});
        EXPECT_FALSE(served.status.has_value()) << name;
        // On an unexpected success the remaining checks are skipped, since error() would be read
        // from a successful Status.
        if (served.status.has_value()) continue;
        EXPECT_EQ(served.status.error(), Error::parse_error()) << name;
        EXPECT_TRUE(served.written.empty()) << name;
        EXPECT_TRUE(seen.empty()) << name;
    }
}

// The handlers' trace records after decoding carry each record's debug form, with absent members
// filled in. For example, "updatedAt":null appears although the input omits it.
TEST(NotificationHandlerChain, TraceEventsCarryTheDecodedRecordsDebugForms) {
    tavo::testing::CapturedTrace trace;
    Seen seen;
    const std::string info = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":)"
                             R"({"sessionUpdate":"session_info_update","title":null}}})";
    // Three lines: a session_info_update, an extension notification "_x" with array params, and
    // the permission request. Each reaches a handler once, so `seen` holds three entries.
    serve(seen, {info, R"({"jsonrpc":"2.0","method":"_x","params":[1]})", std::string(permission)});
    ASSERT_EQ(seen.size(), 3u);

    // Notification forms are gathered before request forms, so forms[2] is the permission request
    // however the trace interleaves them.
    std::vector<std::string> forms;
    for (const auto& record : trace.with_message("NotificationHandler::handle_notification: parse completed")) {
        forms.push_back(record.field("notif"));
    }
    for (const auto& record : trace.with_message("RequestHandler::handle_request: parse completed")) {
        forms.push_back(record.field("req"));
    }
    ASSERT_EQ(forms.size(), 3u);
    EXPECT_EQ(forms[0], R"(SessionNotification{"sessionId":"s1","update":{"sessionUpdate":"session_info_update",)"
                        R"("title":null,"updatedAt":null}})");
    // The extension's form is wrapped in the name of the AgentNotification alternative it sits in,
    // and its method has lost the underscore.
    EXPECT_EQ(forms[1], R"(ExtNotification(ExtNotification{method:"x",params:[1]}))");
    // Only the prefix of the permission request's form is compared.
    EXPECT_TRUE(forms[2].starts_with(R"(RequestPermissionRequest{"sessionId":"s1","toolCall":{"toolCallId":"call-1",)"))
        << forms[2];
}

}  // namespace
}  // namespace acp
