#pragma once
// Suspended waits of the synchronisation primitives (channel, one-shot, mutex, notify).
//
// A wait lives in the waiting coroutine's frame as a `Waiter` linked into its primitive's `WaitQueue`,
// both guarded by the primitive's own std::mutex. A waker unlinks the waiter under that lock, hands it its
// result (fields of a derived waiter) and posts its completion; a cancellation handler unlinks it under the
// same lock instead, so exactly one of the two completes it. Cancellation handlers find their waiter by a
// sequence number rather than by address and keep the primitive's state alive, so a handler left behind in
// a slot after its wait ended can neither touch freed memory nor cancel a newer wait.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/system/error_code.hpp>

#include "rt/task.hpp"

namespace rt::detail {

struct Waiter {
    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    std::uint64_t id = 0;
    // Type-erased completion handler. (Asio 1.81's any_completion_handler is avoided: moving it from an
    // lvalue wraps it in itself recursively.)
    std::move_only_function<void(boost::system::error_code)> handler;
    Executor executor;  // the handler's associated executor, where it is resumed
};

// FIFO of suspended waits. Not thread-safe: guarded by the owning primitive's mutex.
class WaitQueue {
public:
    bool empty() const noexcept { return head_ == nullptr; }
    std::size_t size() const noexcept { return size_; }
    void push_back(Waiter& w) noexcept;
    Waiter* pop_front() noexcept;
    // Unlinks the waiter with this id, if it is still queued.
    Waiter* remove(std::uint64_t id) noexcept;
    std::uint64_t next_id() noexcept { return ++last_id_; }

private:
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
    std::size_t size_ = 0;
    std::uint64_t last_id_ = 0;
};

// Queues the waiter's completion on the executor associated with its handler, as a continuation of the
// current step on a worker. Callable under the primitive's lock (it runs no user code). The waiter must
// already be unlinked.
void complete(Waiter& w, boost::system::error_code ec = {});

// The re-check that `suspend` runs under the primitive's lock: true to wait (the waiter is then queued),
// false when the wait is already satisfied (the callee has stored the waiter's result).
class ArmRef {
public:
    template <class F>
    ArmRef(F& f) noexcept : obj_(&f), call_([](void* o) { return (*static_cast<F*>(o))(); }) {}
    bool operator()() const { return call_(obj_); }

private:
    void* obj_;
    bool (*call_)(void*);
};

// Suspends the calling coroutine on `queue`:
// - under `mutex`, calls `arm()`; when it returns false the wait completes at once (the condition became
//   true between the caller's fast path and here), otherwise `w` is queued;
// - resumes when a waker has unlinked `w` and called `complete(w)`;
// - on cancellation, unlinks `w` if it is still queued and raises operation_aborted; a waiter already
//   unlinked by a waker completes normally, so a value handed over is never lost.
// `keep` is any owner that keeps `mutex` and `queue` alive (held by the cancellation handler).
Task<void> suspend(std::shared_ptr<void> keep, std::mutex& mutex, WaitQueue& queue, Waiter& w, ArmRef arm);

// Raises operation_aborted, as a cancelled wait does.
[[noreturn]] void throw_aborted();

}  // namespace rt::detail
