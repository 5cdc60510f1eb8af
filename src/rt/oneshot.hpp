#pragma once
// One-shot channel: carries at most one value from one sender to one receiver.
//
// Dropping the sender without sending makes the receiver see `Closed`; once the receiver is gone, `send`
// fails and hands the value back. Both ends are move-only and thread-safe. A cancelled `recv` raises
// operation_aborted unless the value had already been handed to it; a value not handed over stays for the
// next `recv` (also when it had been handed over to a wait cancelled from its own strand: it is taken
// back).

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/channel_error.hpp"
#include "rt/detail/waiter.hpp"
#include "rt/task.hpp"

namespace rt {

namespace detail {

template <class T>
struct OneshotState {
    struct RecvWaiter : Waiter {
        std::optional<T> value;
    };
    std::mutex mutex;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    WaitQueue waiters;
};

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
public:
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& o) noexcept {
        if (this != &o) {
            drop();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~OneshotSender() { drop(); }

    // Delivers `v` and consumes the sender. Fails, handing `v` back, when the receiver is gone (or this
    // sender was already used).
    std::expected<void, T> send(T v) {
        if (!s_) return std::unexpected(std::move(v));
        auto s = std::move(s_);
        std::lock_guard lock(s->mutex);
        s->sender_alive = false;
        if (!s->receiver_alive) return std::unexpected(std::move(v));
        if (!s->waiters.empty()) {
            auto* w = static_cast<typename detail::OneshotState<T>::RecvWaiter*>(s->waiters.pop_front());
            w->value.emplace(std::move(v));
            detail::complete(*w);
        } else {
            s->value.emplace(std::move(v));
        }
        return {};
    }

    // True once the receiver is gone (the value would be refused).
    bool is_closed() const {
        if (!s_) return true;
        std::lock_guard lock(s_->mutex);
        return !s_->receiver_alive;
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) noexcept : s_(std::move(s)) {}

    void drop() noexcept {
        if (!s_) return;
        auto s = std::move(s_);  // outlives the lock below
        std::lock_guard lock(s->mutex);
        s->sender_alive = false;
        while (!s->waiters.empty()) detail::complete(*s->waiters.pop_front());
    }

    std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
        if (this != &o) {
            drop();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~OneshotReceiver() { drop(); }

    // The value, waiting for it; Closed when the sender went without sending (or the value was taken).
    // The task holds its own reference to the state, so it stays valid if this receiver is moved from.
    Task<std::expected<T, Closed>> recv() { return recv_from(s_); }

    // The value if it has arrived: Empty while the sender may still send, Closed when it never will.
    std::expected<T, TryRecvError> try_recv() {
        if (!s_) return std::unexpected(TryRecvError::Closed);
        std::lock_guard lock(s_->mutex);
        if (s_->value) return take(*s_);
        return std::unexpected(s_->sender_alive ? TryRecvError::Empty : TryRecvError::Closed);
    }

private:
    static Task<std::expected<T, Closed>> recv_from(std::shared_ptr<detail::OneshotState<T>> s) {
        if (!s) co_return std::unexpected(Closed{});
        if (cancelled(co_await boost::asio::this_coro::cancellation_state)) detail::throw_aborted();
        {
            std::lock_guard lock(s->mutex);
            if (s->value) co_return take(*s);
            if (!s->sender_alive) co_return std::unexpected(Closed{});
        }
        typename detail::OneshotState<T>::RecvWaiter w;
        auto arm = [&] {
            if (s->value) {
                w.value.emplace(take(*s));
                return false;
            }
            return s->sender_alive;
        };
        co_await detail::suspend(s, s->mutex, s->waiters, w, arm);
        if (w.value && cancelled(co_await boost::asio::this_coro::cancellation_state)) {
            std::lock_guard lock(s->mutex);
            if (s->receiver_alive) s->value = std::move(w.value);
            detail::throw_aborted();
        }
        if (w.value) co_return std::move(*w.value);
        co_return std::unexpected(Closed{});
    }

    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) noexcept : s_(std::move(s)) {}

    static T take(detail::OneshotState<T>& s) {
        T v = std::move(*s.value);
        s.value.reset();
        return v;
    }

    void drop() noexcept {
        if (!s_) return;
        std::optional<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard lock(s_->mutex);
            s_->receiver_alive = false;
            dropped.swap(s_->value);
        }
        s_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto s = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace rt
