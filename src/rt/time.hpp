#pragma once
// Timers on the monotonic clock.

#include <chrono>

#include "rt/task.hpp"

namespace rt {

using Clock = std::chrono::steady_clock;

// Suspends for `d` (at least). Cancellable: a cancelled sleep raises operation_aborted.
Task<void> sleep_for(Clock::duration d);
Task<void> sleep_until(Clock::time_point t);

}  // namespace rt
