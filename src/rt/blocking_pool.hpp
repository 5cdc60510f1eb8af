#pragma once
// The run time's pool of threads for blocking work (internal to the run time; use blocking.hpp).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace rt::detail {

class BlockingPool {
public:
    static constexpr std::size_t max_threads = 512;

    // Queues `job`; starts a thread when none is idle and the cap allows. Thread-safe.
    void submit(std::move_only_function<void()> job);

    // Threads alive, for tests and benchmarks.
    std::size_t thread_count() const;

    // Held across a fork, so that the child never inherits the queue half-changed (see fork.hpp).
    void lock_for_fork();
    void unlock_after_fork();
    // In a forked child, for a pool of the parent's, which the child replaces: the thread that forked, if it was one
    // of its threads, ends the child once its job returns, taking nothing more from the queue (see fork.hpp).
    void leave_behind_in_child();

private:
    void run();

    bool left_behind_ = false;  // written in a forked child only, by the one thread there, which alone reads it then
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::move_only_function<void()>> jobs_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

// The pool of this process for blocking work, and a second one apart from it, with threads and a cap of its own:
// the reserve, for work that must go on while the first is full of jobs that block as long as they like (see
// blocking.hpp). A forked child gets fresh ones (see fork.hpp).
BlockingPool& blocking_pool();
BlockingPool& reserve_pool();

}  // namespace rt::detail
