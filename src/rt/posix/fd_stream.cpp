#include "rt/fd_stream.hpp"

#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "rt/blocking.hpp"
#include "rt/detail/waiter.hpp"

namespace rt {

namespace {

std::error_code errno_code(int e) { return {e, std::system_category()}; }

// Writes go out in pieces no larger than the pipe's atomic write size: after poll() reports room, a
// blocking write of that size cannot block, so a wait always happens in poll(), where it can be woken.
constexpr std::size_t write_piece = PIPE_BUF;

void signal_wake(int wake) noexcept {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);  // the counter saturating is fine
}

void drain_wake(int wake) noexcept {
    std::uint64_t v;
    [[maybe_unused]] auto n = ::read(wake, &v, sizeof v);
}

// What makes a pipe or socket itself, whichever descriptor refers to it: duplicates and descriptors passed
// on share it. Pipes and sockets get inode numbers that the kernel does not hand out again while this
// process could still care (a counter), unlike files on disk, which are left out: they never block a write.
struct Identity {
    dev_t dev;
    ino_t ino;
    friend bool operator==(const Identity&, const Identity&) = default;
};

std::optional<Identity> identity_of(int fd) noexcept {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
}

// The pipes and sockets on which a write was cut off. Never shrinks: the peer has a piece of a line, and
// anything written after it would be read as that line's continuation. Holds a few entries at most.
class TornStreams {
public:
    void add(const Identity& id) {
        std::lock_guard lock(mutex_);
        if (std::find(ids_.begin(), ids_.end(), id) == ids_.end()) ids_.push_back(id);
        any_.store(true, std::memory_order_release);
    }
    bool contains(const Identity& id) {
        if (!any_.load(std::memory_order_acquire)) return false;  // what every write asks, nearly always
        std::lock_guard lock(mutex_);
        return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
    }

private:
    std::mutex mutex_;
    std::vector<Identity> ids_;
    std::atomic<bool> any_{false};
};

TornStreams& torn_streams() {
    static TornStreams* streams = new TornStreams;  // never destroyed: pool threads may ask at exit
    return *streams;
}

// One pending operation's cancellation request, shared with its interrupt callback so that a late
// cancellation never touches a finished coroutine.
struct OpCancel {
    std::atomic<bool> requested{false};
};

}  // namespace

struct FdStream::State {
    State(Descriptor d, int rw, int ww, std::chrono::milliseconds stall) noexcept
        : fd(std::move(d)),
          native(fd.native()),
          read_wake(rw),
          write_wake(ww),
          stall_limit(stall),
          identity(identity_of(native)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        ::close(read_wake);
        ::close(write_wake);
    }

    // Registers an operation; false once closed.
    bool begin() {
        std::lock_guard lock(mutex);
        if (closed) return false;
        ++active;
        return true;
    }
    void end() {
        Descriptor released;
        {
            std::lock_guard lock(mutex);
            if (--active == 0 && closed) released = std::move(fd);
        }
    }
    void close() {
        Descriptor released;
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            closed = true;
            is_closed.store(true, std::memory_order_release);
            if (active == 0) released = std::move(fd);
        }
        signal_wake(read_wake);
        signal_wake(write_wake);
    }

    // A write was cut off here, or on another descriptor of the same pipe or socket.
    bool is_torn() { return torn.load(std::memory_order_acquire) || (identity && torn_streams().contains(*identity)); }
    void tear() {
        torn.store(true, std::memory_order_release);
        if (identity) torn_streams().add(*identity);
    }

    std::mutex mutex;
    Descriptor fd;
    const int native;
    const int read_wake;
    const int write_wake;
    const std::chrono::milliseconds stall_limit;
    const std::optional<Identity> identity;
    bool closed = false;
    int active = 0;
    std::atomic<bool> is_closed{false};
    std::atomic<bool> torn{false};
};

namespace {

struct ActiveOp {
    FdStream::State& s;
    ~ActiveOp() { s.end(); }
};

// Waits in poll() for `events` on the stream's descriptor or for its wake-up descriptor. Returns an error
// for cancellation, close or a poll failure; success means the descriptor is ready (or has an error or
// hang-up condition that the following read or write reports).
std::error_code wait_ready(FdStream::State& s, short events, int wake, const OpCancel& cancel) {
    for (;;) {
        pollfd p[2] = {{s.native, events, 0}, {wake, POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno_code(errno);
        }
        if (p[1].revents) {
            drain_wake(wake);
            // A wake-up left over from an earlier operation's cancellation is not ours: keep waiting.
            if (cancel.requested.load(std::memory_order_acquire) || s.is_closed.load(std::memory_order_acquire))
                return cancelled_error();
        }
        if (p[0].revents & POLLNVAL) return errno_code(EBADF);
        if (p[0].revents) return {};
    }
}

// Waits for room on a descriptor whose writer was asked to stop; false when the peer took nothing for
// `limit` (or the descriptor is bad), true when a write may proceed or will report the error.
bool wait_room_until_stalled(int fd, std::chrono::milliseconds limit) {
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(limit.count()));
        if (r < 0 && errno == EINTR) continue;  // restarts the limit: a signal storm only lengthens the wait
        return r > 0 && !(p.revents & POLLNVAL);
    }
}

