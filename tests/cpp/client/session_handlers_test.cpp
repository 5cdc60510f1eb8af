// The client's handlers of the agent's streamed notifications inside a running connection over an
// in-memory transport, in the order the client installs them: "session/update", then the agent's
// extension notifications, routed during a `send_prompt`'s turn. What they queue on the 512-item stream is
// compared with what each notification must give.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>
#include <vector>

#include "../acp/fixture_file.hpp"
#include "../tavo/fixtures.hpp"
#include "items.hpp"
#include "rt/time.hpp"
#include "sdk/client/turns/session_handlers.hpp"
#include "tavo/connection.hpp"

namespace sdk {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using tavo::jsonrpc::Connection;
using tavo::jsonrpc::ConnectionBuilder;
using tavo::jsonrpc::ConnectionCx;
using tavo::jsonrpc::Error;
using tavo::jsonrpc::Status;
using testing::describe;
using testing::describe_text;

// The handlers over a router whose running turn is read from the stream, as a `send_prompt`'s is.
ConnectionBuilder update_chain(UpdateSender stream) {
    // The router holds the only sender. Beginning it with an empty StreamTurn reader under the
    // written_first mark means notifications find a turn already running, as during a
    // `send_prompt`.
    auto router = std::make_shared<TurnRouter>(std::move(stream));
    router->begin(StreamReader{std::make_shared<const StreamTurn>()}, testing::written_first());
    ConnectionBuilder builder;
    // Both lambdas capture the same router by shared pointer, so the sender lives as long as the
    // connection keeps its handlers.
    builder.on_notification<acp::SessionNotification>([router](acp::SessionNotification n, ConnectionCx cx) {
        return handle_session_notification(std::move(n), router, cx);
    });
    builder.on_notification<acp::AgentNotification>([router](acp::AgentNotification n, ConnectionCx cx) {
        return handle_extension_notification(std::move(n), router, cx);
    });
    return builder;
}

// This holds the connection's final status and every item drained from the channel after it ended.
struct Served {
    Status status;
    std::vector<UpdateItem> items;
};

// Writes the lines, ends the agent's output and serves the connection to its end; then takes what it
// queued. The channel closes with the connection, whose handlers hold its only senders.
Served serve(std::vector<std::string> lines) {
    // No reader runs while the connection does. Every item that one serve call queues must
    // therefore fit within the channel's capacity.
    auto [tx, rx] = rt::channel<StreamEntry>(kUpdateChannelCapacity);
    ConnectionBuilder builder = update_chain(std::move(tx));
    Status status =
        tavo::testing::run([](ConnectionBuilder builder, std::vector<std::string> lines) -> rt::Task<Status> {
            auto memory = tavo::testing::memory_transport();
            // All lines are buffered and the peer is closed before the connection starts. run()
            // reads every line, then meets end of input and returns.
            for (const auto& line : lines) memory.peer.send(line);
            memory.peer.close();
            auto connection = Connection::make(std::move(builder), std::move(memory.transport));
            EXPECT_TRUE(connection.has_value());
            // The status is an error when a line ended the connection.
            co_return co_await std::move(*connection).run();
        }(std::move(builder), std::move(lines)));
    Served served{std::move(status), {}};
    while (auto item = rx.try_recv()) served.items.push_back(std::move(*item).take());
    return served;
}

// Params are set as given, so fixtures whose params are an array or null go out unchanged.
std::string notification_line(const std::string& method, const json::Value& params) {
    json::Object message{{"jsonrpc", "2.0"}, {"method", method}};
    message.insert_or_assign("params", params);
    return json::to_string(json::Value(std::move(message)));
}

// This valid text chunk is written after each line under test. Its "Hi" item at the end of the
// queue shows the connection kept reading.
constexpr std::string_view hi_chunk =
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":)"
    R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hi"}}}})";

// ---- what each fixture notification must give -----------------------------------------------------

// The items a fixture's expected read gives, each with the fields the fixture names; `exact` is false where
// the fixture leaves out what decides how many items there are.
struct Expected {
    std::vector<json::Object> items;
    bool exact = true;
};

// Non-objects give null, so lookups into arrays, strings or null fixtures need no kind check
// first.
const json::Value* member(const json::Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

// Copies `from` of the fixture's expectation to `to` of the item, when the fixture names it.
void map_field(const json::Value& expect, std::string_view from, json::Object& item, std::string to) {
    // An absent key leaves the item without that field, and the comparison then does not check it.
    if (const json::Value* v = member(expect, from)) item.insert_or_assign(std::move(to), *v);
}

// The chunk's content block: the update's "content" member, or the second element of its array form.
const json::Value* chunk_block(const json::Value& params) {
    // Params may be an object with "update" or an array whose element 1 is the update. The update
    // in turn may be an object with "content" or an array whose element 1 is the block.
    const json::Value* update = member(params, "update");
    if (update == nullptr && params.is_array()) update = &params.as_array()[1];
    if (update == nullptr) return nullptr;
    if (update->is_array()) return &update->as_array()[1];
    return member(*update, "content");
}

Expected expected_items(const json::Value& params, const json::Value& expect) {
    Expected out;
    // A missing kind gives "", which matches no branch, so nothing is expected.
    const std::string kind = member(expect, "kind") ? member(expect, "kind")->as_string() : "";
    if (kind == "AgentMessageChunk" || kind == "AgentThoughtChunk") {
        const json::Value* block = chunk_block(params);
        const json::Value* type = block ? member(*block, "type") : nullptr;
        // The block counts as text when its type is the string "text" or the unsigned number 0.
        // Only text blocks expect a delta; any other type expects no item.
        const bool text = type && ((type->is_string() && type->as_string() == "text") ||
                                   (type->kind() == json::Kind::UInt && type->as_uint() == 0));
        if (text) {
            out.items.push_back({{"item", kind == "AgentMessageChunk" ? "TextDelta" : "ThoughtDelta"},
                                 {"text", *member(*block, "text")}});
        }
    } else if (kind == "ToolCall") {
        json::Object item{{"item", "ToolUseStart"}};
        map_field(expect, "tool_call_id", item, "tool_use_id");
        map_field(expect, "title", item, "tool_name");
        map_field(expect, "tool_kind", item, "tool_kind");
        map_field(expect, "status", item, "tool_status");
        // A null raw input is expected as an empty tool_input string.
        if (const json::Value* raw = member(expect, "raw_input"))
            item.insert_or_assign("tool_input", raw->is_null() ? json::Value("") : *raw);
        out.items.push_back(std::move(item));
    } else if (kind == "ToolCallUpdate") {
        json::Object item{{"item", "ToolUseUpdate"}};
        map_field(expect, "tool_call_id", item, "tool_use_id");
        map_field(expect, "status", item, "tool_status");
        map_field(expect, "content", item, "tool_content");
        map_field(expect, "locations", item, "tool_locations");
        out.items.push_back(item);
        // A status of Completed or Failed also expects a ToolUseEnd with the same id. With no
        // status in the fixture, whether an end follows is unknown, so only the leading items are
        // checked.
        if (const json::Value* status = member(expect, "status")) {
            if (status->is_string() && (status->as_string() == "Completed" || status->as_string() == "Failed")) {
                json::Object end{{"item", "ToolUseEnd"}};
                map_field(expect, "tool_call_id", end, "tool_use_id");
                out.items.push_back(std::move(end));
            }
        } else {
            out.exact = false;
        }
    } else if (kind == "Plan") {
        json::Object item{{"item", "Plan"}};
        // plan_json is later compared as JSON text with what describe gives for the plan.
        map_field(expect, "entries", item, "plan_json");
        out.items.push_back(std::move(item));
    } else if (kind == "AvailableCommandsUpdate") {
        json::Object item{{"item", "CommandsUpdate"}};
        map_field(expect, "commands", item, "commands_json");
        out.items.push_back(std::move(item));
    } else if (kind == "CurrentModeUpdate") {
        json::Object item{{"item", "ModeChange"}};
        map_field(expect, "mode_id", item, "mode_id");
        out.items.push_back(std::move(item));
    } else if (kind == "ConfigOptionUpdate") {
        json::Object item{{"item", "ConfigUpdate"}};
        map_field(expect, "options", item, "config_json");
        out.items.push_back(std::move(item));
    } else if (kind == "SessionInfoUpdate") {
        json::Object item{{"item", "SessionInfo"}};
        const json::Value* title = member(expect, "title");
        const json::Value* updated = member(expect, "updated_at");
        if (title && updated) {
            // Title and updated_at are given as arrays whose element 1 is the value; any other
            // shape becomes null. The resulting object is compared as text, so key order and
            // spacing must match what the handler writes.
            auto text = [](const json::Value& tri) { return tri.is_array() ? tri.as_array()[1] : json::Value(); };
            json::Object info{{"title", text(*title)}, {"updated_at", text(*updated)}};
            item.insert_or_assign("session_info_json", json::to_string(json::Value(std::move(info))));
        }
        out.items.push_back(std::move(item));
    } else if (kind == "UsageUpdate") {
        json::Object item{{"item", "Usage"}};
        const json::Value* used = member(expect, "used");
        const json::Value* size = member(expect, "size");
        const json::Value* cost = member(expect, "cost");
        if (used && size && cost) {
            // Keys are written as cost, size, used, and compared as text in that order.
            json::Object usage{{"cost", *cost}, {"size", *size}, {"used", *used}};
            item.insert_or_assign("usage_json", json::to_string(json::Value(std::move(usage))));
        }
        out.items.push_back(std::move(item));
    } else if (kind == "Ext") {
        json::Object item{{"item", "ExtNotification"}};
        map_field(expect, "method", item, "method");
        map_field(expect, "params", item, "params");
        out.items.push_back(std::move(item));
    }
    // UserMessageChunk and the updates of a newer revision ("Unknown") give nothing.
    return out;
}

TEST(SessionUpdateHandler, EachFixtureNotificationQueuesItsItems) {
    for (const json::Value& fixture : acp::fixtures::load_jsonl("notifications.jsonl")) {
        const std::string& name = fixture.find("name")->as_string();
        const json::Value& expect = *fixture.find("expect");
        const json::Value& params = *fixture.find("params");
        SCOPED_TRACE(name);
        // Params that are not JSON-RPC params at all (a string, a number) never reach a handler.
        if (!params.is_object() && !params.is_array() && !params.is_null()) continue;
        // A valid update behind each line shows whether the connection went on after it.
        ::testing::internal::CaptureStderr();
        Served served = serve({notification_line(fixture.find("method")->as_string(), params), std::string(hi_chunk)});
        const std::string printed = ::testing::internal::GetCapturedStderr();
        const json::Value* kind = member(expect, "kind");
        // An "Unknown" kind must print one skip line ending in its quoted tag. Every other fixture
        // must print nothing.
        if (kind != nullptr && kind->as_string() == "Unknown") {
            const std::string tag = member(expect, "tag")->as_string();
            EXPECT_TRUE(printed.starts_with("velotra-sdk: skipped a session update ")) << printed;
            EXPECT_TRUE(printed.ends_with(" \"" + tag + "\"\n")) << printed;
        } else {
            EXPECT_EQ(printed, "");
        }
        const std::string hi = R"({"item":"TextDelta","text":"Hi"})";
        // A parse_error fixture ends the connection with that error before the next line is read,
        // so not even "Hi" is queued.
        if (expect.is_string() && expect.as_string() == "parse_error") {
            ASSERT_FALSE(served.status.has_value());
            EXPECT_EQ(served.status.error(), Error::parse_error());
            EXPECT_TRUE(served.items.empty());
            continue;
        }
        ASSERT_TRUE(served.status.has_value()) << served.status.error().display();
        ASSERT_FALSE(served.items.empty());
        // The last item must be the "Hi" delta. Popping it leaves only what the notification
        // itself queued.
        EXPECT_EQ(describe_text(served.items.back()), hi);
        served.items.pop_back();

        // A non-object expectation other than parse_error expects no items.
        Expected wanted = expect.is_object() ? expected_items(params, expect) : Expected{};
        if (wanted.exact)
            ASSERT_EQ(served.items.size(), wanted.items.size());
        else
            ASSERT_GE(served.items.size(), wanted.items.size());
        for (std::size_t i = 0; i < wanted.items.size(); ++i) {
            const json::Object actual = describe(served.items[i]);
            // Only the fields that the expectation names are compared, each as JSON text. Extra
            // fields of the actual item are ignored.
            for (const json::Member& m : wanted.items[i]) {
                const json::Value* found = actual.find(m.key);
                ASSERT_NE(found, nullptr) << m.key;
                EXPECT_EQ(json::to_string(*found), json::to_string(m.value)) << "item " << i << " " << m.key;
            }
        }
    }
}

// ---- newer revisions and malformed updates ----------------------------------------------------------

TEST(SessionUpdateHandler, UpdatesOfANewerRevisionAreSkippedWithOneLineEachAndTheConnectionGoesOn) {
    // There are three kinds of update the client cannot read: an unknown update kind, a thought
    // chunk of an unknown content type, and tool call content with an unknown block type. Each is
    // skipped, and the reading goes on to "Hi".
    const std::vector<std::string> lines = {
        R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":)"
        R"({"sessionUpdate":"usage_limit_update","resetsAt":"soon"}}})",
        R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":)"
        R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"video","uri":"v"}}}})",
        R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":)"
        R"("tool_call","toolCallId":"c","title":"t","content":[{"type":"content","content":{"type":"3d\n"}}]}}})",
        std::string(hi_chunk),
    };
    ::testing::internal::CaptureStderr();
    Served served = serve(lines);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(served.status.has_value()) << served.status.error().display();
    ASSERT_EQ(served.items.size(), 1u);
    EXPECT_EQ(describe_text(served.items[0]), R"({"item":"TextDelta","text":"Hi"})");
    // The lines follow the order of the updates. Each unknown type is quoted with its escapes, so
    // the newline shows as \n.
    EXPECT_EQ(printed,
              "velotra-sdk: skipped a session update of unknown kind \"usage_limit_update\"\n"
              "velotra-sdk: skipped a session update with a content block of unknown type \"video\"\n"
              "velotra-sdk: skipped a session update with a content block of unknown type \"3d\\n\"\n");
}

