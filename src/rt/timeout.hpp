#pragma once
// Bounding a task by a deadline.

#include <optional>
#include <utility>

#include "rt/time.hpp"

namespace rt {

namespace detail {
// Runs `task` on the caller's executor (a strand) with a timer beside it; true when the task completed, false
// when the timer cancelled it (terminal), once it has ended.
Task<bool> race_deadline(Clock::duration d, Task<void> task);
}  // namespace detail

// Runs `task` until it completes or `d` has passed. On time-out the task is cancelled (terminal) and
// awaited to its end, then nullopt is returned; a task that completes all the same keeps its result. Exceptions
// of `task` propagate. A task that completes in time costs no exception.
template <class T>
Task<std::optional<T>> with_timeout(Clock::duration d, Task<T> task) {
    std::optional<T> out;
    auto capture = [](Task<T> t, std::optional<T>& out) -> Task<void> { out.emplace(co_await std::move(t)); };
    auto wrapped = capture(std::move(task), out);
    if (!co_await detail::race_deadline(d, std::move(wrapped))) co_return std::nullopt;
    co_return out;
}

// For tasks without a result: true when the task completed, false on time-out.
inline Task<bool> with_timeout(Clock::duration d, Task<void> task) { return detail::race_deadline(d, std::move(task)); }

}  // namespace rt
