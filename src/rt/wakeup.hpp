#pragma once
// A wake-up descriptor (platform layer): any thread signals it, one reader waits for it to become readable
// and clears it. Many signals before a clear read as one, which is what batching wants. On Linux an
// eventfd, elsewhere a pipe.

#include <expected>
#include <system_error>

namespace rt {

class Wakeup {
public:
    // A fresh descriptor, non-blocking and close-on-exec.
    static std::expected<Wakeup, std::error_code> open() noexcept;

    Wakeup() = default;
    Wakeup(Wakeup&& o) noexcept;
    Wakeup& operator=(Wakeup&& o) noexcept;
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    ~Wakeup();

    // The descriptor that becomes readable once signalled; -1 when empty.
    int fd() const noexcept { return read_fd_; }
    // Makes it readable. Any thread; never blocks.
    void signal() const noexcept;
    // Makes it unreadable until the next signal. Never blocks.
    void clear() const noexcept;

private:
    Wakeup(int read_fd, int write_fd) noexcept : read_fd_(read_fd), write_fd_(write_fd) {}
    void close() noexcept;
    int read_fd_ = -1;
    int write_fd_ = -1;  // the same as read_fd_ for an eventfd
};

}  // namespace rt
