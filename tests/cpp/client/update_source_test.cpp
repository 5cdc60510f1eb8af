/*
 * Tests how updates are read off the update channel, where each ClientUpdate pairs an item with a
 * turn number. `next_update` gives items in channel order and returns nothing once the channel is
 * closed or the source's closer has interrupted it. An interrupt closes the source for good and
 * leaves unread items in `rx`. `read_turn` collects one ticket's turn into a TurnText: it takes
 * first the items that earlier reads set aside in `held`, then the channel's. Along the way it
 * sets aside other turns' items and drops items of abandoned or already-ended turns, and it
 * reports how the reading ended.
 */
#include "sdk/client/update_source.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "fixtures.hpp"
#include "rt/time.hpp"
#include <string>
#include <vector>

namespace sdk {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Yielding once lets `next_update` start waiting before the interrupt arrives, so the interrupt
// ends a wait in progress rather than one not yet begun.
rt::Task<void> close_soon(UpdateCloser closer) {
    co_await rt::yield();
    closer.interrupt();
}

TEST(UpdateSource, ClosingEndsAWaitWhileTheChannelsSendersLiveOn) {
    auto [tx, rx] = rt::channel<ClientUpdate>(kUpdateChannelCapacity);
    UpdateSource source{std::move(rx)};
    auto got = tavo::testing::run([](UpdateSource& source) -> rt::Task<std::optional<ClientUpdate>> {
        auto next = next_update(source);
        auto closing = close_soon(source.closer);
        // `&&` waits for both tasks and yields the read's result, which the interrupt turns into
        // an empty optional.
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

// ---- one prompt's reading of its turn -------------------------------------------------------------------

ClientUpdate text(std::string t, std::uint64_t turn) { return ClientUpdate{TextDelta{std::move(t)}, turn}; }
ClientUpdate end(std::uint64_t turn) { return ClientUpdate{TurnEnd{"EndTurn"}, turn}; }

std::shared_ptr<TurnTicket> ticket(std::uint64_t number) {
    auto t = std::make_shared<TurnTicket>();
    t->number.store(number);
    return t;
}

// The text items held, as "text@turn" (a turn's end as "end@turn").
std::vector<std::string> held(const UpdateSource& source) {
    std::vector<std::string> out;
    for (const ClientUpdate& u : source.held) {
        const auto* t = std::get_if<TextDelta>(&u.item);
        out.push_back((t ? t->text : std::string("end")) + "@" + std::to_string(u.turn));
    }
    return out;
}

// Runs `read_turn` to completion on the test runtime.
TurnRead read(UpdateSource& source, AbandonedTurns& abandoned, const TurnTicket& ticket, TurnText& text) {
    return tavo::testing::run(read_turn(source, abandoned, ticket, text));
}

TEST(ReadTurn, TakesItsOwnItemsKeepsThoseOfTurnsOthersReadAndDropsTheRest) {
    auto [tx, rx] = rt::channel<ClientUpdate>(kUpdateChannelCapacity);
    UpdateSource source{std::move(rx)};
    AbandonedTurns abandoned;
    auto gone = ticket(2);  // a prompt of turn 2 was cancelled
    abandoned.add(gone);
    for (ClientUpdate u :
         {text("between turns", 0), text("streamed", 1), end(1), text("after its end", 1), text("abandoned", 2), end(2),
          ClientUpdate{ThoughtDelta{"think "}, 3}, text("mine", 3), end(3), text("next", 4)})
        ASSERT_TRUE(tx.try_send(std::move(u)));
    TurnText collected;
    // Turn 0 and "after its end" at turn 1 are dropped, turn 1's own items are held for their
    // reader, and turn 2's items are dropped because its ticket was abandoned. The thought is kept
    // in front of "mine", and reading stops at turn 3's end.
    EXPECT_EQ(read(source, abandoned, *ticket(3), collected), TurnRead::Ended);
    EXPECT_EQ(collected.text(), "think mine");
    EXPECT_EQ(collected.stop_reason(), "EndTurn");
    EXPECT_EQ(held(source), (std::vector<std::string>{"streamed@1", "end@1"}));
    EXPECT_EQ(source.ended_through, 3u);
    EXPECT_EQ(source.rx.size(), 1u);      // nothing after the turn's end is taken
    EXPECT_FALSE(abandoned.contains(2));  // forgotten once its turn ended
}

TEST(ReadTurn, ItsItemsThatAnotherPromptSetAsideComeFirst) {
    auto [tx, rx] = rt::channel<ClientUpdate>(kUpdateChannelCapacity);
    UpdateSource source{std::move(rx)};
    AbandonedTurns abandoned;
    // Held turn-3 items are taken in their held order before the channel's "c", while turn 4's
    // item stays held.
    source.held = {text("a", 3), text("other", 4), text("b", 3)};
    ASSERT_TRUE(tx.try_send(text("c", 3)));
    ASSERT_TRUE(tx.try_send(end(3)));
    TurnText collected;
    EXPECT_EQ(read(source, abandoned, *ticket(3), collected), TurnRead::Ended);
    EXPECT_EQ(collected.text(), "abc");
    EXPECT_EQ(held(source), std::vector<std::string>{"other@4"});
}

TEST(ReadTurn, ATurnWhoseEndAnotherReaderTookIsOverAndAClosedChannelEndsTheReading) {
    auto [tx, rx] = rt::channel<ClientUpdate>(kUpdateChannelCapacity);
    UpdateSource source{std::move(rx)};
    AbandonedTurns abandoned;
    // An `ended_through` of 3 means turn 3's end was already taken, so the read returns at once on
    // an open, empty channel that would otherwise block.
    source.ended_through = 3;
    TurnText collected;
    EXPECT_EQ(read(source, abandoned, *ticket(3), collected), TurnRead::EndTakenBefore);  // no wait

    ASSERT_TRUE(tx.try_send(text("x", 4)));
    { auto drop = std::move(tx); }
    // The closed channel ends the reading with `Closed`, and text taken before the close stays in
    // `collected`.
    EXPECT_EQ(read(source, abandoned, *ticket(4), collected), TurnRead::Closed);
    EXPECT_EQ(collected.text(), "x");
}

}  // namespace
}  // namespace sdk
