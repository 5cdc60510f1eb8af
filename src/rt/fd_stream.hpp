#pragma once
// Asynchronous byte I/O on a raw descriptor (platform layer).
//
// A read or write that cannot proceed at once waits for readiness on the run time's reactor (epoll through
// Asio), so an idle stream holds no thread, and a thousand of them cost no more threads than one.
//
// Blocking mode: the descriptor keeps its own (see descriptor.hpp), and how it is read and written follows it.
// A non-blocking descriptor (the run time makes the agent pipes so) is read and written directly, and the
// reactor watches it. A blocking one, such as a caller's, is never read or written in a way that could wait on a
// worker, whoever else reads or writes the same pipe (see fd_stream.cpp): a pipe, FIFO or terminal is read and
// written through a non-blocking open file description of its own, which the stream holds as long as the
// descriptor (one more descriptor); a socket with calls that cannot wait; and while these have to wait, the reactor
// watches an epoll instance of their own per direction that watches the descriptor, since Asio makes what it watches
// non-blocking (one more descriptor per direction in use). Anything else, and the first kind where no description of
// its own can be made (no /proc), is read and written the socket's way, its calls made on the blocking pool.
//
// At most one read and one write may be pending at a time (they may run concurrently with each other).
//
// Cancellation follows Asio's per-operation model: a cancelled operation completes with `cancelled_error()`
// (operation_aborted, like every other wait), and an operation started by an already cancelled caller does
// nothing. A read takes nothing from the descriptor once its caller is cancelled: the bytes stay for the next
// read. The coroutine raises operation_aborted at its next wait as usual.
//
// Whole writes: a buffer handed to `write_all` (whole lines, say) reaches the peer whole or not at all. A
// cancellation or `close` that finds none of it written ends the write at once; one that finds part of it
// written lets the write go on for as long as the peer keeps taking bytes. Only a peer that takes nothing
// for the stall limit ends it early: the stream is then torn, and no later write through any stream of this
// process on the same pipe or socket (duplicates of the descriptor included) writes anything, so that the
// cut-off piece is the last thing the peer ever receives from us.
//
// Fork: in a process forked after `open`, the descriptor and its watch belong to the parent: operations fail
// (EBADF), `close` does nothing and the stream is left behind rather than released (see fork.hpp). The child's
// copies of the descriptor, and of the stream's own description of it, were closed at the fork (see descriptor.hpp).
//
// Thread-safety: `close` may be called from any thread; the operations themselves are meant to be awaited
// from one task per direction, which runs on a strand (as every task of the run time does).

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <system_error>

#include "rt/descriptor.hpp"
#include "rt/task.hpp"

namespace rt {

class FdStream {
public:
    // How long a write that has begun waits for a peer that takes no bytes before it gives up, once asked
    // to stop (see "Whole writes" above).
    static constexpr std::chrono::milliseconds default_stall_limit{1000};

    // Fails (EBADF) for an empty or closed descriptor. A descriptor that the reactor cannot watch fails the
    // first operation that has to wait.
    static std::expected<FdStream, std::error_code> open(Descriptor fd,
                                                         std::chrono::milliseconds stall_limit = default_stall_limit);

    FdStream(FdStream&&) noexcept = default;
    FdStream& operator=(FdStream&& o) noexcept;  // closes the stream it replaces
    ~FdStream();                                 // closes

    // Reads at least one byte into `buf` (waiting for input); 0 means end of input. An empty `buf` returns
    // 0 at once.
    Task<std::expected<std::size_t, std::error_code>> read_some(std::span<std::byte> buf);
    // Writes all of `buf`, waiting for room as needed. Fails with EPIPE, writing nothing, once the pipe or
    // socket is torn.
    Task<std::expected<void, std::error_code>> write_all(std::span<const std::byte> buf);

    // Interrupts pending operations (`cancelled_error()`; a write that has begun first finishes as above)
    // and makes later ones fail with EBADF. The descriptor itself is released once no operation uses it any
    // more. Idempotent; thread-safe.
    void close() noexcept;

    // From now on a write waits at most the stall limit for a peer that takes no bytes, a write already waiting
    // included: for a writer that is to finish what it was given and then go, which a peer that has stopped
    // reading must not hold up for ever. A write that waits that long ends as a stopped one does (see "Whole
    // writes"): with `cancelled_error()`, the stream torn if part of it went out. Idempotent; thread-safe.
    void bound_writes() noexcept;

    // How many bytes wait in the descriptor to be read (a pipe's or a socket's), as far as the platform can tell; 0
    // when it cannot, once closed, and in a forked child. Thread-safe.
    std::size_t available() const noexcept;

    // The descriptor it was opened on.
    int native() const noexcept;

    struct State;

private:
    explicit FdStream(std::shared_ptr<State> s) noexcept : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

}  // namespace rt
