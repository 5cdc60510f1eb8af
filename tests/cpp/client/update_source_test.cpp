#include "sdk/client/update_source.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "fixtures.hpp"
#include "rt/time.hpp"

namespace sdk {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

rt::Task<void> close_soon(std::shared_ptr<UpdateCloser> closer) {
    co_await rt::yield();
    closer->close();
}

TEST(UpdateSource, ClosingEndsAWaitWhileTheChannelsSendersLiveOn) {
    auto [tx, rx] = rt::channel<ClientUpdate>(kUpdateChannelCapacity);
    UpdateSource source{std::move(rx)};
    auto got = tavo::testing::run([](UpdateSource& source) -> rt::Task<std::optional<ClientUpdate>> {
        auto next = next_update(source);
        auto closing = close_soon(source.closer);
        co_return co_await (std::move(next) && std::move(closing));
    }(source));
    EXPECT_FALSE(got);
    // Closed for good: later reads end at once, and the channel's items stay where they are.
    ASSERT_TRUE(tx.try_send(ClientUpdate{TextDelta{"late"}, 1}));
    EXPECT_FALSE(tavo::testing::run(next_update(source)));
    EXPECT_EQ(source.rx.size(), 1u);
}

TEST(UpdateSource, ItemsArriveInOrderAndTheEndOfTheChannelIsTheEnd) {
    auto [tx, rx] = rt::channel<ClientUpdate>(kUpdateChannelCapacity);
    UpdateSource source{std::move(rx)};
    ASSERT_TRUE(tx.try_send(ClientUpdate{TextDelta{"a"}, 1}));
    ASSERT_TRUE(tx.try_send(ClientUpdate{TurnEnd{"EndTurn"}, 1}));
    { auto gone = std::move(tx); }
    auto first = tavo::testing::run(next_update(source));
    auto second = tavo::testing::run(next_update(source));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(std::get<TextDelta>(first->item).text, "a");
    EXPECT_EQ(std::get<TurnEnd>(second->item).stop_reason, "EndTurn");
    EXPECT_FALSE(tavo::testing::run(next_update(source)));
}

}  // namespace
}  // namespace sdk
