#pragma once

namespace rt::detail {

// Run-time threads write to pipes whose reader may be gone; with SIGPIPE blocked on the writing thread
// such a write fails with EPIPE instead of killing the process (a thread-directed SIGPIPE just stays
// pending). Child processes get an empty signal mask of their own when spawned.
void block_sigpipe_on_this_thread() noexcept;

}  // namespace rt::detail
