#include "rt/time.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rt {

Task<void> sleep_until(Clock::time_point t) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, t);
  co_await timer.async_wait(boost::asio::use_awaitable_t<Executor>{});
}

Task<void> sleep_for(Clock::duration d) { return sleep_until(Clock::now() + d); }

}  // namespace rt
