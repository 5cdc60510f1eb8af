// One connection on the multi-threaded run time, used at once by tasks on other strands.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "fixtures.hpp"
#include "rt/runtime.hpp"
#include "tavo/connection.hpp"

namespace tavo::jsonrpc {
namespace {

constexpr int kSenders = 8;
constexpr int kRequestsEach = 200;

// Answers every request with its own params as the result, then ends its output. The peer lives on the test's
// stack: `finished` tells the test when this task is done with it.
rt::Task<void> echo_peer(testing::Peer* peer, std::promise<void>* finished) {
    for (int answered = 0; answered < kSenders * kRequestsEach;) {
        auto line = co_await peer->line();
        if (!line) break;
        auto request = json::parse(*line);
        if (!request || !request->find("id")) continue;
        peer->send(R"({"jsonrpc":"2.0","result":)" + json::to_string(*request->find("params")) + R"(,"id":)" +
                   json::to_string(*request->find("id")) + "}");
        ++answered;
    }
    peer->close();
    finished->set_value();
}

rt::Task<void> send_many(ConnectionCx cx, int sender, std::atomic<int>* matched, std::promise<void>* done) {
    for (int i = 0; i < kRequestsEach; ++i) {
        json::Object params;
        params.insert_or_assign("sender", sender);
        params.insert_or_assign("i", i);
        json::Value expected(params);
        auto reply = co_await cx.send_request(UntypedMessage::make("echo", std::move(params))).receive();
        if (reply && *reply == expected) ++*matched;
    }
    done->set_value();
}

TEST(Runtime, TasksOnOtherStrandsShareOneConnection) {
    auto [transport, peer, taken] = testing::memory_transport();
    std::promise<ConnectionCx> context;
    std::promise<Status> ended;
    ConnectionBuilder builder;
    builder.name("shared");
    builder.spawn_on_start([&context](ConnectionCx cx) -> rt::Task<Status> {
        context.set_value(std::move(cx));
        return []() -> rt::Task<Status> { co_return Status{}; }();
    });
    auto connection = Connection::make(std::move(builder), std::move(transport));
    ASSERT_TRUE(connection.has_value());
    rt::spawn(rt::make_strand(), [](Connection connection, std::promise<Status>* ended) -> rt::Task<void> {
        ended->set_value(co_await std::move(connection).run());
    }(std::move(*connection), &ended));
    std::promise<void> peer_finished;
    rt::spawn(rt::make_strand(), echo_peer(&peer, &peer_finished));

    auto cx = context.get_future().get();
    std::atomic<int> matched{0};
    std::vector<std::promise<void>> done(kSenders);
    for (int sender = 0; sender < kSenders; ++sender) {
        rt::spawn(rt::make_strand(), send_many(cx, sender, &matched, &done[sender]));
    }
    // Guards against a hang only.
    for (auto& sender : done)
        ASSERT_EQ(sender.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto end = ended.get_future();
    ASSERT_EQ(end.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(end.get().has_value());
    EXPECT_EQ(matched.load(), kSenders * kRequestsEach);
    // The end of the peer's output can end the connection while the peer's task is still closing it.
    ASSERT_EQ(peer_finished.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

}  // namespace
}  // namespace tavo::jsonrpc
