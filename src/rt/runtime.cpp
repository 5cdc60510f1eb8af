#include "rt/runtime.hpp"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "rt/detail/platform.hpp"
#include "rt/detail/start_here.hpp"
#include "rt/detail/waiter.hpp"
#include "rt/fork.hpp"

namespace rt {

// One I/O context per worker, each run by its worker alone: a context run by one thread never wakes another to
// watch its descriptors while it runs handlers, and work a worker queues for itself costs no wake-up at all.
struct Runtime::Impl {
    struct Worker {
        // The reactor is made now, with its descriptors, rather than by whichever first waits on this context.
        Worker() : io(1), guard(boost::asio::make_work_guard(io)) { boost::asio::steady_timer make_reactor(io); }
        boost::asio::io_context io;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    };
    explicit Impl(std::size_t n) {
        workers.reserve(n);
        for (std::size_t i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>());
    }
    // Where new work of the calling thread goes (see place_here()).
    boost::asio::io_context& place();

    std::vector<std::unique_ptr<Worker>> workers;
    std::atomic<std::size_t> next{0};
};

namespace {

void report(const char* what) { std::fprintf(stderr, "rt: task failed: %s\n", what); }

// Runs handlers; one that throws is reported rather than let end the thread that runs them. True when
// `run` returned normally.
template <class F>
bool run_reporting(F&& run) {
    try {
        run();
        return true;
    } catch (const std::exception& e) {
        report(e.what());
    } catch (...) {
        report("unknown exception");
    }
    return false;
}

thread_local boost::asio::io_context* own_context = nullptr;  // a worker's own

void worker_loop(boost::asio::io_context& io) {
    detail::block_sigpipe_on_this_thread();
    own_context = &io;
    while (!run_reporting([&] { io.run(); })) {}
}

Runtime::Impl* start_runtime() {
    std::size_t n = worker_count_from(std::getenv("RT_WORKER_THREADS"), detail::available_processors());
    // Never destroyed: worker threads run until the process ends, and objects may post to the run time
    // from static destructors.
    auto* impl = new Runtime::Impl(n);
    for (std::size_t i = 0; i < n; ++i) {
        try {
            std::thread([&io = impl->workers[i]->io] { worker_loop(io); }).detach();
        } catch (const std::system_error&) {
            // An override larger than the system allows: run with the workers we could start (a context without
            // its thread would never run). With none the run time cannot work at all.
            if (i == 0) throw;
            impl->workers.resize(i);
            break;
        }
    }
    return impl;
}

}  // namespace

std::size_t worker_count_from(const char* env_value, std::size_t processors) noexcept {
    if (env_value && *env_value) {
        std::size_t n = 0;
        const char* end = env_value + std::strlen(env_value);
        auto [p, ec] = std::from_chars(env_value, end, n);
        if (ec == std::errc() && p == end && n > 0) return n;
    }
    return processors > 0 ? processors : 1;
}

namespace {

// The run time of this process. A forked child starts without one: the parent's workers do not exist there, and
// its contexts hold the parent's descriptors and tasks, which the child must not run. The parent's run time is
// left behind in the child as it was, never destroyed.
std::atomic<Runtime*> current{nullptr};
std::mutex creating;  // held while the run time is made, and across a fork

void before_fork() { creating.lock(); }
void after_fork_in_parent() { creating.unlock(); }
void after_fork_in_child() {
    current.store(nullptr, std::memory_order_release);
    creating.unlock();
}

}  // namespace

Runtime& runtime() {
    if (Runtime* rt = current.load(std::memory_order_acquire)) return *rt;
    static const bool registered = (at_fork(&before_fork, &after_fork_in_parent, &after_fork_in_child), true);
    (void)registered;
    std::lock_guard lock(creating);
    Runtime* rt = current.load(std::memory_order_acquire);
    if (!rt) {
        rt = new Runtime(start_runtime());
        current.store(rt, std::memory_order_release);
    }
    return *rt;
}

// A worker's own context; the context of the task that spawn_here runs on this thread; else the next in turn.
boost::asio::io_context& Runtime::Impl::place() {
    if (own_context) return *own_context;
    if (auto* here = detail::Trampoline::current(); here && here->place()) return *here->place();
    return workers[next.fetch_add(1, std::memory_order_relaxed) % workers.size()]->io;
}

Executor Runtime::executor() const noexcept { return impl_->place().get_executor(); }
Strand Runtime::make_strand() const { return Strand(detail::TailPost(impl_->place().get_executor())); }
std::size_t Runtime::worker_count() const noexcept { return impl_->workers.size(); }

Executor executor() { return runtime().executor(); }
Strand make_strand() { return runtime().make_strand(); }

Task<void> to_worker() {
    detail::Trampoline* here = detail::Trampoline::current();
    if (own_context || !here) co_return;
    here->let_go();
    co_await yield();
}

bool on_worker_thread() noexcept { return own_context != nullptr; }

namespace detail {

boost::asio::io_context* this_worker_context() noexcept { return own_context; }

namespace {

// A worker's own continuations (tail_post.hpp), run by one handler of its context at a time.
struct LocalQueue {
    LocalWork* head = nullptr;
    LocalWork* tail = nullptr;
    bool scheduled = false;  // a handler that runs them is queued on the context, or running
};
thread_local LocalQueue local;

// At most this many continuations per handler: then the context takes its turn (descriptors, other work).
constexpr int kLocalBatch = 64;

void run_local_work() {
    for (int n = 0; n < kLocalBatch && local.head; ++n) {
        LocalWork* w = local.head;
        local.head = w->next;
        if (!local.head) local.tail = nullptr;
        run_reporting([w] { w->run(w); });
    }
    if (local.head)
        boost::asio::post(*own_context, run_local_work);
    else
        local.scheduled = false;
}

}  // namespace

void queue_on_this_worker(LocalWork* work) noexcept {
    work->next = nullptr;
    (local.tail ? local.tail->next : local.head) = work;
    local.tail = work;
    if (local.scheduled) return;
    local.scheduled = true;
    boost::asio::post(*own_context, run_local_work);  // the worker's own queue: wakes nobody
}

}  // namespace detail

// Deferred: a continuation of the yielding step, which the same worker takes up once the work queued before it
// has run, rather than a hand-off that wakes another worker.
Task<void> yield() {
    auto ex = co_await boost::asio::this_coro::executor;
    co_await boost::asio::defer(ex, boost::asio::use_awaitable_t<Executor>{});
}

std::error_code cancelled_error() noexcept { return boost::system::error_code(boost::asio::error::operation_aborted); }

struct TaskHandle::State {
    explicit State(Strand s) : strand(std::move(s)) {}
    Strand strand;
    boost::asio::cancellation_signal signal;  // touched on `strand` only
    std::atomic<bool> finished{false};        // set under `mutex`, read without it
    std::mutex mutex;
    detail::WaitQueue joiners;

