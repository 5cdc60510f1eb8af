/*
 * Tests a JSON-RPC Connection over an in-memory transport, where a Peer feeds it raw lines and
 * reads back what it writes. Each test fills a ConnectionBuilder with notification or request
 * handlers and start-up tasks, runs the connection, and checks the Status it ends with together
 * with the lines it wrote. serve pairs the run with exchange through the awaitable `&&`, so both
 * must end before a result exists. Handler closures record their inputs into a Recorded, which the
 * cases compare field by field. Later tests drive failures: handlers that fail, broken reads,
 * failing start-up tasks, a transport that fails right after queueing a reply, and an outgoing
 * actor with no wire to write to.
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
using testing::MemoryTransport;
using testing::Peer;

// An already-successful task, returned by closures that have nothing more to do.
rt::Task<Status> succeed() { co_return Status{}; }

// A chain with a handler of each kind, whose closures record what they were given.
struct Recorded {
    // The n of each Ping, in the order the handler was called.
    std::vector<std::uint64_t> pings;
    // The method name of each Extension notification, in order.
    std::vector<std::string> extensions;
    // The q of each Ask, recorded whether or not the request is then answered.
    std::vector<std::string> asks;
};

// `seen` is captured by reference, so it must outlive every run of the returned builder.
ConnectionBuilder recording_builder(Recorded& seen) {
    ConnectionBuilder builder;
    builder
        .on_notification<testing::Ping>([&seen](testing::Ping ping, ConnectionCx) -> rt::Task<Status> {
            // The closure is not a coroutine, so this record is made as soon as the connection
            // calls it, before the returned task runs.
            seen.pings.push_back(ping.n);
            return succeed();
        })
        .on_notification<testing::Extension>([&seen](testing::Extension ext, ConnectionCx) -> rt::Task<Status> {
            seen.extensions.push_back(ext.method);
            return succeed();
        })
        .on_request<testing::Ask>([&seen](testing::Ask ask, RequestContext<testing::Answer> cx) -> rt::Task<Status> {
            seen.asks.push_back(ask.q);
            // Returning success without calling respond writes nothing; the "request left
            // unanswered" case expects no line.
            if (ask.q == "silent") return succeed();  // answers nothing
            // The response is made in a coroutine that owns copies of q and cx, because the
            // closure's own parameters end when it returns.
            return [](std::string q, RequestContext<testing::Answer> cx) -> rt::Task<Status> {
                // The flag is true only for "unwritable"; the case table expects that answer to
                // fail conversion and come back as an internal-error response.
                co_return std::move(cx).respond(testing::Answer{"re:" + q, q == "unwritable"});
            }(ask.q, std::move(cx));
        });
    return builder;
}

// Sends the lines, then a request nobody claims, and returns what was written before its answer.
rt::Task<std::vector<std::string>> exchange(Peer& peer, std::vector<std::string> lines) {
    // Lines go out as raw bytes with their own endings, so a case can split a message across sends
    // or use CRLF.
    for (const auto& line : lines) peer.send_bytes(line);
    auto written = co_await testing::until_sentinel_answered(peer);
    // Closing only after the sentinel's answer ends the connection's input once every earlier line
    // has been answered.
    peer.close();
    co_return written;
}

struct Served {
    Status status;
    std::vector<std::string> written;
};

Served serve(ConnectionBuilder builder, std::vector<std::string> lines, testing::WriterScript script = {}) {
    return testing::run([](ConnectionBuilder builder, std::vector<std::string> lines,
                           testing::WriterScript script) -> rt::Task<Served> {
        auto [transport, peer, taken] = testing::memory_transport(script);
        auto connection = Connection::make(std::move(builder), std::move(transport));
        // EXPECT, not ASSERT: gtest's ASSERT macros expand to a plain return, which a coroutine
        // body cannot contain.
        EXPECT_TRUE(connection.has_value());
        // The `&&` runs the connection and the exchange side by side and yields both results once
        // both have ended.
        auto [status, written] = co_await (std::move(*connection).run() && exchange(peer, std::move(lines)));
        co_return Served{std::move(status), std::move(written)};
    }(std::move(builder), std::move(lines), script));
}

struct IncomingCase {
    std::string name;
    std::vector<std::string> lines;  // sent as given (newlines included)
    // The lines the connection is expected to write before the sentinel's answer, compared without
    // their newlines.
    std::vector<std::string> written;
    // What the handlers must have recorded; an empty Recorded means no handler ran.
    Recorded seen;
};

// Each case gets a fresh connection. It passes when the run ends in success, the written lines
// match, and each handler saw exactly the expected inputs.
TEST(Connection, AnswersOrDropsEachIncomingMessage) {
    const std::string not_found_7 = R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":7})";
    // The id is null because it cannot be read from a line that is not a valid message.
    const std::string parse_error = R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})";
    // Each expected Recorded lists pings, extensions and asks in that order. "_x" reaches the
    // Extension handler, but "_ext" sent with an id is answered "Method not found" because a
    // notification handler does not claim requests. The split case breaks a ping mid-word and
    // sends its carriage return apart from its newline, and both pings must still arrive.
    const IncomingCase cases[] = {
        {"unclaimed request",
         {R"({"jsonrpc":"2.0","method":"nobody","id":7})"
          "\n"},
         {not_found_7},
         {}},
        {"unclaimed request, string id",
         {R"({"jsonrpc":"2.0","method":"nobody","id":"s"})"
          "\n"},
         {R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":"s"})"},
         {}},
        {"unclaimed notification",
         {R"({"jsonrpc":"2.0","method":"nobody"})"
          "\n"},
         {},
         {}},
        {"empty line", {"\n"}, {parse_error}, {}},
        {"blank line and CRLF", {"   \r\n"}, {parse_error}, {}},
        {"not JSON-RPC", {"[1,2]\n", "{\"jsonrpc\":2,\"method\":\"x\"}\n"}, {parse_error, parse_error}, {}},
        // a request method without an id is a notification, which no request handler claims
        {"request method as notification",
         {R"({"jsonrpc":"2.0","method":"ask","params":{"q":"x"}})"
          "\n"},
         {},
         {}},
        {"notification method as request",
         {R"({"method":"_ext","id":7})"
          "\n"},
         {not_found_7},
         {}},
        {"response for nobody",
         {R"({"jsonrpc":"2.0","result":1,"id":"nobody"})"
          "\n"},
         {},
         {}},
        {"claimed notifications",
         {R"({"method":"ping","params":{"n":3}})"
          "\n",
          R"({"method":"_x","params":[1]})"
          "\n"},
         {},
         {{3}, {"_x"}, {}}},
        {"claimed request",
         {R"({"method":"ask","params":{"q":"hi"},"id":1})"
          "\r\n"},
         {R"({"jsonrpc":"2.0","result":{"a":"re:hi"},"id":1})"},
         {{}, {}, {"hi"}}},
        {"request answered with its conversion's error",
         {R"({"method":"ask","params":{"q":"unwritable"},"id":2})"
          "\n"},
         {R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error","data":"cannot write Answer"},"id":2})"},
         {{}, {}, {"unwritable"}}},
        {"request left unanswered",
         {R"({"method":"ask","params":{"q":"silent"},"id":3})"
          "\n"},
         {},
         {{}, {}, {"silent"}}},
        {"messages split across reads",
         {R"({"method":"pi)",
          R"(ng","params":{"n":1}})"
          "\r",
          "\n"
          R"({"method":"ping","params":{"n":2}})"
          "\n"},
         {},
         {{1, 2}, {}, {}}},
    };
    // A new Recorded and builder for each case, so one case's records cannot show up in another.
    for (const auto& c : cases) {
        Recorded seen;
        auto served = serve(recording_builder(seen), c.lines);
        // gtest builds the message after << only when the expectation fails, so error() is called
        // only on a failed status.
        EXPECT_TRUE(served.status.has_value()) << c.name << ": " << served.status.error().display();
        EXPECT_EQ(served.written, c.written) << c.name;
        EXPECT_EQ(seen.pings, c.seen.pings) << c.name;
        EXPECT_EQ(seen.extensions, c.seen.extensions) << c.name;
        EXPECT_EQ(seen.asks, c.seen.asks) << c.name;
    }
}

struct FailureCase {
    std::string name;
    std::vector<std::string> lines;
    Error error;  // how the connection ends
    std::vector<std::string> written;
};

// The Ping handler fails only for n equal to 0. The Ask handler succeeds without answering, so a
// request with Ask params reaches a claimed handler.
TEST(Connection, EndsWithTheErrorOfAFailedHandler) {
    auto failing = [] {
        ConnectionBuilder builder;
        builder.on_notification<testing::Ping>([](testing::Ping ping, ConnectionCx) -> rt::Task<Status> {
            return [](std::uint64_t n) -> rt::Task<Status> {
                if (n == 0) co_return std::unexpected(Error(ErrorCode::from_int(-5), "closure failed"));
                co_return Status{};
            }(ping.n);
        });
        builder.on_request<testing::Ask>([](testing::Ask, RequestContext<testing::Answer>) { return succeed(); });
        return builder;
    };
    // Params that are missing or fail to decode end the whole connection with parse_error; no
    // error response is written for them.
    const FailureCase cases[] = {
        {"notification params do not decode",
         {R"({"method":"ping","params":{"n":"x"}})"
          "\n"},
         Error::parse_error(),
         {}},
        {"notification without params",
         {R"({"method":"ping"})"
          "\n"},
         Error::parse_error(),
         {}},
        {"request params do not decode",
         {R"({"method":"ask","params":[],"id":4})"
          "\n"},
         Error::parse_error(),
         {}},
        {"closure fails",
         {R"({"method":"ping","params":{"n":0}})"
          "\n"},
         Error(ErrorCode::from_int(-5), "closure failed"),
         {}},
    };
    for (const auto& c : cases) {
        auto served = testing::run([](ConnectionBuilder builder, std::vector<std::string> lines) -> rt::Task<Status> {
            auto [transport, peer, taken] = testing::memory_transport();
            // Every line is queued before the connection exists, and the peer is never closed, so
            // only the handler's failure can end the run.
            for (const auto& line : lines) peer.send_bytes(line);
            auto connection = Connection::make(std::move(builder), std::move(transport));
            auto status = co_await std::move(*connection).run();
            // The handler's failure ends the connection with nothing written for the message.
            EXPECT_TRUE((co_await peer.rest()).empty());
            co_return status;
        }(failing(), c.lines));
        EXPECT_FALSE(served.has_value()) << c.name;
        // Skips error() on an unexpected success; the failed expectation above has already
        // reported it.
        if (served.has_value()) continue;
        EXPECT_EQ(served.error(), c.error) << c.name;
    }
}

// A broken input is never taken for its end, whether the peer's output then stays open or ends.
TEST(Connection, AFailedReadEndsTheConnectionWithItsError) {
    struct Case {
        std::string name;
        testing::Chunk input;    // what the peer's output holds after the lines that were handled
        std::string text;        // the failure's text
        bool needs_end = false;  // a last line without newline is a line only once the output ends
    };
    const std::string bad_utf8 = "stream did not contain valid UTF-8";
    const std::string reset = "Connection reset by peer (os error 104)";
    // The "read error" case carries empty bytes plus an error text, which the script passes to
    // fail_read; every other case carries bytes only.
    const Case cases[] = {
        {"invalid byte", {"\xff\n"}, bad_utf8},
        {"truncated sequence", {"\xc3(\n"}, bad_utf8},
        {"encoded surrogate", {"\xed\xa0\x80\n"}, bad_utf8},
        {"invalid last line without newline", {"\xc3("}, bad_utf8, true},
        {"invalid line after a valid one in the same read",
         {R"({"method":"ping","params":{"n":2}})"
          "\n\xff\n"},
         bad_utf8},
        {"read error", {"", reset}, reset},
    };
    // The reply to the unclaimed request with id 1, which is sent before the broken input.
    const std::string not_found_1 = R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1})";
    for (const auto& c : cases) {
        // Each case runs once with the peer's output left open and once with it closed after the
        // broken input.
        for (bool output_ends : {false, true}) {
            if (c.needs_end && !output_ends) continue;
            const std::string name = c.name + (output_ends ? ", output ended" : ", output open");
            Recorded seen;
            auto status = testing::run([](ConnectionBuilder builder, testing::Chunk input, bool output_ends,
                                          std::string expected_answer) -> rt::Task<Status> {
                auto [transport, peer, taken] = testing::memory_transport();
                // The ping and the request go in first; reading the request's answer tells the
                // script both were handled before it breaks the input.
                peer.send(R"({"method":"ping","params":{"n":1}})");
                peer.send(R"({"method":"nobody","id":1})");
                auto script = [&]() -> rt::Task<void> {
                    // The lines before the broken input are handled: the request is answered.
                    EXPECT_EQ(co_await peer.line(), expected_answer);
                    if (input.error) {
                        peer.fail_read(*input.error);
                    } else {
                        peer.send_bytes(input.bytes);
                    }
                    if (output_ends) peer.close();
                };
                auto connection = Connection::make(std::move(builder), std::move(transport));
                // Wrapping the `&&` result in std::tuple and unpacking it yields the Status,
                // whether the operator returns it alone or inside a one-element tuple.
                auto [status] = std::tuple{co_await (std::move(*connection).run() && script())};
                co_return status;
            }(recording_builder(seen), c.input, output_ends, not_found_1));
            testing::expect_transport_failure(status, c.text, name);
            // The ping sent before the broken input must have reached its handler first.
            ASSERT_FALSE(seen.pings.empty()) << name;
            EXPECT_EQ(seen.pings.front(), 1u) << name;
        }
    }
}

// The start-up task waits forever, yet the run ends in success once input ends, so end of input
// does not wait for spawned tasks.
TEST(Connection, EndOfInputEndsWithSuccessWhileTasksStillRun) {
    auto status = testing::run([]() -> rt::Task<Status> {
        auto [transport, peer, taken] = testing::memory_transport();
        ConnectionBuilder builder;
        builder.spawn_on_start([](ConnectionCx) -> rt::Task<Status> {
            rt::Notify never;
            co_await never.wait();
            co_return Status{};
        });
        // Closed before the connection is made, so its first read already finds the end.
        peer.close();
        co_return co_await std::move(*Connection::make(std::move(builder), std::move(transport))).run();
    }());
    EXPECT_TRUE(status.has_value());
}

// The line of the spawn_on_start call below, for the spawned_at text.
TEST(Connection, AFailingTaskEndsTheConnectionMarkedWithWhereItWasQueued) {
    // data is what the failing task attaches; marked_data is what the marked error's "data" key
    // must hold, a default json::Value when nothing was attached.
    struct Case {
        std::optional<json::Value> data;
        json::Value marked_data;
    };
    const Case cases[] = {
        {std::nullopt, json::Value()},
        {json::Value("detail"), json::Value("detail")},
        {json::Value(json::Object{{"k", 1}}), json::Value(json::Object{{"k", 1}})},
    };
    for (const auto& c : cases) {
        int line = 0;
        auto status = testing::run([](std::optional<json::Value> data, int* line) -> rt::Task<Status> {
            auto [transport, peer, taken] = testing::memory_transport();
            ConnectionBuilder builder;
            // A task that succeeds leaves the connection running.
            builder.spawn_on_start([](ConnectionCx) { return succeed(); });
            *line = __LINE__ + 1;
            // data is captured by value and passed by value again into the inner coroutine, so it
            // outlives the closure's call.
            builder.spawn_on_start([data](ConnectionCx) -> rt::Task<Status> {
                return [](std::optional<json::Value> data) -> rt::Task<Status> {
                    Error error(ErrorCode::from_int(-7), "task failed");
                    if (data) error.data = *data;
                    co_return std::unexpected(error);
                }(data);
            });
            co_return co_await std::move(*Connection::make(std::move(builder), std::move(transport))).run();
        }(c.data, &line));
        EXPECT_FALSE(status.has_value());
        if (status.has_value()) continue;
        // The code and message pass through unchanged, while data becomes an object with exactly
        // two keys: the original data under "data" and the queueing place under "spawned_at".
        EXPECT_EQ(status.error().code.value(), -7);
        EXPECT_EQ(status.error().message, "task failed");
        EXPECT_TRUE(status.error().data && status.error().data->is_object());
        if (!(status.error().data && status.error().data->is_object())) continue;
        const auto& marked = status.error().data->as_object();
        EXPECT_EQ(marked.size(), 2u);
        if (marked.size() != 2u) continue;
        EXPECT_EQ(*marked.find("data"), c.marked_data);
        const auto* spawned_at = marked.find("spawned_at");
        EXPECT_TRUE(spawned_at && spawned_at->is_string());
        if (!spawned_at || !spawned_at->is_string()) continue;
        // Within the source tree, whatever folder the tree was built in.
        const std::string expected_prefix = "tests/cpp/tavo/connection_test.cpp:" + std::to_string(line) + ":";
        // Only the path, the line and the colon after it are checked; whatever follows the colon
        // is not.
        EXPECT_TRUE(spawned_at->as_string().starts_with(expected_prefix)) << spawned_at->as_string();
    }
}

// One start-up task waits forever while the other fails after a yield. That failure must end the
// run and destroy the waiting task's frame, and Witness's destructor reports it through `dropped`.
TEST(Connection, TasksStillRunningAreDroppedWhenAnotherFails) {
    struct Witness {
        bool* dropped;
        ~Witness() { *dropped = true; }
    };
    bool dropped = false;
    auto status = testing::run([](bool* dropped) -> rt::Task<Status> {
        auto [transport, peer, taken] = testing::memory_transport();
        ConnectionBuilder builder;
        builder.spawn_on_start([dropped](ConnectionCx) -> rt::Task<Status> {
            return [](bool* dropped) -> rt::Task<Status> {
                Witness witness{dropped};
                rt::Notify never;
                co_await never.wait();
                co_return Status{};
            }(dropped);
        });
        builder.spawn_on_start([](ConnectionCx) -> rt::Task<Status> {
            return []() -> rt::Task<Status> {
                // The yield lets the failure come after a suspension, not while the task is being
                // started.
                co_await rt::yield();
                co_return std::unexpected(Error::internal_error());
            }();
        });
        co_return co_await std::move(*Connection::make(std::move(builder), std::move(transport))).run();
    }(&dropped));
    EXPECT_FALSE(status.has_value());
    EXPECT_TRUE(dropped);
}

// A reply that was read reaches its waiter, also when the connection ends before its incoming actor handled the
// line: here the actor is held by the handler of the line before the reply, and the transport fails in the very
// step in which it queues the two; the failing transport is what ends the connection.
TEST(Connection, AReplyReadBeforeTheConnectionFailsReachesItsWaiter) {
    auto [received, status] = testing::run([]() -> rt::Task<std::pair<std::optional<std::string>, Status>> {
        auto [in_tx, in_rx] = rt::channel<IncomingItem>(8);
        auto [out_tx, out_rx] = rt::unbounded_channel<Message>();
        // Plays the transport itself. It waits for the first outgoing message, the start-up task's
        // request, then queues the "_hold" notification and the matching reply without suspending
        // in between, and fails.
        auto transport = [](rt::Sender<IncomingItem> in, rt::Receiver<Message> out) -> rt::Task<Status> {
            auto request = co_await out.recv();
            Id id = *request->request().id;
            (void)in.try_send(IncomingLine(Message(Request::make("_hold", std::nullopt, std::nullopt))));
            (void)in.try_send(IncomingLine(Message(Response::success(json::Value("answer"), std::move(id)))));
            co_return std::unexpected(Error::internal_error());
        }(std::move(in_tx), std::move(out_rx));
        auto got = std::make_shared<std::optional<std::string>>();
        // Nothing is sent on this oneshot. The sender lives in the asking task's frame, so
        // alive_rx.recv() returns only once the connection has dropped that task.
        auto [alive_tx, alive_rx] = rt::oneshot<std::monostate>();  // closes when the asking task is gone
        // A shared_ptr lets the start closure capture the sender by copy; when called, the closure
        // moves the sender out into the asking task.
        auto alive = std::make_shared<std::optional<rt::OneshotSender<std::monostate>>>(std::move(alive_tx));
        ConnectionBuilder builder;
        // This handler never ends, which keeps the incoming actor busy with "_hold" so it never
        // reaches the reply line queued after it.
        builder.on_notification<testing::Extension>([](testing::Extension, ConnectionCx) -> rt::Task<Status> {
            return []() -> rt::Task<Status> {
                rt::Notify never;
                co_await never.wait();
                co_return Status{};
            }();
        });
        builder.spawn_on_start([got, alive](ConnectionCx cx) -> rt::Task<Status> {
            return [](ConnectionCx cx, std::shared_ptr<std::optional<std::string>> got,
                      rt::OneshotSender<std::monostate> alive) -> rt::Task<Status> {
                auto ask = UntypedMessage::make("ask", json::Value(json::Object()));
                // On success, got holds the reply's JSON text; on error, "error: " followed by its
                // debug text, so a lost reply shows up in the comparison below.
                auto reply = co_await cx.send_request(std::move(ask)).receive();
                *got = reply ? json::to_string(*reply) : "error: " + reply.error().debug();
                rt::Notify never;
                co_await never.wait();
                (void)alive;
                co_return Status{};
            }(std::move(cx), got, std::move(**alive));
        });
        // Hands the connection the incoming receiver, the outgoing sender and the transport task
        // in place of a real transport.
        auto ends = TransportEnds{std::move(in_rx), std::move(out_tx), std::move(transport)};
        auto connection = Connection::make(std::move(builder), std::move(ends));
        auto status = co_await std::move(*connection).run();
        (void)co_await alive_rx.recv();
        co_return std::pair{*got, std::move(status)};
    }());
    EXPECT_FALSE(status.has_value());
    // The reply still reached its waiter, even though the transport's failure ended the run.
    EXPECT_EQ(received, std::optional<std::string>(R"("answer")"));
}

// The outgoing protocol actor ends with the send error when the transport is gone; the request it could not
// write was subscribed, and its caller learns that no reply will come once the table goes with the connection.
TEST(OutgoingProtocolActor, EndsWhenTheTransportIsGone) {
    auto status = testing::run([]() -> rt::Task<Status> {
        auto [out_tx, out_rx] = rt::unbounded_channel<OutgoingMessage>();
        auto [wire_tx, wire_rx] = rt::unbounded_channel<Message>();
        auto [response_tx, response_rx] = rt::oneshot<Reply>();
        { auto gone = std::move(wire_rx); }
        (void)out_tx.try_send(OutgoingMessage{OutgoingRequest{"m", std::nullopt, std::move(response_tx)}});
        // Before the actor runs, the wire receiver is already destroyed and a request carrying
        // response_tx is queued, so the actor's first send fails.
        Status status;
        {
            // The table lives in its own scope, so it is destroyed before response_rx is read; the
            // recv then finds the request's reply sender gone and yields no value.
            actors::ReplyTable table;
            status = co_await actors::outgoing_protocol_actor(std::move(out_rx), table, std::move(wire_tx), nullptr);
        }
        EXPECT_FALSE((co_await response_rx.recv()).has_value());
        co_return status;
    }());
    // The actor ends with the send error, not success.
    EXPECT_EQ(status, std::unexpected(Error::send_failed_receiver_gone()));
}

}  // namespace
}  // namespace tavo::jsonrpc
