/*
 * Tests the sending side of a connection: how replies are matched to outgoing requests, how typed
 * requests parse their results, what reaches the peer, what fails once the connection has ended,
 * and the reply table that routes answers by id. Most tests go through with_connection, which runs
 * a connection over the in-memory transport alongside a script that plays the peer using the
 * connection's context. The script must close the peer before run() can finish. Reply matching is
 * checked end to end and again on actors::ReplyTable alone.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>

#include "fixtures.hpp"
#include "rt/notify.hpp"
#include "tavo/actors/actors.hpp"
#include "tavo/connection.hpp"
#include "test_types.hpp"

namespace tavo::jsonrpc {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::Peer;

using Script = std::function<rt::Task<void>(ConnectionCx, Peer&)>;

// Runs a connection over an in-memory transport while `script` plays the peer with the connection's context
// in hand. The script must end the peer's output (peer.close()) for the connection to end.
Status with_connection(Script script) {
    // The script is passed as a parameter of the coroutine lambda, not captured, so it is stored
    // in the coroutine frame and outlives the temporary lambda object.
    return testing::run([](Script script) -> rt::Task<Status> {
        auto [transport, peer, taken] = testing::memory_transport();
        std::optional<ConnectionCx> cx;
        rt::Notify started;
        ConnectionBuilder builder;
        // The by-reference captures hold because cx and started live in this coroutine's frame
        // until the run below finishes; the start task only hands over the context and succeeds at
        // once.
        builder.spawn_on_start([&](ConnectionCx context) -> rt::Task<Status> {
            cx.emplace(std::move(context));
            started.notify_one();
            co_return Status{};
        });
        auto connection = Connection::make(std::move(builder), std::move(transport));
        // play waits for the start task before it touches cx, because cx stays empty until that
        // task has stored it.
        auto play = [&]() -> rt::Task<void> {
            co_await started.wait();
            co_await script(*cx, peer);
        };
        // Both tasks run together and the result is the connection's status; run() ends only after
        // the script closes the peer, so a script that never closes hangs here.
        auto status = co_await (std::move(*connection).run() && play());
        co_return status;
    }(std::move(script)));
}

// The id of a request line, as JSON text.
std::string id_of(const json::Value& request) {
    const auto* id = request.find("id");
    return id ? json::to_string(*id) : "<none>";
}

// Marked as the connection's ending: no answer of the peer.
Error never_received(std::string_view method) {
    // The expected outcome of a request whose reply never matched: the wait is cancelled when the
    // connection ends, giving this internal error that names the method and is marked as ending
    // the connection.
    auto e = Error::internal_with_data("response to `" + std::string(method) + "` never received: oneshot canceled");
    return std::move(e).ending_connection();
}

// One row of the reply test: reply builds the peer's answer from the request's id text, and
// expected is what receive() must yield.
struct ReplyCase {
    std::string name;
    std::function<std::optional<std::string>(const std::string& id)> reply;  // nullopt: no reply
    Reply expected;
};

TEST(Sending, UntypedRequestsGetTheirReplyMatchedById) {
    // Wraps an Error as the failed form of a Reply.
    auto errs = [](Error e) { return Reply(std::unexpected(std::move(e))); };
    // A result wins over an error sent alongside it, the jsonrpc member may be missing, and an
    // unknown code comes back through ErrorCode::from_int; a reply with neither result nor error,
    // a number id where the request used a string, or another id matches nothing and ends like no
    // reply at all.
    const ReplyCase cases[] = {
        {"instant result", [](auto& id) { return R"({"jsonrpc":"2.0","result":{"x":[1]},"id":)" + id + "}"; },
         json::Object{{"x", json::Array{1}}}},
        {"null result", [](auto& id) { return R"({"result":null,"id":)" + id + "}"; }, json::Value()},
        {"result and error",
         [](auto& id) { return R"({"result":2,"error":{"code":1,"message":"m"},"id":)" + id + "}"; }, json::Value(2)},
        {"error reply",
         [](auto& id) { return R"({"error":{"code":-32601,"message":"agent says no","data":[1]},"id":)" + id + "}"; },
         errs(Error(ErrorCode::MethodNotFound, "agent says no", json::Array{1}))},
        {"reply with another code", [](auto& id) { return R"({"error":{"code":-1,"message":""},"id":)" + id + "}"; },
         errs(Error(ErrorCode::from_int(-1), ""))},
        {"no reply", [](auto&) { return std::nullopt; }, errs(never_received("m"))},
        {"neither result nor error", [](auto& id) { return R"({"jsonrpc":"2.0","id":)" + id + "}"; },
         errs(never_received("m"))},
        {"number id", [](auto&) { return R"({"result":1,"id":5})"; }, errs(never_received("m"))},
        {"another id", [](auto&) { return R"({"result":1,"id":"x"})"; }, errs(never_received("m"))},
    };
    // Each case runs on a fresh connection, so no reply or waiting request carries over into the
    // next case.
    for (const auto& c : cases) {
        std::optional<Reply> got;
        auto status = with_connection([&](ConnectionCx cx, Peer& peer) -> rt::Task<void> {
            // The request is queued before the peer reads, so the first message the peer sees is
            // this request.
            auto future = cx.send_request(UntypedMessage::make("m", json::Object{{"k", "v"}}));
            auto request = co_await peer.message();
            // The id is read back from the request itself, since the connection chooses it.
            EXPECT_EQ(json::to_string(request),
                      R"({"id":)" + id_of(request) + R"(,"jsonrpc":"2.0","method":"m","params":{"k":"v"}})");
            auto reply = c.reply(id_of(request));
            if (reply) peer.send(*reply);
            // Every expected outcome other than InternalError comes from a matching reply, so
            // receive() resolves while the connection is still up; the InternalError rows are
            // exactly those where nothing matches.
            if (c.expected.has_value() || c.expected.error().code != ErrorCode::InternalError) {
                got = co_await std::move(future).receive();
                peer.close();
            } else {
                // The reply does not match: the request waits until the connection ends.
                EXPECT_EQ(co_await testing::until_sentinel_answered(peer), std::vector<std::string>{});
                // Closing must come before receive(): the unmatched request resolves only when the
                // connection ends, and that needs the peer closed, so the reverse order would wait
                // forever.
                peer.close();
                got = co_await std::move(future).receive();
            }
        });
        EXPECT_TRUE(status.has_value()) << c.name;
        EXPECT_TRUE(got.has_value()) << c.name;
        // Skips the comparison when no reply arrived, instead of dereferencing an empty optional.
        if (!got.has_value()) continue;
        EXPECT_EQ(*got, c.expected) << c.name;
    }
}

TEST(Sending, TypedRequestsParseTheirResult) {
    using Outcome = std::expected<testing::Greeting, Error>;
    struct Case {
        std::string name;
        std::string result_member;  // spliced into the reply
        Outcome expected;
    };
    // Extra members in the result are ignored, a result without a string text fails with
    // parse_error, and an error reply reaches the caller unchanged, data included.
    const Case cases[] = {
        {"result parses", R"("result":{"text":"hi","extra":1})", testing::Greeting{"hi"}},
        {"result does not parse", R"("result":{"nope":1})", std::unexpected(Error::parse_error())},
        {"error passes unchanged", R"("error":{"code":-32602,"message":"bad","data":"d"})",
         std::unexpected(Error(ErrorCode::InvalidParams, "bad", json::Value("d")))},
    };
    for (const auto& c : cases) {
        std::optional<Outcome> got;
        auto status = with_connection([&](ConnectionCx cx, Peer& peer) -> rt::Task<void> {
            auto future = cx.send_request(testing::Greet{"ann"});
            auto request = co_await peer.message();
            EXPECT_EQ(json::to_string(*request.find("params")), R"({"name":"ann"})");
            // Builds the reply as the spliced member plus the request's own id, e.g.
            // {"result":{"nope":1},"id":<id>}.
            peer.send("{" + c.result_member + R"(,"id":)" + id_of(request) + "}");
            got = co_await std::move(future).receive();
            peer.close();
        });
        EXPECT_TRUE(status.has_value());
        EXPECT_TRUE(got.has_value());
        if (!got.has_value()) continue;
        // Compares success first and stops on a mismatch, so the value or error below is read only
        // from the side both hold.
        EXPECT_EQ(got->has_value(), c.expected.has_value()) << c.name;
        if (got->has_value() != c.expected.has_value()) continue;
        if (c.expected) {
            EXPECT_EQ((*got)->text, c.expected->text);
        } else {
            EXPECT_EQ(got->error(), c.expected.error()) << c.name;
        }
    }
}

// The script produces exactly six lines: the valid notification, four untyped requests and an
// error reply; the failed request and the failed notification write nothing, so the notification
// is lines[0].
TEST(Sending, WhatGoesOnTheWire) {
    std::vector<std::string> lines;
    std::optional<std::expected<testing::Greeting, Error>> unwritable;
    Status bad_notification;
    auto status = with_connection([&](ConnectionCx cx, Peer& peer) -> rt::Task<void> {
        // Nothing is queued for a request whose record cannot be converted.
        // (named, not a temporary: GCC 12 destroys aggregate temporaries of a co_await expression twice)
        testing::Greet greet{"x", true};
        // Conversion fails inside send_request, so receive() returns the error without any reply
        // from the peer.
        unwritable = co_await cx.send_request(greet).receive();
        // The converter's message comes back as the Status error, checked below as
        // invalid_params("cannot write Cancel").
        bad_notification = cx.send_notification(testing::Cancel{"s", true});
        EXPECT_TRUE(cx.send_notification(testing::Cancel{"s1"}));
        // Params that are neither an array nor an object are left out.
        for (auto params : {json::Value(), json::Value("text"), json::Value(3), json::Value(json::Array{})}) {
            (void)cx.send_request(UntypedMessage::make("u", params));
        }
        // An error reply that belongs to no request goes out with id null, as lines[5] shows.
        EXPECT_TRUE(cx.send_error_reply(Error::parse_error()));
        // Reads exactly six lines; asking for a seventh would wait for output that never comes.
        for (int i = 0; i < 6; ++i) lines.push_back(*co_await peer.line());
        peer.close();
    });
    EXPECT_TRUE(status.has_value());
    EXPECT_EQ(unwritable->error(), Error(ErrorCode::InternalError, "failed to create untyped request for `greet"));
    EXPECT_EQ(bad_notification.error(), Error::invalid_params("cannot write Cancel"));

    EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}})");
    // The first three untyped requests had null, a string and a number as params, all left out, so
    // each line ends right after the quoted id.
    const std::string prefix = R"({"jsonrpc":"2.0","method":"u","id":")";
    std::set<std::string> ids;
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(lines[i].starts_with(prefix) && lines[i].ends_with("\"}")) << lines[i];
        if (!(lines[i].starts_with(prefix) && lines[i].ends_with("\"}"))) continue;
        // Strips the prefix and the closing quote-and-brace, leaving the bare id.
        auto id = lines[i].substr(prefix.size(), lines[i].size() - prefix.size() - 2);
        EXPECT_TRUE(testing::is_uuid_v4(id)) << id;
        ids.insert(id);
    }
    // An empty array is still an array, so it stays as params.
    EXPECT_TRUE(lines[4].starts_with(R"({"jsonrpc":"2.0","method":"u","params":[],"id":")")) << lines[4];
    EXPECT_EQ(ids.size(), 3u);  // every request gets a fresh id
    EXPECT_EQ(lines[5], R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})");
}

// cx is copied out of the script so it outlives the connection; the script closes the peer at
// once, which ends the run.
TEST(Sending, AfterTheConnectionHasEnded) {
    std::optional<ConnectionCx> kept;
    auto status = with_connection([&](ConnectionCx cx, Peer& peer) -> rt::Task<void> {
        kept = cx;
        peer.close();
        co_return;
    });
    ASSERT_TRUE(status.has_value());
    auto& cx = *kept;
    // Run on their own after the connection is gone, both kinds of request fail to queue and
    // resolve at once with an ending-connection internal error that names the method.
    auto typed = testing::run(cx.send_request(testing::Greet{"x"}).receive());
    EXPECT_EQ(typed.error(),
              Error(ErrorCode::InternalError, "failed to send outgoing request `greet").ending_connection());
    auto untyped = testing::run(cx.send_request(UntypedMessage::make("session/new", json::Object{})).receive());
    EXPECT_EQ(untyped.error(),
              Error(ErrorCode::InternalError, "failed to send outgoing request `session/new").ending_connection());
    // Once the receiver is gone, everything that only queues a message fails with this error,
    // including a reply sent through a request context built by hand.
    const Error gone(ErrorCode::InternalError, "send failed because receiver is gone");
    EXPECT_EQ(cx.send_notification(testing::Cancel{"s"}).error(), gone);
    EXPECT_EQ(cx.send_error_reply(Error::parse_error()).error(), gone);
    EXPECT_EQ(std::move(untyped_context("m", Id("i"), cx)).respond(json::Value()).error(), gone);
    EXPECT_EQ(cx.spawn([]() -> rt::Task<Status> { co_return Status{}; }()).error(), Error::send_failed_receiver_gone());
}

// respond_with_error on a notification succeeds without writing anything; on a request it writes
// an error reply carrying the request's id.
TEST(Sending, RespondWithErrorAnswersRequestsOnly) {
    testing::CapturedTrace trace;
    std::vector<std::string> lines;
    auto status = with_connection([&](ConnectionCx cx, Peer& peer) -> rt::Task<void> {
        IncomingMessage notification(IncomingNotification{UntypedMessage::make("n", json::Value()), cx});
        EXPECT_TRUE(std::move(notification).respond_with_error(Error::internal_error()));
        IncomingMessage request(
            IncomingRequest{UntypedMessage::make("r", json::Value()), untyped_context("r", Id(std::uint64_t{9}), cx)});
        EXPECT_TRUE(std::move(request).respond_with_error(Error::internal_error()));
        // Only one line is read; a line written for the notification would have been queued first
        // and would fail the comparison below.
        lines.push_back(*co_await peer.line());
        peer.close();
    });
    EXPECT_TRUE(status.has_value());
    EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error"},"id":9})");
    std::vector<std::string> responding;
    for (const auto& message : trace.messages()) {
        if (message.starts_with("respond")) responding.push_back(message);
    }
    // Across both calls, exactly two trace messages begin with respond, in this order.
    EXPECT_EQ(responding, (std::vector<std::string>{"respond_with_error called", "respond called"}));
}

// The reply table alone: keys of different kinds never match, and every unmatched or undeliverable reply is
// dropped with a warning, which is its only visible effect.
TEST(ReplyTable, MatchesRepliesToWaitersByIdKindAndValue) {
    // Works on the table directly, with no connection, feeding it subscriptions and replies by
    // hand.
    testing::CapturedTrace trace;
    auto outcome = testing::run([]() -> rt::Task<std::vector<std::string>> {
        actors::ReplyTable table;
        auto [string_tx, string_rx] = rt::oneshot<Reply>();
        auto [number_tx, number_rx] = rt::oneshot<Reply>();
        auto [dropped_tx, dropped_rx] = rt::oneshot<Reply>();
        auto [replaced_tx, replaced_rx] = rt::oneshot<Reply>();
        auto [second_tx, second_rx] = rt::oneshot<Reply>();
        // A string "5" and a number 5 are two separate keys.
        table.subscribe(Id("5"), std::move(string_tx));
        table.subscribe(Id(std::uint64_t{5}), std::move(number_tx));
        table.subscribe(Id("gone"), std::move(dropped_tx));
        table.subscribe(Id("twice"), std::move(replaced_tx));
        // Subscribing "twice" again replaces the first waiter, whose sender is dropped, so
        // replaced_rx reads as closed.
        table.subscribe(Id("twice"), std::move(second_tx));
        { auto drop = std::move(dropped_rx); }
        table.dispatch(Id(std::uint64_t{5}), json::Value("for the number"));
        table.dispatch(Id("5"), json::Value("for the string"));
        // The earlier dispatch to "5" removed its waiter, so this one finds none and is logged as
        // unknown.
        table.dispatch(Id("5"), json::Value("already answered"));
        table.dispatch(Id("gone"), json::Value("nobody listens"));
        table.dispatch(Id("twice"), json::Value("second"));
        std::vector<std::string> got;
        // Receivers are read in a fixed order, so the result is ordered by receiver, not by
        // dispatch: number 5 was answered first but comes second.
        for (auto* rx : {&string_rx, &number_rx, &replaced_rx, &second_rx}) {
            auto reply = co_await rx->recv();
            // An empty recv() means the sender was dropped without a reply.
            got.push_back(reply ? json::to_string(**reply) : "closed");
        }
        co_return got;
    }());
    EXPECT_EQ(outcome,
              (std::vector<std::string>{R"("for the string")", R"("for the number")", "closed", R"("second")"}));
    // Exactly one unknown-id warning, for the repeated "5", with the id logged as JSON text.
    auto unknown = trace.with_message("reply_table: received response for unknown id, no subscriber found");
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].field("id"), R"("5")");
    auto dropped = trace.with_message("reply_table: failed to send response, receiver dropped");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].field("id"), R"("gone")");
    EXPECT_EQ(dropped[0].level, trace::Level::Warn);
}

}  // namespace
}  // namespace tavo::jsonrpc
