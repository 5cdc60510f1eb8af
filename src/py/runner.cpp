#include "py/runner.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "py/gil.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"

namespace py {
namespace {

using Completion = std::move_only_function<void(boost::system::error_code, bool)>;

struct Call {
    enum class State { queued, running, done };
    std::move_only_function<void()> fn;  // empty once it ran or its wait was cancelled
    Completion completion;
    rt::Executor executor;
    State state = State::queued;  // under Runners::mutex

    // Resumes the waiting caller on its executor.
    void complete(boost::system::error_code ec, bool ran) {
        boost::asio::post(executor, [done = std::move(completion), ec, ran]() mutable { done(ec, ran); });
    }
};

// The calls waiting for a runner, and how many runners could take one now.
struct Runners {
    std::mutex mutex;
    std::deque<std::shared_ptr<Call>> queue;
    int free = 0;  // runners alive and not inside a call

    // The next call to run, marked running (nullptr: none is queued). `another` is set when the caller was the
    // last free runner and calls are still waiting: the caller starts another runner for them.
    std::shared_ptr<Call> next(bool& another) {
        std::lock_guard lock(mutex);
        while (!queue.empty()) {
            std::shared_ptr<Call> call = std::move(queue.front());
            queue.pop_front();
            if (call->state != Call::State::queued) continue;  // its wait was cancelled
            call->state = Call::State::running;
            another = --free == 0 && !queue.empty();
            if (another) ++free;
            return call;
        }
        return nullptr;
    }
};

void run_runner();

Runners& runners() {
    static auto* r = new Runners;  // never destroyed: runners may outlive static teardown
    return *r;
}

// At most this many calls per hold of the lock, so that a steady stream of calls from native threads lets the
// interpreter's own threads in between.
constexpr int kBatch = 64;

void run_runner() {
    Runners& r = runners();
    for (;;) {
        {
            std::lock_guard lock(r.mutex);
            if (r.queue.empty()) {  // decided under the lock: a call queued after this starts a runner of its own
                --r.free;
                return;
            }
        }
        const bool entered = with_gil([&] {
            for (int n = 0; n < kBatch; ++n) {
                bool another = false;
                std::shared_ptr<Call> call = r.next(another);
                if (!call) return;
                if (another) rt::detail::submit_blocking(run_runner);  // should this call block
                call->fn();
                call->fn = nullptr;  // what it holds goes with the lock held
                {
                    std::lock_guard lock(r.mutex);
                    call->state = Call::State::done;
                    ++r.free;
                }
                call->complete({}, true);
            }
        });
        if (entered) continue;
        // The interpreter is finalising: no call will run again (their owners leak what they hold).
        std::deque<std::shared_ptr<Call>> unrun;
        {
            std::lock_guard lock(r.mutex);
            unrun.swap(r.queue);
            std::erase_if(unrun, [](const auto& call) { return call->state != Call::State::queued; });
            for (auto& call : unrun) call->state = Call::State::done;
        }
        for (auto& call : unrun) call->complete({}, false);
    }
}

// A cancellation of the wait: a call still queued is taken out and its wait ends now.
struct CancelCall {
    std::shared_ptr<Call> call;
    void operator()(boost::asio::cancellation_type) const {
        std::move_only_function<void()> unrun;  // dropped after the lock: nothing is destroyed under it
        {
            std::lock_guard lock(runners().mutex);
            if (call->state != Call::State::queued) return;  // running or done: its completion comes anyway
            call->state = Call::State::done;
            unrun = std::move(call->fn);
        }
        call->complete(boost::asio::error::operation_aborted, false);
    }
};

void submit(std::shared_ptr<Call> call) {
    Runners& r = runners();
    bool start = false;
    {
        std::lock_guard lock(r.mutex);
        r.queue.push_back(std::move(call));
        if (r.free == 0) {
            ++r.free;
            start = true;
        }
    }
    if (start) rt::detail::submit_blocking(run_runner);
}

}  // namespace

rt::Task<bool> in_interpreter(std::move_only_function<void()> fn) {
    auto init = [&](auto handler) {
        auto call = std::make_shared<Call>();
        call->fn = std::move(fn);
        call->executor = boost::asio::get_associated_executor(handler, rt::executor());
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        call->completion = std::move(handler);
        // Installed before the call is queued, so that it cannot complete while the slot is being written.
        if (slot.is_connected()) slot.template emplace<CancelCall>(call);
        submit(std::move(call));
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<rt::Executor>&,
                                                   void(boost::system::error_code, bool)>(
        init, boost::asio::use_awaitable_t<rt::Executor>{});
}

}  // namespace py
