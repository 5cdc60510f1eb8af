#include "rt/blocking_pool.hpp"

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

void BlockingPool::leave_behind_in_child() {
    left_behind_ = true;
    mutex_.unlock();
}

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
        // The job forked, and this is the child, where nothing of the parent's runs: neither the jobs queued here nor
        // the destructors of what the job holds, which ending the child at once never runs.
        if (left_behind_) end_forked_child();
        job = nullptr;  // destroy its captures before taking the lock again
        lock.lock();
    }
    --threads_;
}

namespace {

// The shared pool and the reserve. A forked child gets pools of its own: the parent's count threads that the child
// does not have, and their jobs are the parent's.
struct Pools {
    BlockingPool shared;
    BlockingPool reserve;

    void lock_for_fork() {
        shared.lock_for_fork();
        reserve.lock_for_fork();
    }
    void unlock_after_fork() {
        reserve.unlock_after_fork();
        shared.unlock_after_fork();
    }
    void leave_behind_in_child() {
        reserve.leave_behind_in_child();
        shared.leave_behind_in_child();
    }
};

}  // namespace

// Never destroyed (see PerProcess): detached threads may still use them while the process exits.
BlockingPool& blocking_pool() { return PerProcess<Pools>::get().shared; }
BlockingPool& reserve_pool() { return PerProcess<Pools>::get().reserve; }

}  // namespace rt::detail