    void finish() {
        std::lock_guard lock(mutex);
        finished.store(true, std::memory_order_release);
        while (auto* w = joiners.pop_front()) detail::complete(*w);
    }
};

void TaskHandle::abort() const {
    if (!state_ || state_->finished.load(std::memory_order_acquire)) return;
    // Asio cancellation signals are not thread-safe: emit from the task's own strand.
    boost::asio::post(state_->strand, [s = state_] {
        if (!s->finished.load(std::memory_order_acquire)) s->signal.emit(boost::asio::cancellation_type::terminal);
    });
}

bool TaskHandle::finished() const noexcept { return !state_ || state_->finished.load(std::memory_order_acquire); }

namespace {

Task<void> join_on(std::shared_ptr<TaskHandle::State> s) {
    if (cancelled(co_await boost::asio::this_coro::cancellation_state)) detail::throw_aborted();
    if (!s || s->finished.load(std::memory_order_acquire)) co_return;
    detail::Waiter w;
    auto arm = [&] { return !s->finished.load(std::memory_order_relaxed); };
    co_await detail::suspend(s, s->mutex, s->joiners, w, arm);
}

}  // namespace

// The task holds its own reference to the state: tasks start lazily.
Task<void> TaskHandle::join() const { return join_on(state_); }

namespace detail {

namespace {
std::atomic<std::uint64_t> trampolines{0};
thread_local Trampoline* innermost = nullptr;
}  // namespace

Trampoline::Trampoline() noexcept : id_(trampolines.fetch_add(1, std::memory_order_relaxed) + 1), outer_(innermost) {
    innermost = this;
}

Trampoline::~Trampoline() { innermost = outer_; }

Trampoline* Trampoline::current() noexcept { return innermost; }

void Trampoline::let_go() noexcept { id_ = 0; }

void Trampoline::run() {
    for (std::size_t i = 0; i < queue_.size(); ++i) {
        auto work = std::move(queue_[i]);  // the queue may grow while it runs
        run_reporting(work);
    }
    queue_.clear();
}

}  // namespace detail

// `ex` runs the task; `strand` is the strand under it, where cancellation is emitted.
TaskHandle spawn_on(Executor ex, Strand strand, Task<void> task) {
    auto state = std::make_shared<TaskHandle::State>(std::move(strand));
    // Asio calls this once the task's frame is destroyed.
    auto done = [state](std::exception_ptr e) {
        state->finish();
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const boost::system::system_error& err) {
            if (err.code() != boost::asio::error::operation_aborted) report(err.what());
        } catch (const std::exception& err) {
            report(err.what());
        } catch (...) {
            report("unknown exception");
        }
    };
    boost::asio::co_spawn(std::move(ex), std::move(task),
                          boost::asio::bind_cancellation_slot(state->signal.slot(), std::move(done)));
    return TaskHandle(std::move(state));
}

TaskHandle spawn(Strand strand, Task<void> task) {
    Executor ex = strand;
    return spawn_on(std::move(ex), std::move(strand), std::move(task));
}

TaskHandle spawn(Task<void> task) { return spawn(make_strand(), std::move(task)); }

TaskHandle spawn_here(Task<void> task) {
    detail::Trampoline here;
    Strand strand = make_strand();
    here.set_place(&strand.get_inner_executor().inner().context());
    Executor ex = detail::StartHere<Strand>(strand, here.id());
    TaskHandle handle = spawn_on(std::move(ex), std::move(strand), std::move(task));
    here.run();
    return handle;
}

}  // namespace rt
