#pragma once
// Asynchronous byte I/O on a raw descriptor (platform layer).
//
// The descriptor keeps its blocking mode (see descriptor.hpp). A read or write that cannot proceed at once
// waits on a blocking-pool thread in poll() together with a wake-up descriptor of the stream, so that
// cancellation or `close` interrupts it promptly and frees the pool thread. At most one read and one write
// may be pending at a time (they may run concurrently with each other).
//
// Cancellation: a cancelled operation completes with `cancelled_error()` (operation_aborted, like every
// other wait) once the pool thread has let go of the caller's buffer; bytes already written by a cancelled
// `write_all` stay written. An operation started by an already cancelled caller does nothing. Bytes that a
// read had already taken when the cancellation came are still returned: do not race `read_some` against
// other waits unless the reader is being torn down anyway. The coroutine raises operation_aborted at its
// next wait as usual.
//
// Thread-safety: `close` may be called from any thread; the operations themselves are meant to be awaited
// from one task per direction.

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
    // Fails when the wake-up descriptors cannot be created.
    static std::expected<FdStream, std::error_code> open(Descriptor fd);

    FdStream(FdStream&&) noexcept = default;
    FdStream& operator=(FdStream&& o) noexcept;  // closes the stream it replaces
    ~FdStream();                                 // closes

    // Reads at least one byte into `buf` (waiting for input); 0 means end of input. An empty `buf` returns
    // 0 at once.
    Task<std::expected<std::size_t, std::error_code>> read_some(std::span<std::byte> buf);
    // Writes all of `buf`, waiting for room as needed.
    Task<std::expected<void, std::error_code>> write_all(std::span<const std::byte> buf);

    // Interrupts pending operations (`cancelled_error()`) and makes later ones fail with EBADF. The
    // descriptor itself is released once no pool thread uses it any more. Idempotent; thread-safe.
    void close() noexcept;

    int native() const noexcept;

    struct State;

private:
    explicit FdStream(std::shared_ptr<State> s) noexcept : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

}  // namespace rt