TEST(SessionUpdateHandler, AMalformedUpdateOfAKnownKindEndsTheConnection) {
    // Each row names a known update kind but gives a value it cannot hold. Unlike an unknown kind
    // string, these end the connection. A numeric content type of 9 and a numeric sessionUpdate
    // are errors here, while a content type of 0 reads as text.
    const std::pair<std::string, std::string> cases[] = {
        {"status that names no status", R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"running"})"},
        {"plan priority that names no priority",
         R"({"sessionUpdate":"plan","entries":[{"content":"x","priority":"urgent","status":"pending"}]})"},
        {"tool call content of an unknown type",
         R"({"sessionUpdate":"tool_call","toolCallId":"c","title":"t","content":[{"type":"image"}]})"},
        {"content block tag out of range",
         R"({"sessionUpdate":"agent_message_chunk","content":{"type":9,"text":"x"}})"},
        {"kind given as a number", R"({"sessionUpdate":2,"content":{"type":"text","text":"x"}})"},
        {"text block without text", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text"}})"},
    };
    for (const auto& [name, update] : cases) {
        SCOPED_TRACE(name);
        Served served =
            serve({R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":)" + update + "}}",
                   std::string(hi_chunk)});
        ASSERT_FALSE(served.status.has_value());
        EXPECT_EQ(served.status.error(), Error::parse_error());
        // No "Hi" was queued, so reading stopped at the bad line.
        EXPECT_TRUE(served.items.empty());
    }
}

