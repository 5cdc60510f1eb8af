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

Task<void> Notify::wait() {
  auto s = s_;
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
}

void Notify::notify_one() {
  std::lock_guard lock(s_->mutex);
  if (auto* w = s_->waiters.pop_front())
    detail::complete(*w);
  else
    s_->permit = true;
}

void Notify::notify_all() {
  std::lock_guard lock(s_->mutex);
  while (auto* w = s_->waiters.pop_front()) detail::complete(*w);
}

}  // namespace rt
