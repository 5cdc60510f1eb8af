#include "rt/run_on.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <stdexcept>
#include <thread>

#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "support.hpp"

namespace {

using rt::Task;
using rt::test::run;

Task<int> answer_on(rt::Strand strand, std::atomic<bool>& on_strand) {
    on_strand = strand.running_in_this_thread();
    co_return 42;
}

Task<int> raise() {
    throw std::runtime_error("inner");
    co_return 0;
}

TEST(RunOn, RunsTheTaskOnTheStrandAndHandsBackItsResultOrException) {
    rt::Strand strand = rt::make_strand();
    std::atomic<bool> on_strand{false};
    EXPECT_EQ(run(rt::run_on(strand, answer_on(strand, on_strand))), 42);
    EXPECT_TRUE(on_strand);
    EXPECT_THROW(run(rt::run_on(strand, raise())), std::runtime_error);
}

// The task refers to the caller's frame: the caller, cancelled, still waits for the task's end.
Task<void> wait_for_ever(rt::Notify& never, bool& ended) {
    struct Mark {
        bool& ended;
        ~Mark() { ended = true; }
    } mark{ended};
    co_await never.wait();
}

Task<bool> caller_sees_the_task_end(rt::Strand there, bool& ended_before_caller) {
    rt::Notify never;
    bool ended = false;
    const bool aborted = co_await rt::test::aborted(rt::run_on(there, wait_for_ever(never, ended)));
    ended_before_caller = ended;
    co_return aborted;
}

TEST(RunOn, CancellingTheCallerCancelsTheTaskAndWaitsForItsEnd) {
    auto result = std::make_shared<std::atomic<int>>(-1);
    bool ended_before_caller = false;
    auto body = [](std::shared_ptr<std::atomic<int>> result, bool& ended) -> Task<void> {
        *result = co_await caller_sees_the_task_end(rt::make_strand(), ended) ? 1 : 0;
    };
    rt::TaskHandle caller = rt::spawn(body(result, ended_before_caller));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets it reach its wait; any moment would do
    caller.abort();
    run(caller.join());
    EXPECT_EQ(*result, 1);
    EXPECT_TRUE(ended_before_caller);
}

TEST(RunOn, ACancellerCallsTheTaskOffLikeTheCallersOwnCancellation) {
    rt::Strand there = rt::make_strand();
    rt::Canceller canceller(there);
    rt::Notify never;
    bool ended = false;
    auto body = [](const rt::Canceller& c, rt::Notify& never, bool& ended) -> Task<bool> {
        co_return co_await rt::test::aborted(rt::run_on(c, wait_for_ever(never, ended)));
    };
    auto outcome = rt::test::start(body(canceller, never, ended));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // lets it reach its wait; any moment would do
    EXPECT_FALSE(canceller.requested());
    canceller.cancel();
    EXPECT_TRUE(rt::test::finish(std::move(outcome)));
    EXPECT_TRUE(ended);
    EXPECT_TRUE(canceller.requested());
}

// A task that ends by itself after a few hand-offs, while the caller is cancelled at a random moment: the
// caller's cancellation and the task's end meet on different threads unless the crossing keeps them apart.
// Under AddressSanitizer a cancellation emitted into a slot that the task's end has cleared is a
// use-after-free.
Task<int> a_few_yields(int n) {
    for (int i = 0; i < n; ++i) co_await rt::yield();
    co_return n;
}

Task<void> cross_once(rt::Strand there, int yields) { (void)co_await rt::run_on(there, a_few_yields(yields)); }

TEST(RunOn, CancellationsRacingTheTasksEndAreSafe) {
    std::mt19937 random(7);
    rt::Strand there = rt::make_strand();
    for (int i = 0; i < 3000; ++i) {
        rt::TaskHandle caller = rt::spawn(cross_once(there, static_cast<int>(random() % 4)));
        for (int spin = static_cast<int>(random() % 2000); spin > 0; --spin)
            std::atomic_signal_fence(std::memory_order_seq_cst);
        caller.abort();
        run(caller.join());
    }
}

}  // namespace
