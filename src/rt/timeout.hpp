#pragma once
// Bounding a task by a deadline. Kept apart from time.hpp because it pulls in Asio's awaitable operators.

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "rt/time.hpp"

namespace rt {

// Runs `task` until it completes or `d` has passed. On time-out the task is cancelled (terminal) and
// awaited to its end, then nullopt is returned. Exceptions of `task` propagate.
template <class T>
Task<std::optional<T>> with_timeout(Clock::duration d, Task<T> task) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(task) || sleep_for(d));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

// For tasks without a result: true when the task completed, false on time-out.
inline Task<bool> with_timeout(Clock::duration d, Task<void> task) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(task) || sleep_for(d));
  co_return r.index() == 0;
}

}  // namespace rt
