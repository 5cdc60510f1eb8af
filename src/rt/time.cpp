#include "rt/timeout.hpp"

#include <exception>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rt {

Task<void> sleep_until(Clock::time_point t) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, t);
    co_await timer.async_wait(boost::asio::use_awaitable_t<Executor>{});
}

Task<void> sleep_for(Clock::duration d) { return sleep_until(Clock::now() + d); }

namespace {
// Asio's `||` waits for the first side to succeed: a task that fails would leave the race to the timer, and
// its exception would be lost in a time-out. So the task's side always succeeds, keeping what it threw.
Task<void> keeping_failure(Task<void> task, std::exception_ptr& failure) {
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
}
}  // namespace

Task<bool> detail::race_deadline(Clock::duration d, Task<void> task) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::exception_ptr failure;
    auto raced = keeping_failure(std::move(task), failure);
    auto timer = sleep_for(d);
    auto r = co_await (std::move(raced) || std::move(timer));
    // The task ended first: by itself, or by a cancellation of the whole race, which goes on to the caller.
    // When the timer won, what the cancelled task threw is the cancellation the race gave it.
    if (r.index() == 0 && failure) std::rethrow_exception(failure);
    co_return r.index() == 0;
}

}  // namespace rt
