#include "rt/blocking.hpp"

#include <atomic>
#include <cstdint>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/blocking_pool.hpp"
#include "rt/fork.hpp"
#include "rt/runtime.hpp"

namespace rt {

void submit_blocking(std::move_only_function<void()> job) { detail::blocking_pool().submit(std::move(job)); }

void submit_reserved(std::move_only_function<void()> job) { detail::reserve_pool().submit(std::move(job)); }

namespace detail {

namespace {

// Shared by the pool job and the cancellation handler; whoever moves `phase` off `pending` first owns
// the completion handler.
struct PoolCall {
    enum : int { pending, done };
    std::atomic<int> phase{pending};
    std::move_only_function<void(boost::system::error_code)> handler;
    Executor executor;
    const std::uint64_t generation = fork_generation();

    void finish(boost::system::error_code ec) {
        // A job that forked ends in the child too, where its caller and the run time it waits on are the parent's.
        if (generation != fork_generation()) return leave_behind(std::move(handler));
        int expected = pending;
        if (!phase.compare_exchange_strong(expected, done, std::memory_order_acq_rel)) return;
        boost::asio::post(executor, [h = std::move(handler), ec]() mutable { h(ec); });
    }
};

struct CancelPoolCall {
    std::shared_ptr<PoolCall> call;
    void operator()(boost::asio::cancellation_type) const { call->finish(boost::asio::error::operation_aborted); }
};

}  // namespace

Task<void> run_on_pool(std::move_only_function<void()> job) {
    auto init = [&](auto handler) {
        auto call = std::make_shared<PoolCall>();
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        call->executor = boost::asio::get_associated_executor(handler, runtime().executor());
        call->handler = std::move(handler);
        // Installed before the job exists, so the job cannot complete (and resume the caller elsewhere)
        // while the slot is being written.
        if (slot.is_connected()) slot.template emplace<CancelPoolCall>(call);
        submit_blocking([call, job = std::move(job)]() mutable {
            job();
            job = nullptr;
            call->finish({});
        });
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<Executor>&,
                                         void(boost::system::error_code)>(init,
                                                                          boost::asio::use_awaitable_t<Executor>{});
}

}  // namespace detail
}  // namespace rt
