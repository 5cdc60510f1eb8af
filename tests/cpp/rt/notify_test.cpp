#include "rt/notify.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "rt/runtime.hpp"
#include "rt/timeout.hpp"
#include "support.hpp"

namespace {

using rt::test::run;

TEST(Notify, NotifyOneStoresOnePermitThatDoesNotAccumulate) {
    rt::Notify n;
    n.notify_one();
    n.notify_one();
    run(n.wait());  // consumes the single permit
    EXPECT_FALSE(run(rt::with_timeout(std::chrono::milliseconds(1), n.wait())));
}

TEST(Notify, AWakeUpIsNotLostToACancelledWaiter) {
    // notify_one from another thread races waits that time out; the wake-up must reach a wait eventually.
    for (int round = 0; round < 300; ++round) {
        rt::Notify n;
        auto notifying = rt::test::start([](rt::Notify& n) -> rt::Task<void> {
            co_await rt::yield();
            n.notify_one();
        }(n));
        run([](rt::Notify& n, int round) -> rt::Task<void> {
            for (int i = 0;; ++i)
                if (co_await rt::with_timeout(std::chrono::microseconds((i + round) % 5), n.wait())) co_return;
        }(n, round));
        rt::test::finish(std::move(notifying));
    }
}

}  // namespace
