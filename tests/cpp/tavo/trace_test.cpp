/*
 * Tests the trace events a connection emits: that field builders never run without a sink, that a
 * named connection's records carry its span, which events one exchange produces, and the event
 * logged when a spawned task fails. play runs a connection with a three-handler chain over the
 * in-memory transport. It sends its lines, then waits for the answer to an unclaimed sentinel
 * request before closing the input. Each test reads the events through testing::CapturedTrace.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "fixtures.hpp"
#include "tavo/connection.hpp"
#include "test_types.hpp"

namespace tavo::jsonrpc {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// A handler body that succeeds at once, shared by the three handlers below.
rt::Task<Status> succeed() { co_return Status{}; }

// Handlers in order Ping, Extension, Ask: "_x" reaches the Extension handler only after Ping's
// decoder turns it down, and a request other than "ask" passes all three.
ConnectionBuilder chain_of_three() {
    ConnectionBuilder builder;
    builder.on_notification<testing::Ping>([](testing::Ping, ConnectionCx) { return succeed(); })
        .on_notification<testing::Extension>([](testing::Extension, ConnectionCx) { return succeed(); })
        .on_request<testing::Ask>([](testing::Ask, RequestContext<testing::Answer>) { return succeed(); });
    return builder;
}

// Sends the lines, waits for the answer to a final unclaimed request, then ends the input.
Status play(ConnectionBuilder builder, std::vector<std::string> lines) {
    // The builder and the lines are coroutine parameters, not captures, so they are stored in the
    // coroutine frame.
    return testing::run([](ConnectionBuilder builder, std::vector<std::string> lines) -> rt::Task<Status> {
        auto [transport, peer, taken] = testing::memory_transport();
        // Captures by reference the transport pair above, which stays alive until the && below
        // finishes.
        auto script = [&]() -> rt::Task<void> {
            for (const auto& line : lines) peer.send(line);
            (void)co_await testing::until_sentinel_answered(peer);
            peer.close();
        };
        co_return co_await (std::move(*Connection::make(std::move(builder), std::move(transport))).run() && script());
    }(std::move(builder), std::move(lines)));
}

TEST(Trace, NothingIsBuiltWithoutASink) {
    int built = 0;
    auto fields = [&built] {
        ++built;
        return trace::Fields{{"n", "1"}};
    };
    // No sink is installed yet, so the event is dropped before the field builder is called.
    trace::event(trace::Level::Info, "test", "before", fields);
    EXPECT_EQ(built, 0);

    // Creating CapturedTrace installs a sink, so this event builds its fields once.
    testing::CapturedTrace trace;
    trace::event(trace::Level::Info, "test", "with", fields);
    EXPECT_EQ(built, 1);
    // A whole exchange run while the sink is taken out reaches it neither then nor later.
    auto kept = trace::install_sink(nullptr);
    EXPECT_TRUE(play(chain_of_three(), {R"({"method":"ping","params":{"n":1}})"}).has_value());
    trace::event(trace::Level::Info, "test", "without", fields);
    // Puts back the captured sink that install_sink(nullptr) returned.
    trace::install_sink(kept);
    // Still one build and one message: nothing from the exchange or from "without" was kept for
    // later.
    EXPECT_EQ(built, 1);
    EXPECT_EQ(trace.messages(), std::vector<std::string>{"with"});
}

// Runs the same exchange with a name and without one: when named, every record carries exactly the
// span connection{name=...}; when unnamed, none.
TEST(Trace, ANamedConnectionRunsInsideItsSpan) {
    for (std::optional<std::string> name : {std::optional<std::string>("velotra-sdk"), std::optional<std::string>()}) {
        testing::CapturedTrace trace;
        auto builder = chain_of_three();
        if (name) builder.name(*name);
        auto played = play(std::move(builder), {R"({"method":"ping","params":{"n":1}})"});
        EXPECT_TRUE(played.has_value());
        auto records = trace.records();
        EXPECT_FALSE(records.empty());
        if (records.empty()) continue;
        for (const auto& record : records) {
            if (name) {
                EXPECT_EQ(record.spans, std::vector<std::string>{"connection{name=" + *name + "}"}) << record.message;
            } else {
                EXPECT_TRUE(record.spans.empty()) << record.message;
            }
        }
        // The incoming actor logs its end once, under target tavo::jsonrpc, with its result as
        // Ok(()).
        auto ended = trace.with_message("incoming protocol actor terminated");
        EXPECT_EQ(ended.size(), 1u);
        if (ended.size() != 1u) continue;
        EXPECT_EQ(ended[0].target, "tavo::jsonrpc");
        EXPECT_EQ(ended[0].field("r"), "Ok(())");
    }
}

TEST(Trace, EventsOfOneExchange) {
    testing::CapturedTrace trace;
    const std::string ping = R"({"method":"ping","params":{"n":1}})";
    // Three lines: a ping, an "_x" notification without params and a line that is not JSON; play
    // then adds its sentinel request.
    ASSERT_TRUE(play(chain_of_three(), {ping, R"({"method":"_x"})", "not json"}).has_value());

    auto received = trace.with_message("Received JSON-RPC message");
    // At least three, since the sentinel is received too.
    ASSERT_GE(received.size(), 3u);
    EXPECT_EQ(received[0].field("message"), ping);
    EXPECT_EQ(received[0].level, trace::Level::Trace);
    EXPECT_EQ(received[0].target, "tavo::jsonrpc::actors");

    auto sent = trace.with_message("Sending JSON-RPC message");
    // Two lines go out: the parse error reply for "not json", with id null, and the answer to the
    // sentinel.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].field("message"),
              R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})");

    auto parse_error = trace.with_message("Transport parse error, sending error notification");
    ASSERT_EQ(parse_error.size(), 1u);
    EXPECT_EQ(parse_error[0].level, trace::Level::Warn);

    auto handled = trace.with_message("Message handled");
    // One event each for the ping and "_x"; the handler field lists the chain in order.
    ASSERT_EQ(handled.size(), 2u);
    EXPECT_EQ(handled[0].field("handler"), "(null), tests::Ping, tests::Extension, tests::Ask");
    EXPECT_EQ(handled[1].field("method"), R"("_x")");

    // "_x" passes the first handler, whose decoder does not know it, and is claimed by the second.
    auto passed = trace.with_message("NotificationHandler::handle_notification: parse failed");
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(passed[0].target, "tavo::jsonrpc::handlers");
    auto completed = trace.with_message("NotificationHandler::handle_notification: parse completed");
    // Both notifications decode, Ping first.
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(completed[0].field("notif"), "Ping { n: 1 }");

    // The unclaimed sentinel request went past all three handlers.
    auto unclaimed = trace.with_message("No suitable handler found");
    ASSERT_EQ(unclaimed.size(), 1u);
    EXPECT_EQ(unclaimed[0].field("request.id"), R"(Some(String("end")))");
    // Only the Ask handler tries to decode the request, and fails.
    EXPECT_EQ(trace.with_message("RequestHandler::handle_request: parse failed").size(), 1u);
}

// The start task fails at once and ends the run with its error, although the peer never closes.
TEST(Trace, AFailedTaskEndsTheRunWithItsEvent) {
    testing::CapturedTrace trace;
    auto status = testing::run([]() -> rt::Task<Status> {
        auto [transport, peer, taken] = testing::memory_transport();
        ConnectionBuilder builder;
        builder.spawn_on_start(
            [](ConnectionCx) -> rt::Task<Status> { co_return std::unexpected(Error::internal_error()); });
        co_return co_await std::move(*Connection::make(std::move(builder), std::move(transport))).run();
    }());
    ASSERT_FALSE(status.has_value());
    auto ended = trace.with_message("task actor terminated");
    ASSERT_EQ(ended.size(), 1u);
    // The result is logged in debug form and checked by its prefix only.
    EXPECT_TRUE(ended[0].field("r").starts_with("Err(Error { code: -32603: Internal error")) << ended[0].field("r");
}

}  // namespace
}  // namespace tavo::jsonrpc
