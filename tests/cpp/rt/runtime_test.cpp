#include "rt/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "rt/blocking.hpp"
#include "rt/notify.hpp"
#include "rt/time.hpp"
#include "rt/timeout.hpp"
#include "support.hpp"

namespace {

using rt::Task;
using rt::test::run;

TEST(Runtime, WorkerCountComesFromTheEnvironmentOrTheProcessors) {
    struct Case {
        const char* env;
        std::size_t processors;
        std::size_t expected;
    };
    const Case cases[] = {
        {nullptr, 8, 8}, {"3", 8, 3},  {"", 8, 8},    {"0", 8, 8},     {"-2", 8, 8},
        {"4x", 8, 8},    {" 4", 8, 8}, {"abc", 8, 8}, {nullptr, 0, 1}, {"99999999999999999999999", 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        EXPECT_EQ(rt::worker_count_from(c.env, c.processors), c.expected);
    }
    EXPECT_GE(rt::runtime().worker_count(), 1u);
}

TEST(Runtime, SpawnedTaskRunsAndAbortStopsItAtItsWait) {
    rt::Notify never;
    std::promise<bool> outcome;
    auto handle = rt::spawn([](rt::Notify& never, std::promise<bool>& outcome) -> Task<void> {
        bool aborted = co_await rt::test::aborted(never.wait());
        outcome.set_value(aborted);
        co_await never.wait();  // a cancelled task cannot start a new wait
        outcome.set_value(false);
    }(never, outcome));
    handle.abort();
    auto f = outcome.get_future();
    ASSERT_EQ(f.wait_for(rt::test::hang_bound), std::future_status::ready);
    EXPECT_TRUE(f.get());
    auto deadline = std::chrono::steady_clock::now() + rt::test::hang_bound;
    while (!handle.finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(handle.finished());
    handle.abort();  // harmless once finished
}

// A strand that has more work after a batch carries on where it ran: re-queued as a continuation of the batch,
// it wakes no other worker. Work queued meanwhile by others still runs: the re-queued strand takes its turn
// behind it.
TEST(Strand, ABusyStrandStaysOnItsWorkerAndLeavesOthersTheirTurn) {
    struct Seen {
        std::atomic<bool> other_ran{false};
        int steps = 0;
        int moves = 0;  // steps that ran on another thread than the step before
        std::promise<void> ended;
    };
    auto seen = std::make_shared<Seen>();
    rt::spawn([](std::shared_ptr<Seen> seen) -> Task<void> {
        auto last = std::this_thread::get_id();
        for (; seen->steps < 1000; ++seen->steps) {
            co_await rt::yield();
            if (std::this_thread::get_id() != last) ++seen->moves;
            last = std::this_thread::get_id();
        }
        while (!seen->other_ran) co_await rt::yield();
        seen->ended.set_value();
    }(seen));
    rt::spawn([](std::shared_ptr<Seen> seen) -> Task<void> {
        seen->other_ran = true;
        co_return;
    }(seen));
    ASSERT_EQ(seen->ended.get_future().wait_for(rt::test::hang_bound), std::future_status::ready);
    EXPECT_LT(seen->moves, 50);  // a third of the steps or more move without the continuation
}

TEST(SpawnHere, RunsOnTheCallersThreadUntilTheFirstWaitThenOnAWorker) {
    struct Seen {
        std::thread::id started, resumed;
        bool started_before_return = false;
        std::promise<void> ended;
    };
    auto seen = std::make_shared<Seen>();
    auto wake = std::make_shared<rt::Notify>();
    auto handle = rt::spawn_here([](std::shared_ptr<Seen> seen, std::shared_ptr<rt::Notify> wake) -> Task<void> {
        seen->started = std::this_thread::get_id();
        co_await wake->wait();
        seen->resumed = std::this_thread::get_id();
        seen->ended.set_value();
    }(seen, wake));
    EXPECT_EQ(seen->started, std::this_thread::get_id());
    EXPECT_FALSE(handle.finished());
    wake->notify_one();  // from the starting thread: the task still resumes on a worker
    ASSERT_EQ(seen->ended.get_future().wait_for(rt::test::hang_bound), std::future_status::ready);
    EXPECT_NE(seen->resumed, std::this_thread::get_id());
}

TEST(SpawnHere, ATaskThatNeverWaitsHasEndedWhenTheCallReturns) {
    std::thread::id ran;
    auto handle = rt::spawn_here([](std::thread::id& ran) -> Task<void> {
        co_await rt::yield();  // handing work to its own executor is not a wait
        ran = std::this_thread::get_id();
    }(ran));
    EXPECT_EQ(ran, std::this_thread::get_id());
    EXPECT_TRUE(handle.finished());
}

TEST(SpawnHere, ToWorkerLetsTheStartingThreadGoOn) {
    // Were the rest of the task run by the starting thread, spawn_here would return only after the gate
    // timed out.
    auto gate = std::make_shared<std::promise<void>>();
    auto ran = std::make_shared<std::promise<std::pair<bool, std::thread::id>>>();
    rt::spawn_here([](std::shared_future<void> gate,
                      std::shared_ptr<std::promise<std::pair<bool, std::thread::id>>> ran) -> Task<void> {
        co_await rt::to_worker();
        bool opened = gate.wait_for(rt::test::hang_bound) == std::future_status::ready;
        co_await rt::to_worker();  // on a worker already: stays
        ran->set_value({opened, std::this_thread::get_id()});
    }(gate->get_future().share(), ran));
    gate->set_value();
    auto f = ran->get_future();
    ASSERT_EQ(f.wait_for(rt::test::hang_bound), std::future_status::ready);
    auto [opened, thread] = f.get();
    EXPECT_TRUE(opened);
    EXPECT_NE(thread, std::this_thread::get_id());
}

TEST(SpawnHere, AbortStopsATaskStartedHereAtItsWait) {
    rt::Notify never;
    std::promise<bool> outcome;
    auto handle = rt::spawn_here([](rt::Notify& never, std::promise<bool>& outcome) -> Task<void> {
        outcome.set_value(co_await rt::test::aborted(never.wait()));
    }(never, outcome));
    handle.abort();
    auto f = outcome.get_future();
    ASSERT_EQ(f.wait_for(rt::test::hang_bound), std::future_status::ready);
    EXPECT_TRUE(f.get());
}

TEST(SpawnHere, WhileStartingWorkDispatchedToTheTaskRunsAtOnceAndPostedWorkAfterTheStep) {
    // As on a strand held by the starting thread: children started on the task's executor (the sides of a
    // race) get going before the step that started them goes on.
    std::vector<const char*> order;
    rt::spawn_here([](std::vector<const char*>& order) -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::post(ex, [&order] { order.push_back("posted"); });
        boost::asio::dispatch(ex, [&order] { order.push_back("dispatched"); });
        order.push_back("step");
        co_return;
    }(order));
    EXPECT_EQ(order, (std::vector<const char*>{"dispatched", "step", "posted"}));
}

TEST(SpawnHere, RacesStartedHereEndWhicheverSideWins) {
    // Each side of a race is a task of its own on the racing task's executor: one that ends at once must
    // have the other started and then cancelled, and the racing task must end, however far either got.
    for (int round = 0; round < 100; ++round) {
        std::promise<std::pair<bool, bool>> ended;
        rt::spawn_here([](std::promise<std::pair<bool, bool>>& ended) -> Task<void> {
            auto at_once = []() -> Task<void> { co_return; };
            bool first = co_await rt::with_timeout(std::chrono::hours(1), at_once());
            rt::Notify never;
            bool second = co_await rt::with_timeout(std::chrono::microseconds(0), never.wait());
            ended.set_value({first, second});
        }(ended));
        auto f = ended.get_future();
        ASSERT_EQ(f.wait_for(rt::test::hang_bound), std::future_status::ready);
        EXPECT_EQ(f.get(), std::make_pair(true, false));
    }
}

enum class Ending { Returns, Throws, Aborted };

// Waits for `release`, then ends as `ending` says. `frame` is owned by the task's frame only.
Task<void> ending_task(Ending ending, std::shared_ptr<rt::Notify> release, std::shared_ptr<void> frame) {
    (void)frame;
    co_await release->wait();
    if (ending == Ending::Throws) throw std::runtime_error("a task that fails on purpose");
}

// Ends the task and joins it from the task's own strand, so that the join is queued before the task can end.
// True when the task's frame was gone by the time the join completed.
Task<bool> end_and_join(Ending ending, rt::TaskHandle handle, std::shared_ptr<rt::Notify> release,
                        std::shared_ptr<std::atomic<bool>> frame_gone) {
    if (ending == Ending::Aborted)
        handle.abort();
    else
        release->notify_one();
    co_await handle.join();
    co_return frame_gone->load();
}

TEST(TaskHandle, JoinCompletesOnceTheTaskHasEndedHoweverItEnds) {
    for (Ending ending : {Ending::Returns, Ending::Throws, Ending::Aborted}) {
        SCOPED_TRACE(static_cast<int>(ending));
        auto strand = rt::make_strand();
        auto release = std::make_shared<rt::Notify>();
        auto frame_gone = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<void> frame(nullptr, [frame_gone](void*) { frame_gone->store(true); });
        auto handle = rt::spawn(strand, ending_task(ending, release, std::move(frame)));
        EXPECT_TRUE(run(end_and_join(ending, handle, release, frame_gone), strand));
        EXPECT_TRUE(handle.finished());
        run(handle.join());  // already ended: completes at once, as often as asked
        run(handle.join());
    }
    run(rt::TaskHandle{}.join());  // an empty handle has nothing to wait for
}

TEST(TaskHandle, ACancelledJoinRaisesAndLeavesTheTaskRunning) {
    auto release = std::make_shared<rt::Notify>();
    auto handle = rt::spawn(ending_task(Ending::Returns, release, nullptr));
    // with_timeout awaits the cancelled join to its end: it must end while the task still runs.
    EXPECT_FALSE(run(rt::with_timeout(std::chrono::milliseconds(1), handle.join())));
    EXPECT_FALSE(handle.finished());
    release->notify_one();
    run(handle.join());
    EXPECT_TRUE(handle.finished());
}

TEST(Blocking, ReturnsResultsAndRethrowsExceptions) {
    EXPECT_EQ(run(rt::blocking([] { return 6 * 7; })), 42);
    std::atomic<bool> ran{false};
    run(rt::blocking([&ran] { ran = true; }));
    EXPECT_TRUE(ran);
    EXPECT_THROW(run(rt::blocking([]() -> int { throw std::runtime_error("boom"); })), std::runtime_error);
}

TEST(Blocking, RunsOffTheWorkerThreadsAndResumesOnTheCallersExecutor) {
    auto strand = rt::make_strand();
    auto ok = run(
        [](rt::Strand strand) -> Task<bool> {
            auto caller = std::this_thread::get_id();
            auto pool_thread = co_await rt::blocking([] { return std::this_thread::get_id(); });
            co_return pool_thread != caller&& strand.running_in_this_thread();
        }(strand),
        strand);
    EXPECT_TRUE(ok);
}

TEST(Blocking, CancellingTheWaitResumesTheCallerWhileTheJobRunsOn) {
    auto release = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::promise<void>>();
    auto done = finished->get_future();
    // The job blocks until released, so the time-out always wins.
    bool completed = run(
        rt::with_timeout(std::chrono::milliseconds(1), rt::blocking([gate = release->get_future().share(), finished] {
                             gate.wait();
                             finished->set_value();
                         })));
    EXPECT_FALSE(completed);
    release->set_value();
    EXPECT_EQ(done.wait_for(rt::test::hang_bound), std::future_status::ready);
}

}  // namespace
