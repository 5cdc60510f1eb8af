#pragma once
// Running blocking work off the worker threads.
//
// `co_await rt::blocking(fn)` runs `fn()` on the run time's blocking pool (threads created on demand, at
// most 512, idle ones exit after a while) and resumes the caller on its own executor with the result. An
// exception thrown by `fn` is re-raised in the caller. Cancelling the wait resumes the caller at once with
// operation_aborted; `fn` itself cannot be interrupted and runs to its end, detached, so it must own
// everything it touches (capture by value).

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "rt/task.hpp"

namespace rt {

// Queues `job` on the blocking pool without waiting for it, for a caller that learns of its end in its own way.
// Thread-safe.
void submit_blocking(std::move_only_function<void()> job);

// The same on the reserve: a pool apart, with threads of its own (also at most 512), that jobs of the blocking
// pool never take. For work that others must not starve by blocking: the blocking pool runs jobs that may block
// for as long as they like (a synchronous callback waiting for its user), and once it has 512 of them no other
// job of it runs until one returns.
void submit_reserved(std::move_only_function<void()> job);

namespace detail {

// Submits `job` to the blocking pool and waits for it. Cancellation completes the wait at once and lets the
// job finish on its own.
Task<void> run_on_pool(std::move_only_function<void()> job);

template <class R>
struct BlockingOutcome {
    std::optional<R> value;
    std::exception_ptr error;
};

}  // namespace detail

template <class F>
    requires std::is_invocable_v<F&>
auto blocking(F fn) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
    auto out = std::make_shared<detail::BlockingOutcome<Stored>>();
    std::move_only_function<void()> job = [out, fn = std::move(fn)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                out->value.emplace(true);
            } else {
                out->value.emplace(fn());
            }
        } catch (...) {
            out->error = std::current_exception();
        }
    };
    co_await detail::run_on_pool(std::move(job));
    if (out->error) std::rethrow_exception(out->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*out->value);
}

}  // namespace rt
