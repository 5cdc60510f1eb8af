/*
 * Provides a wake-up channel that one side signals and the other drains. On Linux a single
 * non-blocking eventfd serves as both ends; elsewhere a non-blocking pipe does. signal() writes
 * one token and clear() reads until empty. Moves leave -1 behind, so only one object closes each
 * descriptor.
 */
#include "rt/wakeup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#if defined(__linux__)
#include <sys/eventfd.h>
#endif

namespace rt {

std::expected<Wakeup, std::error_code> Wakeup::open() noexcept {
#if defined(__linux__)
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    return Wakeup(fd, fd);
#else
    int fds[2];
    if (::pipe(fds) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
    for (int fd : fds) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return Wakeup(fds[0], fds[1]);
#endif
}

Wakeup::Wakeup(Wakeup&& o) noexcept
    : read_fd_(std::exchange(o.read_fd_, -1)), write_fd_(std::exchange(o.write_fd_, -1)) {}

Wakeup& Wakeup::operator=(Wakeup&& o) noexcept {
    if (this != &o) {
        // Releases this object's own descriptors before taking over those of `o`, so they are not
        // leaked.
        close();
        read_fd_ = std::exchange(o.read_fd_, -1);
        write_fd_ = std::exchange(o.write_fd_, -1);
    }
    return *this;
}

Wakeup::~Wakeup() { close(); }

void Wakeup::close() noexcept {
    // With an eventfd both fields hold one descriptor, so the read side alone closes it.
    if (write_fd_ >= 0 && write_fd_ != read_fd_) ::close(write_fd_);
    if (read_fd_ >= 0) ::close(read_fd_);
    read_fd_ = write_fd_ = -1;
}

void Wakeup::signal() const noexcept {
    // A full eventfd counter or pipe means a wake-up is pending already: nothing is lost by failing.
#if defined(__linux__)
    std::uint64_t one = 1;
    while (::write(write_fd_, &one, sizeof one) < 0 && errno == EINTR) {}
#else
    char one = 1;
    while (::write(write_fd_, &one, 1) < 0 && errno == EINTR) {}
#endif
}

void Wakeup::clear() const noexcept {
    char buffer[64];  // an eventfd reads as one 8-byte counter; a pipe may hold many bytes
    for (;;) {
        ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
        // An eventfd read returns its whole counter at once. A pipe read that fills the buffer may
        // leave more bytes, so it reads again until the pipe is empty.
        if (n > 0 && read_fd_ != write_fd_ && n == static_cast<ssize_t>(sizeof buffer)) continue;
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

}  // namespace rt
