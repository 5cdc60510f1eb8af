/*
 * Tests the one-shot channel: one value goes from sender to receiver, whether it is sent before
 * the receive or while it waits. Dropping either end closes the channel, and a send that fails
 * hands its value back. A receive cut short by a time-out leaves the value for a later one; the
 * last test checks this by racing a sender against short time-outs.
 */
#include "rt/oneshot.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "rt/timeout.hpp"
#include "support.hpp"

namespace {

using rt::test::run;
constexpr int round_value = 17;

TEST(Oneshot, DeliversTheValueWhetherSentBeforeOrDuringTheWait) {
    {
        auto [tx, rx] = rt::oneshot<std::string>();
        ASSERT_TRUE(tx.send("early"));
        EXPECT_EQ(run(rx.recv()).value(), "early");
        EXPECT_FALSE(run(rx.recv()));  // taken: nothing more will come
    }
    {
        auto [tx, rx] = rt::oneshot<std::string>();
        auto waiting = rt::test::start(rx.recv());
        ASSERT_TRUE(tx.send("late"));
        EXPECT_EQ(rt::test::finish(std::move(waiting)).value(), "late");
    }
}

TEST(Oneshot, ReceiverSeesADroppedSender) {
    // Dropped before and during the wait.
    {
        auto [tx, rx] = rt::oneshot<int>();
        { auto gone = std::move(tx); }
        EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Closed);
        EXPECT_EQ(run(rx.recv()).error(), rt::Closed{});
    }
    {
        auto [tx, rx] = rt::oneshot<int>();
        // Kept in an optional so the sender can be dropped with reset while the receive is already
        // waiting.
        auto txo = std::make_optional(std::move(tx));
        EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Empty);
        auto waiting = rt::test::start(rx.recv());
        txo.reset();
        EXPECT_EQ(rt::test::finish(std::move(waiting)).error(), rt::Closed{});
    }
}

TEST(Oneshot, SendFailsOnceTheReceiverIsGoneAndHandsTheValueBack) {
    auto [tx, rx] = rt::oneshot<std::unique_ptr<int>>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    // The receiver is gone, so the send fails, and its error holds the same unique_ptr, still
    // pointing at 9.
    auto r = tx.send(std::make_unique<int>(9));
    ASSERT_FALSE(r);
    EXPECT_EQ(*r.error(), 9);
}

TEST(Oneshot, ACancelledWaitLeavesTheValueForTheNextOne) {
    auto [tx, rx] = rt::oneshot<int>();
    EXPECT_FALSE(run(rt::with_timeout(std::chrono::milliseconds(1), rx.recv())));
    ASSERT_TRUE(tx.send(4));
    EXPECT_EQ(run(rx.recv()).value(), 4);
}

TEST(Oneshot, RacingTimeOutsNeverLoseTheValue) {
    // The value arrives from another thread while receives with tiny time-outs come and go; it must end up
    // in exactly one of them.
    for (int round = 0; round < 300; ++round) {
        auto [tx, rx] = rt::oneshot<int>();
        // The sender is moved into the coroutine, and it yields before sending, so the send tends
        // to land while receives are timing out.
        auto sending = rt::test::start([](rt::OneshotSender<int> tx) -> rt::Task<void> {
            co_await rt::yield();
            EXPECT_TRUE(tx.send(round_value));
        }(std::move(tx)));
        int got = run([](rt::OneshotReceiver<int>& rx, int round) -> rt::Task<int> {
            for (int i = 0;; ++i) {
                // Time-outs cycle through 0 to 4 microseconds, offset by the round: round 3 gives
                // 3, 4, 0, 1, 2 and so on, so each round meets the send at a different point.
                auto r = co_await rt::with_timeout(std::chrono::microseconds((i + round) % 5), rx.recv());
                if (r) co_return r->value();
            }
        }(rx, round));
        EXPECT_EQ(got, round_value);
        rt::test::finish(std::move(sending));
    }
}

}  // namespace
