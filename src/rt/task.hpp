#pragma once
// Coroutine vocabulary of the run time.
//
// Every asynchronous operation in the project is a `rt::Task<T>`: a Boost.Asio awaitable on a type-erased
// I/O executor. Cancellation follows Asio's per-operation model: a terminal signal on the coroutine's
// cancellation slot makes the pending wait complete with `operation_aborted`, which the awaitable raises
// as `boost::system::system_error`; a cancelled coroutine also refuses to start further waits. Every wait
// of the run time reports cancellation with that one code, those that return their errors as values too
// (`cancelled_error`). Emit a cancellation from the coroutine's own executor (its strand), as Asio
// requires; `rt::TaskHandle::abort` does that for you.
//
// Compiler caveat (g++ 12): a lambda expression or a braced aggregate written inside a `co_await`
// expression is destroyed twice (its captures with it). Name it first:
//     auto job = [p] { ... };
//     co_await rt::blocking(std::move(job));   // not: co_await rt::blocking([p] { ... });

#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "rt/detail/tail_post.hpp"

namespace rt {

using Executor = boost::asio::any_io_executor;

template <class T = void>
using Task = boost::asio::awaitable<T, Executor>;

// Serialises the handlers of everything that runs on it: one connection runs on one strand, so its parts
// need no locks. A busy strand stays on the worker that runs it (detail/tail_post.hpp).
using Strand = boost::asio::strand<detail::TailPost<boost::asio::io_context::executor_type>>;

// Lets other ready work run before the caller continues (re-queues the coroutine on its executor).
Task<void> yield();

// Whether cancellation has been requested of the coroutine whose state `state` is:
//     if (rt::cancelled(co_await boost::asio::this_coro::cancellation_state)) ...
// A wait checks it before it starts, so that a cancelled caller takes nothing, and after it was handed
// something: the canceller discards a cancelled caller's result (a select such as `a || b` keeps only the
// winner's), so the wait gives back what it took and raises operation_aborted instead. Sound because
// cancellation is emitted from the coroutine's own strand, as Asio requires. (Not an awaitable: awaiting
// any task from a cancelled coroutine raises at once, so it could never answer true.)
inline bool cancelled(const boost::asio::cancellation_state& state) noexcept {
    return state.cancelled() != boost::asio::cancellation_type::none;
}

// operation_aborted as the error value of the waits that return their errors (the descriptor stream).
std::error_code cancelled_error() noexcept;

}  // namespace rt
