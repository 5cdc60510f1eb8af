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
#include <mutex>
#include <optional>
#include <utility>

#include "rt/detail/waiter.hpp"
#include "rt/task.hpp"

namespace rt {

namespace detail {

// The lock itself: whether it is held, and the waits for it.
struct MutexState {
    std::mutex mutex;
    bool locked = false;
    WaitQueue waiters;

    // Takes the lock if it is free (and so nobody waits for it).
    bool try_take() noexcept {
        std::lock_guard lock(mutex);
        if (locked) return false;
        locked = true;
        return true;
    }
    // Hands the lock to the longest waiting `lock`, or frees it.
    void unlock() noexcept;
};

}  // namespace detail

template <class T>
class Mutex;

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
    void unlock() noexcept {
        if (auto s = std::move(s_)) s->unlock();
    }
    bool owns_lock() const noexcept { return s_ != nullptr; }

private:
    friend class AsyncMutex;
    template <class T>
    friend class Mutex;
    explicit AsyncMutexGuard(std::shared_ptr<detail::MutexState> held) noexcept : s_(std::move(held)) {}
    std::shared_ptr<detail::MutexState> s_;
};

class AsyncMutex {
public:
    AsyncMutex() : s_(std::make_shared<detail::MutexState>()) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // The task holds its own share of the mutex (tasks start lazily): the mutex may go before it has run.
    Task<AsyncMutexGuard> lock() const { return lock_on(s_); }
    // The lock if it is free and nobody is waiting for it.
    std::optional<AsyncMutexGuard> try_lock() {
        if (!s_->try_take()) return std::nullopt;
        return AsyncMutexGuard(s_);
    }

private:
    template <class T>
    friend class Mutex;
    // `lock` on a state that `s` keeps alive (the mutex's own, or one that shares its block with a value).
    static Task<AsyncMutexGuard> lock_on(std::shared_ptr<detail::MutexState> s);

    std::shared_ptr<detail::MutexState> s_;
};

// A value reachable only through the lock: `auto g = co_await m.lock(); g->field = ...`. The value and the lock
// share one block, which lives as long as the mutex or any of its guards.
template <class T>
class Mutex {
    struct Shared {
        template <class... Args>
        explicit Shared(Args&&... args) : value(std::forward<Args>(args)...) {}
        detail::MutexState state;
        T value;
    };

public:
    class Guard {
    public:
        Guard() noexcept = default;  // empty
        T& operator*() const noexcept { return *v_; }
        T* operator->() const noexcept { return v_; }
        // Releases early; the guard is empty afterwards.
        void unlock() noexcept {
            g_.unlock();
            v_ = nullptr;
        }

    private:
        friend class Mutex;
        Guard(AsyncMutexGuard g, T* v) noexcept : g_(std::move(g)), v_(v) {}
        AsyncMutexGuard g_;  // its share of the block keeps the value alive too
        T* v_ = nullptr;
    };

    template <class... Args>
    explicit Mutex(Args&&... args) : s_(std::make_shared<Shared>(std::forward<Args>(args)...)) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // As AsyncMutex::lock, the task holds its own share.
    Task<Guard> lock() const { return lock_on(s_); }
    std::optional<Guard> try_lock() {
        if (!s_->state.try_take()) return std::nullopt;
        return Guard(AsyncMutexGuard(state_of(s_)), &s_->value);
    }

private:
    static std::shared_ptr<detail::MutexState> state_of(std::shared_ptr<Shared> s) noexcept {
        detail::MutexState* state = &s->state;
        return std::shared_ptr<detail::MutexState>(std::move(s), state);
    }
    static Task<Guard> lock_on(std::shared_ptr<Shared> s) {
        T* value = &s->value;
        auto locking = AsyncMutex::lock_on(state_of(std::move(s)));  // named: see rt/task.hpp on g++ 12
        auto held = co_await std::move(locking);
        co_return Guard(std::move(held), value);
    }

    std::shared_ptr<Shared> s_;
};

}  // namespace rt
