#include "rt/mutex.hpp"

namespace rt {

void detail::MutexState::unlock() noexcept {
    std::lock_guard lock(mutex);
    // Direct hand-off keeps the order fair: nobody can slip in between the unlock and the waiter's resume.
    if (auto* w = waiters.pop_front())
        detail::complete(*w);
    else
        locked = false;
}

Task<AsyncMutexGuard> AsyncMutex::lock_on(std::shared_ptr<detail::MutexState> s) {
    if (cancelled(co_await boost::asio::this_coro::cancellation_state)) detail::throw_aborted();
    if (s->try_take()) co_return AsyncMutexGuard(std::move(s));
    detail::Waiter w;
    auto arm = [&] {
        if (s->locked) return true;
        s->locked = true;
        return false;
    };
    co_await detail::suspend(s, s->mutex, s->waiters, w, arm);
    // The lock is ours now. If we were cancelled meanwhile, pass it on rather than return a guard that the
    // canceller would discard.
    AsyncMutexGuard guard(std::move(s));
    if (cancelled(co_await boost::asio::this_coro::cancellation_state)) detail::throw_aborted();
    co_return guard;
}

}  // namespace rt
