/*
 * Blocks SIGPIPE in the calling thread's signal mask; other threads' masks stay unchanged.
 */
#include "rt/detail/thread_signals.hpp"

#include <pthread.h>
#include <signal.h>

namespace rt::detail {

void block_sigpipe_on_this_thread() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  // SIG_BLOCK adds SIGPIPE to the thread's existing mask rather than replacing it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace rt::detail
