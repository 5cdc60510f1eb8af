#include "rt/mutex.hpp"

#include <mutex>

#include "rt/detail/waiter.hpp"

namespace rt {

struct AsyncMutexGuard::State {
    std::mutex mutex;
    bool locked = false;
    detail::WaitQueue waiters;

    void unlock() noexcept {
        std::lock_guard lock(mutex);
        // Direct hand-off keeps the order fair: nobody can slip in between the unlock and the waiter's resume.
        if (auto* w = waiters.pop_front())
            detail::complete(*w);
        else
            locked = false;
    }
};

AsyncMutex::AsyncMutex() : s_(std::make_shared<AsyncMutexGuard::State>()) {}
AsyncMutex::~AsyncMutex() = default;

void AsyncMutexGuard::unlock() noexcept {
    if (auto s = std::move(s_)) s->unlock();
}

Task<AsyncMutexGuard> AsyncMutex::lock_on(std::shared_ptr<AsyncMutexGuard::State> s) {
    if (cancelled(co_await boost::asio::this_coro::cancellation_state)) detail::throw_aborted();
    {
        std::lock_guard lock(s->mutex);
        if (!s->locked) {
            s->locked = true;
            co_return AsyncMutexGuard(std::move(s));
        }
    }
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

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
    std::lock_guard lock(s_->mutex);
    if (s_->locked) return std::nullopt;
    s_->locked = true;
    return AsyncMutexGuard(s_);
}

}  // namespace rt
