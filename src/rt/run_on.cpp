#include "rt/run_on.hpp"

#include <atomic>
#include <exception>
#include <functional>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rt {

namespace asio = boost::asio;

// One crossing, shared by the waiting caller, the forwarder in the caller's cancellation slot, a canceller and
// the task's completion, so that whichever of them comes last finds it alive.
struct detail::Crossing {
    explicit Crossing(Executor s) : strand(std::move(s)) {}
    Executor strand;
    asio::cancellation_signal signal;  // the task's; emitted on `strand` only
    bool ended = false;                // `strand` only
    std::atomic<bool> requested{false};
    std::atomic<bool> reached{false};
    std::move_only_function<void(std::exception_ptr)> resume;

    // Any thread: the cancellation goes to the task's strand.
    static void cancel(const std::shared_ptr<Crossing>& c, asio::cancellation_type type) {
        asio::post(c->strand, [c, type] {
            if (c->ended) return;
            c->reached.store(true, std::memory_order_relaxed);
            c->signal.emit(type);
        });
    }
};

namespace {

// Sits in the caller's cancellation slot, which the caller emits and clears on its own strand.
struct Forward {
    std::shared_ptr<detail::Crossing> crossing;
    void operator()(asio::cancellation_type type) const { detail::Crossing::cancel(crossing, type); }
};

}  // namespace

Canceller::Canceller(Executor strand) : crossing_(std::make_shared<detail::Crossing>(std::move(strand))) {}

void Canceller::cancel() const {
    crossing_->requested.store(true, std::memory_order_relaxed);
    detail::Crossing::cancel(crossing_, asio::cancellation_type::terminal);
}

bool Canceller::requested() const noexcept { return crossing_->requested.load(std::memory_order_relaxed); }

// Read by the caller once run_on has resumed it, which the task's end (after any emission) came before.
bool Canceller::reached() const noexcept { return crossing_->reached.load(std::memory_order_relaxed); }

Task<void> run_on_strand(const Canceller& canceller, Task<void> work) {
    std::shared_ptr<detail::Crossing> crossing = canceller.crossing_;
    auto start = [crossing, &work](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<Forward>(crossing);
        auto caller = asio::get_associated_executor(handler, crossing->strand);
        crossing->resume = [handler = std::move(handler), caller](std::exception_ptr e) mutable {
            asio::post(caller, [handler = std::move(handler), e]() mutable { std::move(handler)(e); });
        };
        auto ended = [crossing](std::exception_ptr e) {
            crossing->ended = true;
            auto resume = std::move(crossing->resume);  // the caller's handler must not outlive its use here
            resume(e);
        };
        asio::co_spawn(crossing->strand, std::move(work),
                       asio::bind_cancellation_slot(crossing->signal.slot(),
                                                    asio::bind_executor(crossing->strand, std::move(ended))));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<Executor>&, void(std::exception_ptr)>(
        std::move(start), asio::use_awaitable_t<Executor>{});
}

}  // namespace rt
