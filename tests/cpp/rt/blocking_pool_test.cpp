#include "rt/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "rt/blocking.hpp"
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
    // A pool of its own, never destroyed: its idle threads outlive the test. Kept reachable, so that the leak checker
    // does not take it for a leak once they have ended (after ten idle seconds, before a long run's end).
    static auto* const pool = new rt::detail::BlockingPool;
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

// A child forked by a job of the pool ends once the job returns there, taking nothing from the queue: the jobs queued
// in the parent are the parent's.
TEST(BlockingPool, AJobThatForksEndsTheChildWhenItReturnsThere) {
    constexpr int threads = rt::detail::BlockingPool::max_threads;
    const pid_t parent = ::getpid();
    std::latch fork_now(1), release(1);
    std::atomic<int> started{0}, finished{0};
    std::atomic<pid_t> child{0};
    std::atomic<bool> queued_ran{false};
    rt::submit_blocking([&] {
        ++started;
        fork_now.wait();
        const pid_t pid = ::fork();
        if (pid == 0) return;  // as in the parent
        child = pid;
        ++finished;
    });
    for (int i = 1; i < threads; ++i) {
        rt::submit_blocking([&] {
            ++started;
            release.wait();
            ++finished;
        });
    }
    // Every thread the pool may have is busy: the next job stays queued until one of them is free, across the fork.
    ASSERT_TRUE(eventually([&] { return started == threads; }));
    rt::submit_blocking([&] {
        if (::getpid() != parent) ::_exit(3);
        queued_ran = true;
    });
    fork_now.count_down();
    ASSERT_TRUE(eventually([&] { return child != 0; }));
    EXPECT_EQ(rt::test::exit_code_of(child), 0);
    release.count_down();
    EXPECT_TRUE(eventually([&] { return finished == threads && queued_ran; }));
}

}  // namespace
