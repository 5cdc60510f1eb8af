// One connection on the multi-threaded run time, used at once by tasks on other strands.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "fixtures.hpp"
#include "rt/runtime.hpp"
#include "tavo/connection.hpp"

namespace tavo::jsonrpc {
namespace {

constexpr int kSenders = 8;
constexpr int kRequestsEach = 200;
// A guard against hangs only.
constexpr std::chrono::seconds kHangBound{60};

// What the detached tasks share with the test body; each task holds it, so a test that stops early on a
// failed assertion leaves them nothing dangling.
struct Shared {
    explicit Shared(testing::Peer peer) : peer(std::move(peer)) {}
    testing::Peer peer;
    std::promise<ConnectionCx> context;
    std::promise<Status> ended;
    std::atomic<int> matched{0};
    std::vector<std::promise<void>> done{kSenders};
};

// Answers every request with its own params as the result, then ends its output.
rt::Task<void> echo_peer(std::shared_ptr<Shared> shared) {
    auto& peer = shared->peer;
    for (int answered = 0; answered < kSenders * kRequestsEach;) {
        auto line = co_await peer.line();
        if (!line) break;
        auto request = json::parse(*line);
        if (!request || !request->find("id")) continue;
        peer.send(R"({"jsonrpc":"2.0","result":)" + json::to_string(*request->find("params")) + R"(,"id":)" +
                  json::to_string(*request->find("id")) + "}");
        ++answered;
    }
    peer.close();
}

rt::Task<void> send_many(ConnectionCx cx, int sender, std::shared_ptr<Shared> shared) {
    for (int i = 0; i < kRequestsEach; ++i) {
        json::Object params;
        params.insert_or_assign("sender", sender);
        params.insert_or_assign("i", i);
        json::Value expected(params);
        auto reply = co_await cx.send_request(UntypedMessage::make("echo", std::move(params))).receive();
        if (reply && *reply == expected) ++shared->matched;
    }
    shared->done[sender].set_value();
}

TEST(Runtime, TasksOnOtherStrandsShareOneConnection) {
    auto [transport, peer, taken] = testing::memory_transport();
    auto shared = std::make_shared<Shared>(std::move(peer));
    ConnectionBuilder builder;
    builder.name("shared");
    builder.spawn_on_start([shared](ConnectionCx cx) -> rt::Task<Status> {
        shared->context.set_value(std::move(cx));
        return []() -> rt::Task<Status> { co_return Status{}; }();
    });
    auto connection = Connection::make(std::move(builder), std::move(transport));
    ASSERT_TRUE(connection.has_value());
    rt::spawn(rt::make_strand(), [](Connection connection, std::shared_ptr<Shared> shared) -> rt::Task<void> {
        shared->ended.set_value(co_await std::move(connection).run());
    }(std::move(*connection), shared));
    rt::spawn(rt::make_strand(), echo_peer(shared));

    auto context = shared->context.get_future();
    ASSERT_EQ(context.wait_for(kHangBound), std::future_status::ready);
    auto cx = context.get();
    for (int sender = 0; sender < kSenders; ++sender) rt::spawn(rt::make_strand(), send_many(cx, sender, shared));
    for (auto& sender : shared->done) ASSERT_EQ(sender.get_future().wait_for(kHangBound), std::future_status::ready);
    auto end = shared->ended.get_future();
    ASSERT_EQ(end.wait_for(kHangBound), std::future_status::ready);
    EXPECT_TRUE(end.get().has_value());
    EXPECT_EQ(shared->matched.load(), kSenders * kRequestsEach);
}

}  // namespace
}  // namespace tavo::jsonrpc