// ---- back-pressure ------------------------------------------------------------------------------------

TEST(SessionUpdateHandler, AFullChannelHoldsTheConnectionBackAndLosesNothing) {
    // 3000 is far above the channel capacity, so the channel fills many times over.
    constexpr std::size_t total = 3000;
    struct Seen {
        std::vector<std::string> texts;
        std::size_t taken_when_answered = 0;
    };
    Seen seen = tavo::testing::run([]() -> rt::Task<Seen> {
        auto [tx, rx] = rt::channel<StreamEntry>(kUpdateChannelCapacity);
        auto memory = tavo::testing::memory_transport();
        auto connection = Connection::make(update_chain(std::move(tx)), std::move(memory.transport));
        EXPECT_TRUE(connection.has_value());
        Seen seen;
        for (std::size_t i = 0; i < total; ++i) {
            // Each text is its own index, so the reader can check both order and loss.
            memory.peer.send(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":)"
                             R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" +
                             std::to_string(i) + "\"}}}}");
        }
        // A request nobody claims: its answer is written only once every update before it was queued.
        memory.peer.send(R"({"jsonrpc":"2.0","id":1,"method":"nobody/claims"})");
        // The agent waits for the one line the client writes, the answer to the unclaimed request.
        // It records how many texts the reader had taken by then, and its close ends the
        // connection's run.
        auto agent = [](tavo::testing::Peer& peer, Seen& seen) -> rt::Task<void> {
            auto answer = co_await peer.line();
            EXPECT_TRUE(answer.has_value());
            seen.taken_when_answered = seen.texts.size();
            peer.close();
        };
        // The reader pauses 2 ms after every 100 items, making it slower than the connection so
        // that the channel fills. The loop ends when recv gives nothing.
        auto reader = [](UpdateReceiver& rx, Seen& seen) -> rt::Task<void> {
            while (auto update = co_await rx.recv()) {
                // Every update written here is a text chunk, so std::get finds a TextDelta.
                seen.texts.push_back(std::get<TextDelta>(std::move(*update).take()).text);
                if (seen.texts.size() % 100 == 0) co_await rt::sleep_for(std::chrono::milliseconds(2));
            }
        };
        // The && operator runs the connection, the agent and the reader together and resumes once
        // all three have finished.
        Status status = co_await (std::move(*connection).run() && agent(memory.peer, seen) && reader(rx, seen));
        EXPECT_TRUE(status.has_value());
        co_return seen;
    }());
    ASSERT_EQ(seen.texts.size(), total);
    // The first text out of place stops the test.
    for (std::size_t i = 0; i < total; ++i) ASSERT_EQ(seen.texts[i], std::to_string(i));
    // Every update was queued before the answer, and the channel holds at most its capacity: so the slow
    // reader must have taken all the others by then.
    EXPECT_GE(seen.taken_when_answered, total - kUpdateChannelCapacity - 1);
}

}  // namespace
}  // namespace sdk
