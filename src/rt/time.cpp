#include "rt/timeout.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "rt/run_on.hpp"
#include "rt/runtime.hpp"

namespace rt {

Task<void> sleep_until(Clock::time_point t) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, t);
    co_await timer.async_wait(boost::asio::use_awaitable_t<Executor>{});
}

Task<void> sleep_for(Clock::duration d) { return sleep_until(Clock::now() + d); }

// The task runs beside the caller, on the caller's strand, under a canceller that the timer calls: a task that
// ends first, as most do, ends the race without throwing anything (the timer's wait completes as a value), and
// only a time-out goes through a cancellation. A task that the time-out reached lost the race, whether its wait
// raised the cancellation or reported it as a value.
Task<bool> detail::race_deadline(Clock::duration d, Task<void> task) {
    // The timer's cancellation is queued on the strand, where it must come after the task's start: a task still
    // running on the thread that started it is not on its strand yet.
    co_await to_worker();
    auto ex = co_await boost::asio::this_coro::executor;
    Canceller deadline(ex);
    boost::asio::steady_timer timer(ex, d);
    timer.async_wait([deadline](const boost::system::error_code& e) {
        if (!e) deadline.cancel();
    });
    try {
        co_await run_on(deadline, std::move(task));
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted && deadline.requested() && deadline.reached())
            co_return false;
        throw;
    }
    co_return !(deadline.requested() && deadline.reached());
}

}  // namespace rt
