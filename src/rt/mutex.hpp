#pragma once
// Asynchronous mutex.
//
// `co_await m.lock()` waits without blocking a thread and yields a guard that unlocks when it goes. Waiters
// are served first come, first served: an unlock hands the lock directly to the longest waiting `lock`.
// Cancellation: a cancelled `lock` raises operation_aborted and does not hold the lock afterwards; if the
// lock had already been handed to it, it is passed on to the next waiter. Thread-safe. Not recursive: locking it
// again from the holder deadlocks.
//
// Lifetime: a guard owns a share of what it unlocks, and a `Mutex<T>` guard of the value it guards too, so a guard
// may outlive the mutex it came from (a result that holds a lock until it is delivered, after the object that made
// it is gone): it then unlocks nothing anyone else can reach, and frees what it kept. A `lock` under way keeps the
// mutex's state alive the same way.

#include <memory>
#include <optional>
#include <utility>

#include "rt/task.hpp"

namespace rt {

class AsyncMutex;

class AsyncMutexGuard {
public:
    AsyncMutexGuard() noexcept = default;  // empty (Asio's co_spawn needs default-constructible results)
    AsyncMutexGuard(AsyncMutexGuard&& o) noexcept = default;
    AsyncMutexGuard& operator=(AsyncMutexGuard&& o) noexcept {
        if (this != &o) {
            unlock();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~AsyncMutexGuard() { unlock(); }

    // Releases early; the guard is empty afterwards.
    void unlock() noexcept;
    bool owns_lock() const noexcept { return s_ != nullptr; }

    struct State;

private:
    friend class AsyncMutex;
    explicit AsyncMutexGuard(std::shared_ptr<State> s) noexcept : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

class AsyncMutex {
public:
    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;
    ~AsyncMutex();

    // The task holds its own share of the mutex (tasks start lazily): the mutex may go before it has run.
    Task<AsyncMutexGuard> lock() const { return lock_on(s_); }
    // The lock if it is free and nobody is waiting for it.
    std::optional<AsyncMutexGuard> try_lock();

private:
    static Task<AsyncMutexGuard> lock_on(std::shared_ptr<AsyncMutexGuard::State> s);
    std::shared_ptr<AsyncMutexGuard::State> s_;
};

// A value reachable only through the lock: `auto g = co_await m.lock(); g->field = ...`. The value lives as long as
// the mutex or any of its guards.
template <class T>
class Mutex {
    struct Shared {
        template <class... Args>
        explicit Shared(Args&&... args) : value(std::forward<Args>(args)...) {}
        AsyncMutex mutex;
        T value;
    };

public:
    class Guard {
    public:
        Guard() noexcept = default;  // empty
        T& operator*() const noexcept { return *v_; }
        T* operator->() const noexcept { return v_.get(); }
        void unlock() noexcept { g_.unlock(); }

    private:
        friend class Mutex;
        Guard(AsyncMutexGuard g, std::shared_ptr<T> v) noexcept : g_(std::move(g)), v_(std::move(v)) {}
        AsyncMutexGuard g_;  // unlocks before the value's share goes
        std::shared_ptr<T> v_;
    };

    template <class... Args>
    explicit Mutex(Args&&... args) : s_(std::make_shared<Shared>(std::forward<Args>(args)...)) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // As AsyncMutex::lock, the task holds its own share.
    Task<Guard> lock() const { return lock_on(s_); }
    std::optional<Guard> try_lock() {
        auto g = s_->mutex.try_lock();
        if (!g) return std::nullopt;
        return Guard(std::move(*g), std::shared_ptr<T>(s_, &s_->value));
    }

private:
    static Task<Guard> lock_on(std::shared_ptr<Shared> s) {
        auto g = co_await s->mutex.lock();
        T* value = &s->value;
        co_return Guard(std::move(g), std::shared_ptr<T>(std::move(s), value));
    }

    std::shared_ptr<Shared> s_;
};

}  // namespace rt
