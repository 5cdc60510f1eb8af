#pragma once
// The executor under every strand of the run time, and where continuations go.
//
// Each worker runs an I/O context of its own (runtime.cpp); a strand is made on one of them. A continuation (a
// wait's resumption, `defer`, a yield, or a strand that still has work queuing its invoker again as the very last
// thing it does) queued by a worker stays on that worker, whichever worker's context its strand came from: it runs
// once the handler that queued it has returned, without a thread switch. The worker keeps such continuations in a
// queue of its own and runs them in order, a batch per handler of its context: queued as handlers of the context,
// each would first have the context look at its descriptors, a system call per continuation. Everything else
// (work queued from another thread, or not as a continuation) goes to the strand's own context.
//
// A strand's re-queue is told apart by the object queued: the running invoker itself, handed back by reference.

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/require.hpp>

namespace rt::detail {

// The function a TailPost runs on this thread, if any.
inline thread_local const void* running_tail_work = nullptr;

// The I/O context of the calling worker; nullptr on any other thread.
boost::asio::io_context* this_worker_context() noexcept;

// A continuation in a worker's own queue. `run` frees it, then runs what it holds.
struct LocalWork {
    LocalWork* next = nullptr;
    void (*run)(LocalWork*) = nullptr;
};

// Appends `work` to the calling worker's queue of continuations (the caller is a worker).
void queue_on_this_worker(LocalWork* work) noexcept;

// Queues `f` as a continuation of the calling worker (the caller is a worker). Its memory is recycled the way Asio
// recycles that of its handlers.
template <class F>
void defer_on_this_worker(F&& f) {
    using Fn = std::decay_t<F>;
    struct Work : LocalWork {
        explicit Work(F&& f) : fn(std::forward<F>(f)) {}
        Fn fn;
    };
    using Alloc = boost::asio::recycling_allocator<Work>;
    Alloc alloc;
    Work* work = alloc.allocate(1);
    try {
        new (work) Work(std::forward<F>(f));
    } catch (...) {
        alloc.deallocate(work, 1);
        throw;
    }
    work->run = [](LocalWork* w) {
        auto* self = static_cast<Work*>(w);
        Fn fn(std::move(self->fn));
        self->~Work();
        Alloc().deallocate(self, 1);
        fn();
    };
    queue_on_this_worker(work);
}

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
        namespace execution = boost::asio::execution;
        const bool requeued = running_tail_work == static_cast<const void*>(std::addressof(f));
        const bool continuation =
            requeued || boost::asio::query(inner_, execution::relationship) == execution::relationship.continuation;
        Run<std::decay_t<F>> run{std::forward<F>(f)};
        if (continuation && this_worker_context())
            defer_on_this_worker(std::move(run));
        else if (requeued)
            boost::asio::prefer(inner_, execution::relationship.continuation).execute(std::move(run));
        else
            inner_.execute(std::move(run));
    }

    const Inner& inner() const noexcept { return inner_; }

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
