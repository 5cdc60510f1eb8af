#include "rt/mutex.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "rt/runtime.hpp"
#include "rt/timeout.hpp"
#include "support.hpp"

namespace {

using rt::Task;
using rt::test::run;

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
    rt::AsyncMutex m;
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(m.try_lock());
    std::vector<int> order;
    auto strand = rt::make_strand();
    std::vector<std::future<void>> waiters;
    // Started on one strand in this order, so they queue up in this order.
    for (int i = 0; i < 5; ++i) {
        waiters.push_back(rt::test::start(
            [](rt::AsyncMutex& m, std::vector<int>& order, int i) -> Task<void> {
                auto g = co_await m.lock();
                order.push_back(i);
                co_await rt::yield();  // hold it across a suspension
            }(m, order, i),
            strand));
    }
    run([]() -> Task<void> { co_return; }(), strand);  // the five are queued once this has run
    held->unlock();
    for (auto& w : waiters) rt::test::finish(std::move(w));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, ACancelledWaiterNeverHoldsTheLockAndDoesNotBlockOthers) {
    rt::AsyncMutex m;
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(run(rt::with_timeout(std::chrono::milliseconds(1), m.lock())));
    auto next = rt::test::start(m.lock());
    held->unlock();
    auto g = rt::test::finish(std::move(next));
    EXPECT_TRUE(g.owns_lock());
    g.unlock();
    EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, KeepsMutualExclusionUnderContentionAndCancellation) {
    // Tasks on many strands (so on many threads) increment a plain counter under the lock; some of their
    // waits are cut short by time-outs racing the hand-over. A broken hand-off shows up as a lost update,
    // a lock leaked to a cancelled waiter as a hang (bounded by the harness).
    rt::Mutex<long> counter(0);
    constexpr int tasks = 16;
    constexpr int rounds = 500;
    std::vector<std::future<int>> running;
    for (int t = 0; t < tasks; ++t) {
        running.push_back(rt::test::start([](rt::Mutex<long>& counter, int t) -> Task<int> {
            int done = 0;
            for (int i = 0; i < rounds; ++i) {
                if ((i + t) % 4 == 0) {
                    auto g = co_await rt::with_timeout(std::chrono::microseconds(i % 3), counter.lock());
                    if (!g) continue;
                    long v = **g;
                    **g = v + 1;
                } else {
                    auto g = co_await counter.lock();
                    long v = *g;
                    if (i % 2) co_await rt::yield();
                    *g = v + 1;
                }
                ++done;
            }
            co_return done;
        }(counter, t)));
    }
    long expected = 0;
    for (auto& r : running) expected += rt::test::finish(std::move(r));
    auto g = counter.try_lock();
    ASSERT_TRUE(g);
    EXPECT_EQ(**g, expected);
}

TEST(AsyncMutex, AGuardAndAWaitOutliveTheirMutex) {
    // A result that holds a lock until it is delivered may outlive the object whose mutex it locked: the guard
    // then unlocks what it shares, and a lock still waiting is handed the lock all the same.
    auto m = std::make_unique<rt::AsyncMutex>();
    auto held = m->try_lock();
    ASSERT_TRUE(held);
    auto next = rt::test::start(m->lock());
    m.reset();
    held->unlock();
    auto g = rt::test::finish(std::move(next));
    EXPECT_TRUE(g.owns_lock());
    g.unlock();
    EXPECT_FALSE(g.owns_lock());
}

TEST(Mutex, AGuardKeepsItsValueAfterTheMutexIsGone) {
    auto m = std::make_unique<rt::Mutex<std::string>>("kept");
    auto held = m->try_lock();
    ASSERT_TRUE(held);
    auto next = rt::test::start(m->lock());
    m.reset();
    EXPECT_EQ(**held, "kept");
    (*held)->append(" and changed");
    held->unlock();
    auto g = rt::test::finish(std::move(next));
    EXPECT_EQ(*g, "kept and changed");
}

}  // namespace
