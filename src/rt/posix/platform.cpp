#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <thread>

#include "rt/detail/platform.hpp"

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
