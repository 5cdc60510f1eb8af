/*
 * Checks that with_timeout, given a deadline that is never reached first, rethrows the wrapped
 * task's own exception with its type and text intact, whether the task throws after suspending or
 * before its first suspension.
 */
#include "rt/timeout.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "support.hpp"

namespace {

using rt::Task;
using rt::test::run;

// A deadline far enough away never to be the reason a task ends here.
constexpr auto kFar = std::chrono::seconds(60);

Task<int> fails_after_a_wait() {
    // The yield makes the throw come after the task has been suspended once, unlike fails_at_once.
    co_await rt::yield();
    throw std::logic_error("from the task");
}

Task<void> fails_at_once() {
    throw std::range_error("at once");
    co_return;
}

TEST(WithTimeout, PassesTheTasksExceptionOnAndNotATimeOut) {
    try {
        (void)run(rt::with_timeout(kFar, fails_after_a_wait()));
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "from the task");
    }
    try {
        (void)run(rt::with_timeout(kFar, fails_at_once()));
        ADD_FAILURE() << "no exception";
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "at once");
    }
}

}  // namespace
