#include "rt/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "rt/timeout.hpp"
#include "support.hpp"

namespace {

using rt::Receiver;
using rt::Sender;
using rt::Task;
using rt::test::run;

// Receives until the channel closes.
template <class T>
Task<std::vector<T>> drain(Receiver<T>& rx) {
    std::vector<T> out;
    while (auto v = co_await rx.recv()) out.push_back(std::move(*v));
    co_return out;
}

TEST(Channel, DeliversInOrderThenClosesWhenTheLastSenderGoes) {
    struct Case {
        const char* name;
        std::size_t capacity;  // 0: unbounded
    };
    for (auto c : {Case{"bounded", 3}, Case{"unbounded", 0}}) {
        SCOPED_TRACE(c.name);
        auto [tx, rx] = c.capacity ? rt::channel<std::string>(c.capacity) : rt::unbounded_channel<std::string>();
        auto tx2 = tx;  // a copy keeps the channel open
        ASSERT_TRUE(tx.try_send("a"));
        ASSERT_TRUE(tx2.try_send("b"));
        ASSERT_TRUE(tx.try_send("c"));
        { auto gone = std::move(tx); }
        EXPECT_EQ(rx.try_recv().value(), "a");
        tx2 = Sender<std::string>(tx2);  // self-assignment through a copy must not close anything
        { auto gone = std::move(tx2); }
        EXPECT_EQ(run(drain(rx)), (std::vector<std::string>{"b", "c"}));
        EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Closed);
    }
}

TEST(Channel, TryOperationsReportFullEmptyAndClosed) {
    auto [tx, rx] = rt::channel<int>(1);
    EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Empty);
    ASSERT_TRUE(tx.try_send(1));
    auto full = tx.try_send(2);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().reason, rt::TrySendError::Full);
    EXPECT_EQ(full.error().value, 2);
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto closed = tx.try_send(3);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().reason, rt::TrySendError::Closed);
    EXPECT_EQ(closed.error().value, 3);
}

// A value kept in place by its sender is taken only when the channel accepts it.
TEST(Channel, TrySendFromTakesTheValueOnlyWhenItGoes) {
    auto [tx, rx] = rt::channel<std::unique_ptr<int>>(1);
    auto one = std::make_unique<int>(1);
    ASSERT_TRUE(tx.try_send_from(one));
    EXPECT_EQ(one, nullptr);
    auto two = std::make_unique<int>(2);
    EXPECT_EQ(tx.try_send_from(two).error(), rt::TrySendError::Full);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(*two, 2);
    EXPECT_EQ(*rx.try_recv().value(), 1);
    ASSERT_TRUE(tx.try_send_from(two));
    EXPECT_EQ(two, nullptr);
    EXPECT_EQ(*run(rx.recv()).value(), 2);

    { auto gone = std::move(rx); }
    auto four = std::make_unique<int>(4);
    EXPECT_EQ(tx.try_send_from(four).error(), rt::TrySendError::Closed);
    ASSERT_NE(four, nullptr);
}

TEST(Channel, DroppingTheReceiverReleasesAWaitingSenderWithItsValue) {
    auto [tx, rx] = rt::channel<std::unique_ptr<int>>(1);
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
    auto rxo = std::make_optional(std::move(rx));
    // Whether the send is already waiting when the receiver goes or starts after, it must fail and hand the
    // value back.
    auto sending = rt::test::start(tx.send(std::make_unique<int>(2)));
    rxo.reset();
    auto r = rt::test::finish(std::move(sending));
    ASSERT_FALSE(r);
    EXPECT_EQ(*r.error(), 2);
}

// An interrupted receiver answers as a closed channel does, a receive already waiting included, while its
// buffer and its senders are left as they are.
TEST(Channel, AnInterruptedReceiverAnswersAsAClosedChannel) {
    auto [tx, rx] = rt::channel<int>(4);
    auto waiting = rt::test::start(rx.recv());
    rx.interrupter().interrupt();
    EXPECT_EQ(rt::test::finish(std::move(waiting)), std::nullopt);
    ASSERT_TRUE(tx.try_send(1));
    EXPECT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Closed);
    std::vector<int> many;
    EXPECT_EQ(rx.try_recv_many(many, 4), 0u);
    EXPECT_EQ(run(rx.recv()), std::nullopt);
}

