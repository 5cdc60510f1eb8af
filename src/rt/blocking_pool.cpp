#include "rt/blocking_pool.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "rt/detail/platform.hpp"
#include "rt/fork.hpp"

namespace rt::detail {

namespace {
// Long enough that a steady trickle of work reuses threads, short enough that a burst does not leave
// hundreds of threads behind.
constexpr auto idle_lifetime = std::chrono::seconds(10);
}  // namespace

void BlockingPool::submit(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size() || threads_ >= max_threads) {
        lock.unlock();
        ready_.notify_one();
        return;
    }
    ++threads_;
    lock.unlock();
    try {
        std::thread([this] { run(); }).detach();
    } catch (const std::system_error& e) {
        // No thread now: the job waits for a running thread, or for the next submit to try again.
        std::lock_guard relock(mutex_);
        --threads_;
        std::fprintf(stderr, "rt: cannot start a blocking-pool thread: %s\n", e.what());
    }
}

void BlockingPool::lock_for_fork() { mutex_.lock(); }
void BlockingPool::unlock_after_fork() { mutex_.unlock(); }

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

void BlockingPool::run() {
    block_sigpipe_on_this_thread();
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        bool got = ready_.wait_for(lock, idle_lifetime, [this] { return !jobs_.empty(); });
        --idle_;
        if (!got) break;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "rt: blocking job failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "rt: blocking job failed\n");
        }
        job = nullptr;  // destroy its captures before taking the lock again
        lock.lock();
    }
    --threads_;
}

namespace {

// Deliberately leaked: detached threads may still use it while the process exits. A forked child gets a pool of
// its own: the parent's counts threads that the child does not have, and its jobs are the parent's.
std::atomic<BlockingPool*> current{nullptr};

void before_fork() { current.load(std::memory_order_acquire)->lock_for_fork(); }
void after_fork_in_parent() { current.load(std::memory_order_acquire)->unlock_after_fork(); }
void after_fork_in_child() {
    // Left behind, whole: the forking thread may be one of its threads, which goes back to it when its job ends.
    current.load(std::memory_order_acquire)->unlock_after_fork();
    current.store(new BlockingPool, std::memory_order_release);
}

}  // namespace

BlockingPool& blocking_pool() {
    static const bool made = (current.store(new BlockingPool, std::memory_order_release),
                              at_fork(&before_fork, &after_fork_in_parent, &after_fork_in_child), true);
    (void)made;
    return *current.load(std::memory_order_acquire);
}

}  // namespace rt::detail
