#include "rt/detail/waiter.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "rt/runtime.hpp"

namespace rt::detail {

void WaitQueue::push_back(Waiter& w) noexcept {
    w.next = nullptr;
    w.prev = tail_;
    if (tail_)
        tail_->next = &w;
    else
        head_ = &w;
    tail_ = &w;
    ++size_;
}

Waiter* WaitQueue::pop_front() noexcept {
    Waiter* w = head_;
    if (!w) return nullptr;
    head_ = w->next;
    if (head_)
        head_->prev = nullptr;
    else
        tail_ = nullptr;
    w->next = w->prev = nullptr;
    --size_;
    return w;
}

Waiter* WaitQueue::remove(std::uint64_t id) noexcept {
    for (Waiter* w = head_; w; w = w->next) {
        if (w->id != id) continue;
        (w->prev ? w->prev->next : head_) = w->next;
        (w->next ? w->next->prev : tail_) = w->prev;
        w->next = w->prev = nullptr;
        --size_;
        return w;
    }
    return nullptr;
}

void throw_aborted() { throw boost::system::system_error(boost::asio::error::operation_aborted); }

// On a worker, the wait's resumption is a continuation of the step that completes it: it runs on this worker
// once that step is over, instead of waking another worker to run it at once, a thread switch for every
// hand-off between tasks. (Steps on the workers never block: Python is called off them.) From any other
// thread it is posted as usual.
void complete(Waiter& w, boost::system::error_code ec) {
    auto resume = [h = std::move(w.handler), ec]() mutable { h(ec); };
    if (on_worker_thread())
        boost::asio::defer(w.executor, std::move(resume));
    else
        boost::asio::post(w.executor, std::move(resume));
}

namespace {

// Installed in the waiting coroutine's cancellation slot. Holds only owning references and the waiter's
// sequence number, so it stays harmless if it outlives the wait.
struct CancelWait {
    std::shared_ptr<void> keep;
    std::mutex* mutex;
    WaitQueue* queue;
    std::uint64_t id;

    void operator()(boost::asio::cancellation_type) const {
        std::lock_guard lock(*mutex);
        if (Waiter* w = queue->remove(id)) complete(*w, boost::asio::error::operation_aborted);
    }
};

}  // namespace

Task<void> suspend(std::shared_ptr<void> keep, std::mutex& mutex, WaitQueue& queue, Waiter& w, ArmRef arm) {
    auto init = [&](auto handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        // A handler left in the slot by an earlier wait may own the last reference to some other state, whose
        // values must not be destroyed under our lock.
        if (slot.is_connected()) slot.clear();
        std::lock_guard lock(mutex);
        w.executor = boost::asio::get_associated_executor(handler, runtime().executor());
        w.handler = std::move(handler);
        if (!arm()) {
            complete(w);
            return;
        }
        w.id = queue.next_id();
        queue.push_back(w);
        // Still under the lock: a waker cannot complete `w` (and resume us elsewhere) before the handler
        // is in place.
        if (slot.is_connected()) slot.template emplace<CancelWait>(std::move(keep), &mutex, &queue, w.id);
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<Executor>&,
                                         void(boost::system::error_code)>(init,
                                                                          boost::asio::use_awaitable_t<Executor>{});
}

}  // namespace rt::detail
