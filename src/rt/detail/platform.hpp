#pragma once
// The run time's few operating-system services besides descriptors and processes; implemented in posix/.

#include <cstddef>

namespace rt::detail {

// Run-time threads write to pipes whose reader may be gone; with SIGPIPE blocked on the writing thread
// such a write fails with EPIPE instead of killing the process (a thread-directed SIGPIPE just stays
// pending). Child processes get an empty signal mask of their own when spawned.
void block_sigpipe_on_this_thread() noexcept;

// Processors this process may run on (its CPU affinity); 0 when unknown.
std::size_t available_processors() noexcept;

}  // namespace rt::detail
