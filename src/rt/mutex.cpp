#include "rt/mutex.hpp"

namespace rt {

struct AsyncMutex::State {
    std::mutex mutex;
    bool locked = false;
    detail::WaitQueue waiters;
};

AsyncMutex::AsyncMutex() : s_(std::make_shared<State>()) {}
AsyncMutex::~AsyncMutex() = default;

void AsyncMutexGuard::unlock() noexcept {
    if (auto* m = std::exchange(m_, nullptr)) m->unlock();
}

Task<AsyncMutexGuard> AsyncMutex::lock() {
    auto s = s_;
    if (cancelled(co_await boost::asio::this_coro::cancellation_state)) detail::throw_aborted();
    if (auto g = try_lock()) co_return std::move(*g);
    detail::Waiter w;
    auto arm = [&] {
        if (s->locked) return true;
        s->locked = true;
        return false;
    };
    co_await detail::suspend(s, s->mutex, s->waiters, w, arm);
    // The lock is ours now. If we were cancelled meanwhile, pass it on rather than return a guard that the
    // canceller would discard.
    AsyncMutexGuard guard(this);
    if (cancelled(co_await boost::asio::this_coro::cancellation_state)) detail::throw_aborted();
    co_return guard;
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
    std::lock_guard lock(s_->mutex);
    if (s_->locked) return std::nullopt;
    s_->locked = true;
    return AsyncMutexGuard(this);
}

void AsyncMutex::unlock() noexcept {
    std::lock_guard lock(s_->mutex);
    // Direct hand-off keeps the order fair: nobody can slip in between the unlock and the waiter's resume.
    if (auto* w = s_->waiters.pop_front())
        detail::complete(*w);
    else
        s_->locked = false;
}

}  // namespace rt
