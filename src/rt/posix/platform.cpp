#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "rt/detail/platform.hpp"
#include "rt/fork.hpp"

namespace rt::detail {

void block_sigpipe_on_this_thread() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::size_t available_processors() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    return std::thread::hardware_concurrency();
}

}  // namespace rt::detail

namespace rt {

namespace {

std::atomic<std::uint64_t> generation{0};

void count_fork() noexcept { generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

void at_fork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept {
    // Fails only without memory for the entry; the process then forks as before this layer existed.
    (void)::pthread_atfork(prepare, parent, child);
}

void end_forked_child() noexcept { ::_exit(0); }

std::uint64_t fork_generation() noexcept {
    // Registered by the first caller: whatever records a generation has asked before any fork it must notice.
    static const bool counting = (at_fork(nullptr, nullptr, &count_fork), true);
    (void)counting;
    return generation.load(std::memory_order_relaxed);
}

}  // namespace rt
