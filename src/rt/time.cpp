#include "rt/timeout.hpp"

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

Task<bool> detail::race_deadline(Clock::duration d, Task<void> task) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto timer = sleep_for(d);
    auto r = co_await (std::move(task) || std::move(timer));
    co_return r.index() == 0;
}

}  // namespace rt