TEST(Channel, BoundedSendWaitsForRoomAndKeepsFifoOrderAmongWaitingSenders) {
    auto [tx, rx] = rt::channel<int>(1);
    auto strand = rt::make_strand();
    ASSERT_TRUE(tx.try_send(0));
    // Started on one strand in this order, so they queue up in this order.
    std::vector<std::future<std::expected<void, int>>> sends;
    for (int i = 1; i <= 3; ++i) sends.push_back(rt::test::start(tx.send(i), strand));
    { auto gone = std::move(tx); }
    EXPECT_EQ(run(drain(rx)), (std::vector<int>{0, 1, 2, 3}));
    for (auto& f : sends) EXPECT_TRUE(rt::test::finish(std::move(f)));
}

TEST(Channel, AWaitingSenderComesInOnceTheBufferHasDrainedToHalf) {
    auto [tx, rx] = rt::channel<int>(4);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.try_send(i));
    auto late = rt::test::start(tx.send(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time to queue up behind the full buffer
    EXPECT_EQ(*rx.try_recv(), 0);
    EXPECT_EQ(late.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(*rx.try_recv(), 1);  // two left of four: the sender's value comes in behind them
    EXPECT_TRUE(rt::test::finish(std::move(late)));
    std::vector<int> rest;
    EXPECT_EQ(rx.try_recv_many(rest, 10), 3u);
    EXPECT_EQ(rest, (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(rx.try_recv_many(rest, 10), 0u);
}

TEST(Channel, CancelledWaitsLoseNothing) {
    // A receive cancelled while waiting leaves later values for the next receive.
    {
        auto [tx, rx] = rt::channel<int>(4);
        EXPECT_FALSE(run(rt::with_timeout(std::chrono::milliseconds(1), rx.recv())).has_value());
        ASSERT_TRUE(tx.try_send(7));
        EXPECT_EQ(run(rx.recv()), 7);
    }
    // A send cancelled while waiting for room sends nothing at all.
    {
        auto [tx, rx] = rt::channel<int>(1);
        ASSERT_TRUE(tx.try_send(1));
        auto r = run(rt::with_timeout(std::chrono::milliseconds(1), tx.send(2)));
        EXPECT_FALSE(r.has_value());
        EXPECT_EQ(rx.try_recv().value(), 1);
        EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Empty);
        ASSERT_TRUE(tx.try_send(3));  // the cancelled waiter no longer holds a place
        EXPECT_EQ(rx.try_recv().value(), 3);
    }
}

TEST(Channel, ManyProducersAndACancellingConsumerLoseAndDuplicateNothing) {
    // Producers on their own strands race a consumer whose receives are cut short by tiny time-outs, so
    // cancellations land before, during and after values are handed over. The run ends when every value has
    // arrived; a lost value would hang (bounded by the harness), a duplicate or reordering fails the checks.
    constexpr int producers = 8;
    constexpr int per_producer = 2000;
    for (std::size_t capacity : {std::size_t{1}, std::size_t{16}, std::size_t{0}}) {
        SCOPED_TRACE(capacity);
        auto [tx, rx] =
            capacity ? rt::channel<std::pair<int, int>>(capacity) : rt::unbounded_channel<std::pair<int, int>>();
        std::vector<std::future<void>> running;
        for (int p = 0; p < producers; ++p) {
            running.push_back(rt::test::start([](Sender<std::pair<int, int>> tx, int p) -> Task<void> {
                for (int i = 0; i < per_producer; ++i) {
                    if (i % 3 == 0) {
                        auto r = tx.try_send({p, i});
                        if (r) continue;
                        EXPECT_EQ(r.error().reason, rt::TrySendError::Full);
                    }
                    EXPECT_TRUE(co_await tx.send({p, i}));
                }
            }(tx, p)));
        }
        { auto gone = std::move(tx); }
        auto next = run([](Receiver<std::pair<int, int>>& rx) -> Task<std::vector<int>> {
            std::vector<int> next(producers, 0);
            int round = 0;
            for (;;) {
                std::optional<std::pair<int, int>> v;
                if (++round % 2) {
                    auto got = co_await rt::with_timeout(std::chrono::microseconds(round % 7 * 10), rx.recv());
                    if (!got) continue;  // timed out: the value, if one was on its way, must still be there
                    v = std::move(*got);
                } else {
                    v = co_await rx.recv();
                }
                if (!v) break;
                EXPECT_EQ(v->second, next[v->first]) << "producer " << v->first;
                next[v->first] = v->second + 1;
            }
            co_return next;
        }(rx));
        EXPECT_EQ(next, std::vector<int>(producers, per_producer));
        for (auto& f : running) rt::test::finish(std::move(f));
    }
}

}  // namespace

namespace {

TEST(Taken, AValueTakenAndNotDeliveredGoesBackToTheHeadForTheNextReceiver) {
    auto [tx, rx] = rt::channel<int>(2);
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx.try_send(2));
    {
        auto taken = rx.try_take();
        ASSERT_TRUE(taken && **taken == 1);
    }  // dropped: its caller was cancelled
    auto again = rx.try_take();
    ASSERT_TRUE(again && **again == 1);
    again->delivered();
    again = rt::Taken<int>();  // delivered: kept
    auto waited = rt::test::run([](rt::Receiver<int>& rx) -> rt::Task<int> {
        auto taken = co_await rx.take();
        int v = *taken;
        taken.delivered();
        co_return v;
    }(rx));
    EXPECT_EQ(waited, 2);
    EXPECT_EQ(rx.try_take().error(), rt::TryRecvError::Empty);
    { auto gone = std::move(tx); }
    EXPECT_FALSE(rt::test::run(rx.take()));  // the channel's end: nothing taken
}

TEST(Channel, ABoundLiftedLetsWaitingSendersInAndPutBackHoldsThemUpAgain) {
    auto [tx, rx] = rt::channel<int>(1);
    auto bound = tx.bound_control();
    ASSERT_TRUE(tx.try_send(1));
    EXPECT_EQ(tx.try_send(2).error().reason, rt::TrySendError::Full);
    auto waiting = rt::test::start(tx.send(2));
    while (rx.backlog() < 2) std::this_thread::yield();  // the waiting sender's value counts too
    EXPECT_EQ(rx.size(), 1u);
    bound.set_unbounded(true);
    EXPECT_TRUE(rt::test::finish(std::move(waiting)));
    EXPECT_TRUE(tx.try_send(3));
    bound.set_unbounded(false);
    EXPECT_EQ(tx.try_send(4).error().reason, rt::TrySendError::Full);
    { auto gone = std::move(tx); }  // the control does not hold the channel open
    std::vector<int> got;
    while (auto v = rt::test::run(rx.recv())) got.push_back(*v);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(rx.backlog(), 0u);
}

TEST(Channel, ARecallTakesBackTheValuesItPicksAndGivesTheirRoomToTheWaitingSenders) {
    auto [tx, rx] = rt::channel<int>(3);
    auto recall = tx.recall_handle();
    for (int v : {1, 2, 3}) ASSERT_TRUE(tx.try_send(v));
    auto waiting = rt::test::start(tx.send(4));
    while (rx.backlog() < 4) std::this_thread::yield();
    recall.recall([](const int& v) { return v % 2 == 1; });
    EXPECT_TRUE(rt::test::finish(std::move(waiting)));  // in at once
    EXPECT_TRUE(tx.try_send(5));
    EXPECT_EQ(tx.try_send(6).error().reason, rt::TrySendError::Full);
    recall.recall([](const int&) { return false; });
    EXPECT_EQ(tx.try_send(6).error().reason, rt::TrySendError::Full);  // nothing picked, nothing freed
    { auto gone = std::move(tx); }                                     // the recall does not hold the channel open
    std::vector<int> got;
    while (auto v = rt::test::run(rx.recv())) got.push_back(*v);
    EXPECT_EQ(got, (std::vector<int>{2, 4, 5}));
}

std::size_t string_weight(const std::string& s) { return s.size(); }

// The budget bounds the bytes held whatever the bound of the count: a value goes in while the buffer holds less than
// the budget (it may end beyond it), a sender waits beyond it, lifted bound or not, until half of it is free again.
TEST(Channel, ABudgetHoldsSendersUpByWeightAlsoWithTheBoundLifted) {
    auto [tx, rx] = rt::channel<std::string>(100, rt::Budget<std::string>{10, string_weight});
    tx.bound_control().set_unbounded(true);
    ASSERT_TRUE(tx.try_send(std::string(6, 'a')));
    EXPECT_FALSE(tx.over_budget());
    ASSERT_TRUE(tx.try_send(std::string(6, 'b')));  // 6 < 10: in, and beyond it now
    EXPECT_TRUE(tx.over_budget());
    auto refused = tx.try_send("c");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, rt::TrySendError::OverBudget);
    auto waiting = rt::test::start(tx.send("c"));
    while (rx.backlog() < 3) std::this_thread::yield();
    EXPECT_EQ(rx.try_recv().value(), std::string(6, 'a'));  // 6 left: more than half the budget
    EXPECT_EQ(rx.backlog(), 2u);                            // "b" and the waiting sender
    {
        // Given back to the head, it counts again; taken once more, 6 are left as before.
        auto again = rx.try_take();
        ASSERT_TRUE(again);
    }
    EXPECT_EQ(rx.try_recv().value(), std::string(6, 'b'));  // 0 left: the waiting sender comes in
    EXPECT_TRUE(rt::test::finish(std::move(waiting)));
    EXPECT_FALSE(tx.over_budget());
    // Room within the budget alone: the count's bound does not apply.
    tx.bound_control().set_unbounded(false);
    auto [small_tx, small_rx] = rt::channel<std::string>(1, rt::Budget<std::string>{10, string_weight});
    ASSERT_TRUE(small_tx.try_send("x"));
    EXPECT_EQ(small_tx.try_send("y").error().reason, rt::TrySendError::Full);
    EXPECT_TRUE(small_tx.try_send("y", rt::Room::Budget));
    EXPECT_TRUE(small_tx.try_send(std::string(9, 'z'), rt::Room::Budget));
    EXPECT_EQ(small_tx.try_send("w", rt::Room::Budget).error().reason, rt::TrySendError::OverBudget);
    // A recall gives the weight of what it takes back.
    small_tx.recall_handle().recall([](const std::string& v) { return v.size() == 9; });
    EXPECT_FALSE(small_tx.over_budget());
    EXPECT_FALSE(small_tx.was_read());
    EXPECT_EQ(small_rx.try_recv().value(), "x");
    EXPECT_TRUE(small_tx.was_read());
}

// Values that may go give way to one that needs room: taken from the head, oldest first, only as many as the room
// needs (in the count or in the budget, as asked), and never past the first value that stays. They are not reads.
TEST(Channel, ValuesThatMayGoGiveWayFromTheHeadAsManyAsTheRoomNeeds) {
    auto [tx, rx] = rt::channel<std::string>(3, rt::Budget<std::string>{10, string_weight});
    auto may_go = [](const std::string& v) { return v.starts_with("old"); };
    for (const char* v : {"old1", "old2", "keep"}) ASSERT_TRUE(tx.try_send(v));
    std::vector<std::string> gone;
    ASSERT_TRUE(tx.try_send_making_room("new", rt::Room::Bound, may_go, gone));  // the count is full: one goes
    EXPECT_EQ(gone, std::vector<std::string>{"old1"});
    ASSERT_TRUE(tx.try_send_making_room("more", rt::Room::Bound, may_go, gone));
    EXPECT_EQ(gone, (std::vector<std::string>{"old1", "old2"}));
    EXPECT_EQ(tx.bound_control().load().values, 3u);  // "keep" heads the queue now: nothing more may go
    EXPECT_EQ(tx.try_send_making_room("x", rt::Room::Budget, may_go, gone).error().reason,
              rt::TrySendError::OverBudget);
    EXPECT_EQ(tx.bound_control().taken(), 0u);
    EXPECT_EQ(rx.try_recv().value(), "keep");
    EXPECT_EQ(tx.bound_control().taken(), 1u);
    auto load = tx.bound_control().load();
    EXPECT_EQ(load.values, 2u);
    EXPECT_EQ(load.weight, 7u);
    EXPECT_EQ(load.senders_wait, 0u);
}

// What the receiver has taken is counted however it took it: from the buffer, or handed over to its waiting receive.
TEST(Channel, TheValuesTakenAreCountedHoweverTheyWereTaken) {
    auto [tx, rx] = rt::channel<int>(4);
    auto control = tx.bound_control();
    auto waiting = rt::test::start(rx.recv());
    while (control.taken() == 0 && !tx.try_send(1)) std::this_thread::yield();
    EXPECT_EQ(rt::test::finish(std::move(waiting)), 1);
    ASSERT_TRUE(tx.try_send(2));
    EXPECT_EQ(rx.try_recv().value(), 2);
    EXPECT_EQ(control.taken(), 2u);
}

}  // namespace
