#pragma once
// Asynchronous mutex.
//
// `co_await m.lock()` waits without blocking a thread and yields a guard that unlocks when it goes. Waiters
// are served first come, first served: an unlock hands the lock directly to the longest waiting `lock`.
// Cancellation: a cancelled `lock` raises operation_aborted and does not hold the lock afterwards; if the
// lock had already been handed to it, it is passed on to the next waiter. Thread-safe; the mutex must outlive its
// guards and waits. Not recursive: locking it again from the holder deadlocks.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/detail/waiter.hpp"
#include "rt/task.hpp"

namespace rt {

class AsyncMutex;

class AsyncMutexGuard {
public:
    AsyncMutexGuard() noexcept = default;  // empty (Asio's co_spawn needs default-constructible results)
    AsyncMutexGuard(AsyncMutexGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    AsyncMutexGuard& operator=(AsyncMutexGuard&& o) noexcept {
        if (this != &o) {
            unlock();
            m_ = std::exchange(o.m_, nullptr);
        }
        return *this;
    }
    ~AsyncMutexGuard() { unlock(); }

    // Releases early; the guard is empty afterwards.
    void unlock() noexcept;
    bool owns_lock() const noexcept { return m_ != nullptr; }

private:
    friend class AsyncMutex;
    explicit AsyncMutexGuard(AsyncMutex* m) noexcept : m_(m) {}
    AsyncMutex* m_ = nullptr;
};

class AsyncMutex {
public:
    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;
    ~AsyncMutex();

    Task<AsyncMutexGuard> lock();
    // The lock if it is free and nobody is waiting for it.
    std::optional<AsyncMutexGuard> try_lock();

    struct State;

private:
    friend class AsyncMutexGuard;
    void unlock() noexcept;
    std::shared_ptr<State> s_;
};

// A value reachable only through the lock: `auto g = co_await m.lock(); g->field = ...`.
template <class T>
class Mutex {
public:
    class Guard {
    public:
        Guard() noexcept = default;  // empty
        T& operator*() const noexcept { return *v_; }
        T* operator->() const noexcept { return v_; }
        void unlock() noexcept { g_.unlock(); }

    private:
        friend class Mutex;
        Guard(AsyncMutexGuard g, T* v) noexcept : g_(std::move(g)), v_(v) {}
        AsyncMutexGuard g_;
        T* v_ = nullptr;
    };

    template <class... Args>
    explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

    Task<Guard> lock() { co_return Guard(co_await m_.lock(), &value_); }
    std::optional<Guard> try_lock() {
        auto g = m_.try_lock();
        if (!g) return std::nullopt;
        return Guard(std::move(*g), &value_);
    }

private:
    AsyncMutex m_;
    T value_;
};

}  // namespace rt
