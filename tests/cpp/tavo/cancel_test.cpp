// A connection whose run is cancelled from outside: what it started goes with it.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "fixtures.hpp"
#include "rt/notify.hpp"
#include "rt/timeout.hpp"
#include "tavo/connection.hpp"

namespace tavo::jsonrpc {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

struct Witness {
    bool* dropped;
    ~Witness() { *dropped = true; }
};

struct Outcome {
    bool peer_read_request = false;  // the outside side ended first, so `||` cancelled the run
    bool task_dropped = false;       // the spawned task's frame is gone
    bool reply_settled = false;      // the pending request's receive came back rather than hanging
    bool reply_is_error = false;
};

TEST(Connection, ARunCancelledFromOutsideDropsItsTasksAndFailsPendingRequests) {
    Outcome outcome;
    testing::run([](Outcome* outcome) -> rt::Task<void> {
        auto [transport, peer, taken] = testing::memory_transport();
        std::optional<ConnectionCx> cx;
        ConnectionBuilder builder;
        builder.spawn_on_start([&cx, outcome](ConnectionCx given) -> rt::Task<Status> {
            cx.emplace(given);
            return [](bool* dropped) -> rt::Task<Status> {
                Witness witness{dropped};
                rt::Notify never;
                co_await never.wait();
                co_return Status{};
            }(&outcome->task_dropped);
        });
        std::optional<ResponseFuture<json::Value>> pending;
        // Sends a request the peer never answers; once the peer has read it, this side ends, and `||`
        // cancels the run.
        auto outside = [&]() -> rt::Task<void> {
            while (!cx) co_await rt::yield();
            pending.emplace(cx->send_request(UntypedMessage::make("ask", json::Object{})));
            co_await peer.line();
            outcome->peer_read_request = true;
        };
        auto run = [](Connection connection) -> rt::Task<void> { (void)co_await std::move(connection).run(); };
        auto raced = run(std::move(*Connection::make(std::move(builder), std::move(transport))));
        co_await (std::move(raced) || outside());
        if (!pending) co_return;
        auto reply = co_await rt::with_timeout(std::chrono::seconds(10), std::move(*pending).receive());
        outcome->reply_settled = reply.has_value();
        outcome->reply_is_error = reply && !reply->has_value();
    }(&outcome));
    EXPECT_TRUE(outcome.peer_read_request);
    EXPECT_TRUE(outcome.task_dropped);
    EXPECT_TRUE(outcome.reply_settled);
    EXPECT_TRUE(outcome.reply_is_error);
}

}  // namespace
}  // namespace tavo::jsonrpc
