#pragma once
// The executor under every strand of the run time.
//
// A strand that still has work when it has run a batch of handlers queues its invoker again, as the very last
// thing the invoker does. Queued as new work, that wakes an idle worker while the worker that ran the batch
// goes idle: a thread switch per batch, for a strand that is never idle. `TailPost` queues it as a
// continuation of the running handler instead, which the same worker takes up as soon as the handler has
// returned (and another worker is woken only if more work is waiting). Being the last thing the handler
// does, the continuation is held up by nothing. Everything else is queued as before.
//
// The re-queue is told apart by the object queued: the running invoker itself, handed back by reference.

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace rt::detail {

// The function a TailPost runs on this thread, if any.
inline thread_local const void* running_tail_work = nullptr;

template <class Inner>
class TailPost {
public:
    explicit TailPost(Inner inner) noexcept : inner_(std::move(inner)) {}

    template <class Property>
    auto query(const Property& p) const -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
        return boost::asio::query(inner_, p);
    }

    template <class Property>
    auto require(const Property& p) const
        -> TailPost<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
        return TailPost<std::decay_t<decltype(boost::asio::require(inner_, p))>>(boost::asio::require(inner_, p));
    }

    template <class Property>
    auto prefer(const Property& p) const
        -> TailPost<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
        return TailPost<std::decay_t<decltype(boost::asio::prefer(inner_, p))>>(boost::asio::prefer(inner_, p));
    }

    template <class F>
    void execute(F&& f) const {
        const bool requeued = running_tail_work == static_cast<const void*>(std::addressof(f));
        Run<std::decay_t<F>> run{std::forward<F>(f)};
        if (requeued)
            boost::asio::prefer(inner_, boost::asio::execution::relationship.continuation).execute(std::move(run));
        else
            inner_.execute(std::move(run));
    }

    friend bool operator==(const TailPost& a, const TailPost& b) noexcept { return a.inner_ == b.inner_; }
    friend bool operator!=(const TailPost& a, const TailPost& b) noexcept { return !(a == b); }

private:
    template <class F>
    struct Run {
        F f;
        void operator()() {
            struct Restore {
                const void* outer;
                ~Restore() { running_tail_work = outer; }
            } restore{std::exchange(running_tail_work, static_cast<const void*>(std::addressof(f)))};
            f();
        }
    };

    Inner inner_;
};

}  // namespace rt::detail