bool ready_now(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 0) > 0 && !(p.revents & POLLNVAL);
}

}  // namespace

std::expected<FdStream, std::error_code> FdStream::open(Descriptor fd, std::chrono::milliseconds stall_limit) {
    if (!fd) return std::unexpected(errno_code(EBADF));
    int rw = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (rw < 0) return std::unexpected(errno_code(errno));
    int ww = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ww < 0) {
        auto e = errno_code(errno);
        ::close(rw);
        return std::unexpected(e);
    }
    return FdStream(std::make_shared<State>(std::move(fd), rw, ww, stall_limit));
}

FdStream::~FdStream() { close(); }

FdStream& FdStream::operator=(FdStream&& o) noexcept {
    if (this != &o) {
        close();
        s_ = std::move(o.s_);
    }
    return *this;
}

void FdStream::close() noexcept {
    if (s_) s_->close();
}

int FdStream::native() const noexcept { return s_ ? s_->native : -1; }

Task<std::expected<std::size_t, std::error_code>> FdStream::read_some(std::span<std::byte> buf) {
    auto s = s_;
    if (!s || !s->begin()) co_return std::unexpected(errno_code(EBADF));
    ActiveOp active{*s};
    if (buf.empty()) co_return std::size_t{0};
    // A cancelled caller (say, the loser of a select) would drop what we read: leave it in the descriptor.
    if (cancelled(co_await boost::asio::this_coro::cancellation_state)) co_return std::unexpected(cancelled_error());

    // Most reads of a busy stream find data waiting: read it here and skip the trip to the pool.
    if (ready_now(s->native, POLLIN)) {
        ssize_t n = ::read(s->native, buf.data(), buf.size());
        if (n >= 0) co_return static_cast<std::size_t>(n);
        if (errno != EAGAIN && errno != EINTR) co_return std::unexpected(errno_code(errno));
    }

    std::expected<std::size_t, std::error_code> result = std::unexpected(cancelled_error());
    auto cancel = std::make_shared<OpCancel>();
    std::move_only_function<void()> job = [&] {
        for (;;) {
            if (auto e = wait_ready(*s, POLLIN, s->read_wake, *cancel)) {
                result = std::unexpected(e);
                return;
            }
            ssize_t n = ::read(s->native, buf.data(), buf.size());
            if (n >= 0) {
                result = static_cast<std::size_t>(n);
                return;
            }
            if (errno != EAGAIN && errno != EINTR) {
                result = std::unexpected(errno_code(errno));
                return;
            }
        }
    };
    std::move_only_function<void()> interrupt = [cancel, s] {
        cancel->requested.store(true, std::memory_order_release);
        signal_wake(s->read_wake);
    };
    co_await detail::run_on_pool(std::move(job), std::move(interrupt));
    co_return result;
}

Task<std::expected<void, std::error_code>> FdStream::write_all(std::span<const std::byte> buf) {
    auto s = s_;
    if (!s || !s->begin()) co_return std::unexpected(errno_code(EBADF));
    ActiveOp active{*s};
    if (cancelled(co_await boost::asio::this_coro::cancellation_state)) co_return std::unexpected(cancelled_error());
    if (s->is_torn()) co_return std::unexpected(errno_code(EPIPE));
    const std::size_t whole = buf.size();

    // Returns false when the descriptor would block; sets `error` on failure.
    auto write_ready = [&](std::error_code& error) {
        while (!buf.empty()) {
            ssize_t n = ::write(s->native, buf.data(), std::min(buf.size(), write_piece));
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) error = errno_code(errno);
                return false;
            }
            buf = buf.subspan(static_cast<std::size_t>(n));
            if (!buf.empty() && !ready_now(s->native, POLLOUT)) return false;
        }
        return true;
    };

    // A write that fails after part of `buf` went out leaves a piece of it with the peer.
    auto tear_if_cut = [&] {
        if (!buf.empty() && buf.size() < whole) s->tear();
    };

    std::error_code error;
    if (buf.empty() || (ready_now(s->native, POLLOUT) && write_ready(error)))
        co_return std::expected<void, std::error_code>();
    if (error) {
        tear_if_cut();
        co_return std::unexpected(error);
    }

    auto cancel = std::make_shared<OpCancel>();
    std::move_only_function<void()> job = [&] {
        bool finishing = false;  // asked to stop after part of `buf` went out
        while (!buf.empty() && !error) {
            if (finishing) {
                if (!wait_room_until_stalled(s->native, s->stall_limit)) error = cancelled_error();
            } else if ((error = wait_ready(*s, POLLOUT, s->write_wake, *cancel)) == cancelled_error() &&
                       buf.size() < whole) {
                error.clear();
                finishing = true;
                continue;
            }
            if (!error) write_ready(error);
        }
        tear_if_cut();
    };
    std::move_only_function<void()> interrupt = [cancel, s] {
        cancel->requested.store(true, std::memory_order_release);
        signal_wake(s->write_wake);
    };
    co_await detail::run_on_pool(std::move(job), std::move(interrupt));
    if (error) co_return std::unexpected(error);
    co_return std::expected<void, std::error_code>();
}

}  // namespace rt
