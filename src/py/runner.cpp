#include "py/runner.hpp"

#include <cstdint>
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
#include "rt/fork.hpp"
#include "rt/runtime.hpp"

namespace py {
namespace {

struct Call {
    enum class State { queued, running, done };
    std::move_only_function<void(bool entered)> job;  // empty once it ran or was taken back
    State state = State::queued;                      // under Runners::mutex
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
            if (call->state != Call::State::queued) continue;  // taken back
            call->state = Call::State::running;
            another = --free == 0 && !queue.empty();
            if (another) ++free;
            return call;
        }
        return nullptr;
    }

    void ran(Call& call) {
        std::lock_guard lock(mutex);
        call.state = Call::State::done;
        ++free;
    }

    // Held across a fork, so that the child never finds the queue half-changed.
    void lock_for_fork() { mutex.lock(); }
    void unlock_after_fork() { mutex.unlock(); }
    void leave_behind_in_child() { mutex.unlock(); }
};

// This process's (see rt::PerProcess): never destroyed, since runners may outlive static teardown. A forked child
// starts with no runner and no call (the parent's runner threads do not exist there, and its calls are the
// parent's), and leaves the parent's behind. A runner that forked inside a call returns, in the child, to runners
// that are not the child's: it takes no call from them (see run_runner).
Runners& runners() { return rt::PerProcess<Runners>::get(); }

// At most this many calls per hold of the lock, so that a steady stream of calls from native threads lets the
// interpreter's own threads in between.
constexpr int kBatch = 64;

// Whether `r` are the runners of a process that forked this one. In the child only the thread that forked inside a
// call of theirs can hold them.
bool left_behind(const Runners& r) { return !rt::PerProcess<Runners>::is_current(r); }

void run_runner() {
    Runners& r = runners();
    while (!left_behind(r)) {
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
                if (another) rt::submit_reserved(run_runner);  // should this call block
                call->job(true);
                // Forked inside the call, and this is the child: the calls queued here are the parent's, and so is
                // what this one holds. The pool's thread ends the child (see rt::end_forked_child).
                if (left_behind(r)) return rt::leave_behind(std::move(call));
                call->job = nullptr;  // what it holds goes with the lock held
                r.ran(*call);
            }
        });
        if (entered) continue;
        // The interpreter is finalising: no call will run again.
        std::deque<std::shared_ptr<Call>> unrun;
        {
            std::lock_guard lock(r.mutex);
            unrun.swap(r.queue);
            std::erase_if(unrun, [](const auto& call) { return call->state != Call::State::queued; });
            for (auto& call : unrun) call->state = Call::State::done;
        }
        for (auto& call : unrun) call->job(false);
    }
}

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
    if (start) rt::submit_reserved(run_runner);
}

using Completion = std::move_only_function<void(boost::system::error_code, bool)>;

// The caller of in_interpreter, resumed on its executor.
struct Waiter {
    std::move_only_function<void()> fn;
    Completion completion;
    rt::Executor executor;
    const std::uint64_t generation = rt::fork_generation();

    void complete(boost::system::error_code ec, bool ran) {
        // A call that forked ends in the child too, where the caller and its run time are the parent's.
        if (generation != rt::fork_generation()) return rt::leave_behind(std::move(completion));
        boost::asio::post(executor, [done = std::move(completion), ec, ran]() mutable { done(ec, ran); });
    }
};

// A cancellation of the wait: a call still queued is taken back and its wait ends now.
struct CancelCall {
    std::shared_ptr<Call> call;
    std::shared_ptr<Waiter> waiter;
    void operator()(boost::asio::cancellation_type) const {
        std::move_only_function<void(bool)> unrun;  // dropped after the lock: nothing is destroyed under it
        {
            std::lock_guard lock(runners().mutex);
            if (call->state != Call::State::queued) return;  // running or done: its completion comes anyway
            call->state = Call::State::done;
            unrun = std::move(call->job);
        }
        waiter->complete(boost::asio::error::operation_aborted, false);
    }
};

}  // namespace

void queue_in_interpreter(std::move_only_function<void(bool entered)> job) {
    auto call = std::make_shared<Call>();
    call->job = std::move(job);
    submit(std::move(call));
}

rt::Task<bool> in_interpreter(std::move_only_function<void()> fn) {
    auto init = [&](auto handler) {
        auto waiter = std::make_shared<Waiter>();
        waiter->fn = std::move(fn);
        waiter->executor = boost::asio::get_associated_executor(handler, rt::executor());
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        waiter->completion = std::move(handler);
        auto call = std::make_shared<Call>();
        call->job = [waiter](bool entered) {
            if (entered) waiter->fn();
            waiter->fn = nullptr;
            waiter->complete({}, entered);
        };
        // Installed before the call is queued, so that it cannot complete while the slot is being written.
        if (slot.is_connected()) slot.template emplace<CancelCall>(call, waiter);
        submit(std::move(call));
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<rt::Executor>&,
                                                   void(boost::system::error_code, bool)>(
        init, boost::asio::use_awaitable_t<rt::Executor>{});
}

}  // namespace py
