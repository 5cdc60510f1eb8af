#include "rt/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "support.hpp"

namespace {

// Waits (bounded by the hang bound) until `done()` holds.
template <class F>
bool eventually(F done) {
    auto until = std::chrono::steady_clock::now() + rt::test::hang_bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(BlockingPool, GrowsToItsCapAndQueuesTheRest) {
    // A pool of its own, leaked: its idle threads outlive the test.
    auto* pool = new rt::detail::BlockingPool;
    constexpr int jobs = rt::detail::BlockingPool::max_threads + 20;
    std::latch release(1);
    std::atomic<int> started{0}, finished{0};
    for (int i = 0; i < jobs; ++i) {
        pool->submit([&] {
            ++started;
            release.wait();
            ++finished;
        });
    }
    // Every thread the cap allows is busy; the jobs beyond it wait in the queue rather than get threads.
    ASSERT_TRUE(eventually([&] { return started == static_cast<int>(rt::detail::BlockingPool::max_threads); }));
    EXPECT_EQ(pool->thread_count(), rt::detail::BlockingPool::max_threads);
    release.count_down();
    ASSERT_TRUE(eventually([&] { return finished == jobs; }));
    EXPECT_LE(pool->thread_count(), rt::detail::BlockingPool::max_threads);
}

}  // namespace
