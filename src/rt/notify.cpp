#include "rt/notify.hpp"

#include <mutex>

#include "rt/detail/waiter.hpp"

namespace rt {

struct Notify::State {
    std::mutex mutex;
    bool permit = false;
    detail::WaitQueue waiters;
};

Notify::Notify() : s_(std::make_shared<State>()) {}
Notify::~Notify() = default;

namespace {

Task<void> wait_on(std::shared_ptr<Notify::State> s) {
    if (cancelled(co_await boost::asio::this_coro::cancellation_state)) detail::throw_aborted();
    {
        std::lock_guard lock(s->mutex);
        if (s->permit) {
            s->permit = false;
            co_return;
        }
    }
    detail::Waiter w;
    auto arm = [&] {
        if (!s->permit) return true;
        s->permit = false;
        return false;
    };
    co_await detail::suspend(s, s->mutex, s->waiters, w, arm);
    // Woken (or handed the permit), then cancelled: the wake-up is passed on.
    if (cancelled(co_await boost::asio::this_coro::cancellation_state)) {
        Notify::notify_one_on(*s);
        detail::throw_aborted();
    }
}

}  // namespace

// The task holds its own reference to the state: tasks start lazily.
Task<void> Notify::wait() { return wait_on(s_); }

void Notify::notify_one() { notify_one_on(*s_); }

void Notify::notify_one_on(State& s) {
    std::lock_guard lock(s.mutex);
    if (auto* w = s.waiters.pop_front()) {
        detail::complete(*w);
    } else {
        s.permit = true;
    }
}

}  // namespace rt
