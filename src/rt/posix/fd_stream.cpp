#include "rt/fd_stream.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/blocking.hpp"
#include "rt/fork.hpp"
#include "rt/runtime.hpp"

// How a stream reads and writes without ever blocking a worker:
//
// - A non-blocking descriptor is read and written directly; EAGAIN sends the operation to the reactor, which
//   watches the descriptor itself for as long as the wait lasts (registering it reports readiness that came
//   before the wait).
// - A blocking descriptor belongs to someone else (the control protocol's caller), who may still hold duplicates of
//   it and read or write the same pipe meanwhile. Its mode is never changed: it belongs to the open file description,
//   which every duplicate shares. Instead:
//     * a pipe, FIFO or terminal gets an open file description of its own, made through /proc/self/fd for reading,
//       writing or both as the descriptor was opened, and non-blocking: the stream reads and writes that one as it
//       does a non-blocking descriptor. It is the same pipe or terminal, and it is closed with the descriptor. A FIFO
//       whose readers are all gone cannot be opened for writing so: its stream's writes fail as writes to a closed
//       pipe do (EPIPE), for good;
//     * a socket is read and written with MSG_DONTWAIT, which makes that one call non-blocking whatever the
//       descriptor's mode;
//     * a file on disk never waits for a peer: it is read and written as below, always ready;
//     * anything else (any of the above where /proc is missing, a pseudo-terminal's master side, which opening anew
//       would make a new one, another device) is read once poll() reports input (or end of input, or an error),
//       and written in pieces of at most PIPE_BUF bytes, each once poll() reports room: a pipe reports room while
//       one of its buffer pages is free, and such a piece fits in a free page. A call made so waits only when
//       another reader or writer of the same pipe races us between the poll() and the call, which nobody can rule
//       out: it is made on the blocking pool, never on a worker. A caller who gives up while it waits there leaves
//       it to end on its own: the stream's next read takes what such a read took, and a write whose piece was under
//       way ends torn (see "Whole writes" in fd_stream.hpp).
//   A socket or such a descriptor is watched, while it waits, by an epoll instance of its own (level-triggered, one
//   per direction, made at the first wait and watching for nothing between waits), which the reactor watches in
//   turn: Asio makes whatever it watches non-blocking.

namespace rt {

namespace {

namespace asio = boost::asio;
using Watch = asio::posix::stream_descriptor;

std::error_code errno_code(int e) { return {e, std::system_category()}; }

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

const std::error_code no_room = errno_code(EAGAIN);
const std::error_code no_input = errno_code(EAGAIN);

enum Direction : int { reading = 0, writing = 1 };

bool ready_now(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 0) > 0 && !(p.revents & POLLNVAL);
}

// What makes a pipe or socket itself, whichever descriptor refers to it: duplicates and descriptors passed
// on share it. Pipes and sockets get inode numbers that the kernel does not hand out again while this
// process could still care (a counter), unlike files on disk, which are left out: they never block a write.
struct Identity {
    dev_t dev;
    ino_t ino;
    friend bool operator==(const Identity&, const Identity&) = default;
};

std::optional<Identity> identity_of(const struct stat& st) noexcept {
    if (!(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return std::nullopt;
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
    // Held across a fork. The child keeps the list: a pipe torn in the parent is torn for the child too.
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

private:
    std::mutex mutex_;
    std::vector<Identity> ids_;
    std::atomic<bool> any_{false};
};

TornStreams& torn_streams() {
    // Never destroyed: streams may be released at exit.
    static TornStreams* torn = [] {
        auto* made = new TornStreams;
        at_fork([] { torn_streams().lock(); }, [] { torn_streams().unlock(); }, [] { torn_streams().unlock(); });
        return made;
    }();
    return *torn;
}

// The descriptor numbers the reactor watches directly. It watches a number once: a second stream on the same
// number (one socket given for both directions, say) waits through epoll instances of its own instead. This
// process's (see PerProcess): never destroyed, since streams may be released at exit. Locked across a fork; the
// child's reactor watches nothing yet, so it starts with a set of its own.
class DirectWatches {
public:
    bool add(int fd) {
        std::lock_guard lock(mutex_);
        return fds_.insert(fd).second;
    }
    void remove(int fd) {
        std::lock_guard lock(mutex_);
        fds_.erase(fd);
    }
    void lock_for_fork() { mutex_.lock(); }
    void unlock_after_fork() { mutex_.unlock(); }
    void leave_behind_in_child() { mutex_.unlock(); }

private:
    std::mutex mutex_;
    std::unordered_set<int> fds_;
};

DirectWatches& direct_watches() { return PerProcess<DirectWatches>::get(); }

// Whether blocking `fd` is a pipe, FIFO or terminal that an open file description of its own can serve: not a
// pseudo-terminal's master side, whose path opens a new pseudo-terminal.
bool reopens(int fd, const struct stat& st) {
    if (S_ISFIFO(st.st_mode)) return true;
    unsigned int number;
    return S_ISCHR(st.st_mode) && ::isatty(fd) && ::ioctl(fd, TIOCGPTN, &number) < 0;
}

// A non-blocking open file description of the pipe, FIFO or terminal that `fd` is, opened as `fd` was (`flags`).
// Claimed: it is closed with the stream, and at a fork in the child, as the descriptor itself is.
std::expected<Descriptor, std::error_code> reopen_non_blocking(int fd, int flags) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int own = ::open(path, (flags & O_ACCMODE) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own < 0) return std::unexpected(errno_code(errno));
    auto claimed = Descriptor::claim(own);
    if (!claimed) ::close(own);
    return claimed;
}

// How a stream reads and writes its descriptor (see the top of this file).
struct Access {
    Descriptor own;            // the caller's pipe or terminal, opened anew non-blocking; empty when not
    bool nonblocking = false;  // read and written directly: the descriptor is non-blocking, or `own` stands in for it
    bool socket = false;
    bool on_pool = false;    // read and written on the blocking pool
    bool no_reader = false;  // a FIFO whose readers are gone: written to as a closed pipe is
};

Access access_for(int fd, int flags, const struct stat* st) {
    Access a;
    a.socket = st && S_ISSOCK(st->st_mode);
    if (flags & O_NONBLOCK) {
        a.nonblocking = true;
        return a;
    }
    if (st && reopens(fd, *st)) {
        auto own = reopen_non_blocking(fd, flags);
        if (own) {
            a.own = std::move(*own);
            a.nonblocking = true;
            return a;
        }
        a.no_reader = own.error() == std::errc::no_such_device_or_address;
    }
    const bool file = st && (S_ISREG(st->st_mode) || S_ISBLK(st->st_mode));
    a.on_pool = !a.socket && !file;
    return a;
}

class PendingWrite;
class PoolRead;
void close_read(PoolRead& read);

}  // namespace

struct FdStream::State {
    State(Descriptor d, Access a, std::chrono::milliseconds stall, const struct stat* st) noexcept
        : fd(std::move(d)),
          own(std::move(a.own)),
          given(fd.native()),
          native(own ? own.native() : given),
          stall_limit(stall),
          identity(st ? identity_of(*st) : std::nullopt),
          socket(a.socket),
          nonblocking(a.nonblocking),
          on_pool(a.on_pool),
          no_reader(a.no_reader) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { release_watches(); }

    // Made before a fork that this process descends from: the descriptor and the reactor watching it are the
    // parent's, and the child neither uses nor releases them (see fork.hpp).
    bool inherited() const noexcept { return generation != fork_generation(); }

    // Registers an operation; false once closed, or in a forked child.
    bool begin() {
        if (inherited()) return false;
        std::lock_guard lock(mutex);
        if (closed) return false;
        ++active;
        return true;
    }
    // Registers what an operation under way hands on (a call on the blocking pool), which may outlive it.
    void hold() {
        std::lock_guard lock(mutex);
        ++active;
    }
    void end() {
        Released released;
        std::lock_guard lock(mutex);
        if (--active == 0 && closed) released = release();
    }
    void close() {
        if (inherited()) return;  // its lock, its watches and its reactor may be in any state: left as they are
        Released released;
        std::lock_guard lock(mutex);
        if (closed) return;
        closed = true;
        is_closed.store(true, std::memory_order_release);
        if (active == 0) {
            released = release();
            return;
        }
        // Under the lock, as every wait starts: a wait either started before and is cancelled here, or sees
        // `closed` and does not start.
        boost::system::error_code ignored;
        if (direct && direct->is_open()) direct->cancel(ignored);
        for (auto& w : watches)
            if (w) w->cancel(ignored);
        if (pool_read) close_read(*pool_read);
    }

    // Where a wait for `d` waits, watching for it until `end_wait(d)`. Lock held.
    //
    // Nothing is watched while no wait is pending: a pipe that the agent keeps filling while we read it would
    // otherwise wake the reactor at every write (a pipe that has been polled wakes its watchers at each write,
    // and the reactor watches edge-triggered), which costs a streaming turn a tenth of its pace.
    std::expected<Watch*, std::error_code> watch_for(Direction d) {
        if (direct) {
            if (!direct->is_open()) {
                boost::system::error_code ec;
                direct->assign(native, ec);
                if (ec) return std::unexpected(ec);
            }
            ++direct_waits;
            return &*direct;
        }
        auto& w = watches[d];
        epoll_event ev{};
        ev.events = d == reading ? EPOLLIN : EPOLLOUT;
        if (w) {
            if (::epoll_ctl(w->native_handle(), EPOLL_CTL_MOD, native, &ev) < 0)
                return std::unexpected(errno_code(errno));
            return &*w;
        }
        int ep = ::epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0) return std::unexpected(errno_code(errno));
        // EPERM would be a descriptor that epoll cannot watch, which poll() reports always ready: no wait for
        // it comes here.
        if (::epoll_ctl(ep, EPOLL_CTL_ADD, native, &ev) < 0) {
            auto e = errno_code(errno);
            ::close(ep);
            return std::unexpected(e);
        }
        boost::system::error_code ec;
        w.emplace(runtime().executor());
        w->assign(ep, ec);
        if (ec) {
            ::close(ep);
            w.reset();
            return std::unexpected(ec);
        }
        return &*w;
    }
    // A wait that `watch_for(d)` served has completed. Lock held.
    void end_wait(Direction d) noexcept {
        if (direct) {
            if (--direct_waits == 0) (void)direct->release();
        } else if (auto& w = watches[d]) {
            epoll_event none{};  // watched for nothing: its wake-ups no longer reach the instance
            ::epoll_ctl(w->native_handle(), EPOLL_CTL_MOD, native, &none);
        }
    }
    Watch::wait_type wait_type(Direction d) const {
        // An epoll instance is readable when what it watches is ready.
        return direct && d == writing ? Watch::wait_write : Watch::wait_read;
    }

    // A write was cut off here, or on another descriptor of the same pipe or socket.
    bool is_torn() { return torn.load(std::memory_order_acquire) || (identity && torn_streams().contains(*identity)); }
    void tear() {
        torn.store(true, std::memory_order_release);
        if (identity) torn_streams().add(*identity);
    }

    Descriptor fd;   // the caller's
    Descriptor own;  // see Access
    const int given;
    const int native;  // what is read and written: `own` where there is one
    const std::uint64_t generation = fork_generation();
    const std::chrono::milliseconds stall_limit;
    const std::optional<Identity> identity;
    const bool socket;
    const bool nonblocking;
    const bool on_pool;
    const bool no_reader;

    std::mutex mutex;
    bool closed = false;
    bool writes_bounded = false;                // every wait for room lasts at most the stall limit (bound_writes)
    std::weak_ptr<PendingWrite> pending_write;  // the write waiting for room, if any
    std::shared_ptr<PoolRead> pool_read;        // the read on the pool not used up yet, if any
    int active = 0;
    std::atomic<bool> is_closed{false};
    std::atomic<bool> torn{false};
    // The reactor's watch on the descriptor itself (both directions; registered while `direct_waits` > 0), or
    // else one epoll instance per direction.
    std::optional<Watch> direct;
    int direct_waits = 0;
    std::optional<Watch> watches[2];

private:
    using Released = std::pair<Descriptor, Descriptor>;

    // The descriptors, once the reactor has let go of them (it must not watch a number that may be reused).
    // Lock held, no operation pending.
    Released release() {
        release_watches();
        return {std::move(fd), std::move(own)};
    }
    void release_watches() noexcept {
        if (direct) {
            if (direct->is_open()) (void)direct->release();  // the descriptor stays open: `fd` owns it
            direct.reset();
            direct_watches().remove(native);
        }
        for (auto& w : watches) w.reset();  // closes the epoll instances, which are ours
    }
};

namespace {

struct ActiveOp {
    FdStream::State& s;
    ~ActiveOp() { s.end(); }
};

// A call that an operation hands to the blocking pool keeps the descriptor open until it has ended, also when the
// operation has ended before: the number must not be someone else's by the time it runs.
class PoolShare {
public:
    explicit PoolShare(std::shared_ptr<FdStream::State> s) : s_(std::move(s)) { s_->hold(); }
    PoolShare(PoolShare&&) noexcept = default;
    ~PoolShare() {
        if (s_) s_->end();
    }
    const FdStream::State& operator*() const noexcept { return *s_; }

private:
    std::shared_ptr<FdStream::State> s_;
};

// One read that cannot block (see the top of this file); -1 with EAGAIN when there is nothing to read yet.
ssize_t read_once(const FdStream::State& s, std::span<std::byte> buf) {
    if (s.socket) return ::recv(s.native, buf.data(), buf.size(), MSG_DONTWAIT);
    if (!s.nonblocking && !ready_now(s.native, POLLIN)) {
        errno = EAGAIN;
        return -1;
    }
    return ::read(s.native, buf.data(), buf.size());
}

// The same, retried when interrupted: what it read, or `no_input`.
std::expected<std::size_t, std::error_code> read_ready(const FdStream::State& s, std::span<std::byte> buf) {
    for (;;) {
        ssize_t n = read_once(s, buf);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(would_block(errno) ? no_input : errno_code(errno));
    }
}

// One write that cannot block; -1 with EAGAIN when there is no room.
ssize_t write_once(const FdStream::State& s, std::span<const std::byte> buf) {
    if (s.socket) return ::send(s.native, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (s.nonblocking) return ::write(s.native, buf.data(), buf.size());
    if (!ready_now(s.native, POLLOUT)) {
        errno = EAGAIN;
        return -1;
    }
    return ::write(s.native, buf.data(), std::min(buf.size(), std::size_t{PIPE_BUF}));
}

// Writes what the descriptor takes now, advancing `rest`. `no_room` when it takes no more for now.
std::error_code write_ready(const FdStream::State& s, std::span<const std::byte>& rest) {
    while (!rest.empty()) {
        ssize_t n = write_once(s, rest);
        if (n < 0) {
            if (errno == EINTR) continue;
            return would_block(errno) ? no_room : errno_code(errno);
        }
        const bool short_write = s.nonblocking && static_cast<std::size_t>(n) < rest.size();
        rest = rest.subspan(static_cast<std::size_t>(n));
        if (short_write) return no_room;  // a non-blocking pipe or socket writes what fits: it is full now
    }
    return {};
}

// Waits for the reactor to report the stream ready for `d`, cancellable the Asio way: the wait is the
// caller's operation, so its cancellation is emitted, and the slot cleared, on the caller's strand.
struct ReadyWait {
    FdStream::State* s;
    Direction d;
    bool* started;  // the caller ends the wait with `end_wait` when it did

    template <class Handler>
    void operator()(Handler handler) const {
        // A handler left in the slot by an earlier wait may own the last reference to some other stream: not
        // to be destroyed under a stream's lock.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.clear();
        boost::system::error_code failed;
        {
            std::lock_guard lock(s->mutex);
            if (s->closed) {
                failed = asio::error::operation_aborted;
            } else if (auto w = s->watch_for(d)) {
                *started = true;
                (*w)->async_wait(s->wait_type(d), std::move(handler));
                return;
            } else {
                failed = boost::system::error_code(w.error().value(), boost::system::system_category());
            }
        }
        auto ex = asio::get_associated_executor(handler, runtime().executor());
        asio::post(ex, [h = std::move(handler), failed]() mutable { h(failed); });
    }
};

constexpr auto as_result = asio::as_tuple(asio::use_awaitable_t<Executor>{});

// A read made on the blocking pool (see the top of this file), into a buffer of its own. It is the stream's rather
// than its caller's: a caller who gives up while it runs leaves it to the stream's next read, which waits for it and
// takes what it read, so that a read whose caller has gone takes nothing.
class PoolRead : public std::enable_shared_from_this<PoolRead> {
public:
    explicit PoolRead(std::size_t size) : bytes_(size) {}

    // By an operation of the stream under way.
    void start(std::shared_ptr<FdStream::State> s) {
        submit_blocking(
            [self = shared_from_this(), s = PoolShare(std::move(s))] { self->end(read_ready(*s, self->bytes_)); });
    }

    // Waits for the read to end: completes with {} once it has (at once if it had), operation_aborted when
    // cancelled or the stream closed first. One wait at a time.
    template <class Handler>
    void wait(Handler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.clear();  // as in ReadyWait
        auto ex = asio::get_associated_executor(handler, runtime().executor());
        std::lock_guard lock(mutex_);
        waiter_ = [h = std::move(handler), ex](boost::system::error_code ec) mutable {
            asio::post(ex, [h = std::move(h), ec]() mutable { h(ec); });
        };
        if (ended_) return wake({});
        if (closed_) return wake(asio::error::operation_aborted);
        if (slot.is_connected()) slot.template emplace<Cancel>(shared_from_this());
    }

    // The stream is closing: the pending wait, and any later one, ends with operation_aborted. Any thread.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        wake(asio::error::operation_aborted);
    }

    // What the read took, once it has ended, into `buf`; what does not fit stays for the next call.
    std::expected<std::size_t, std::error_code> take(std::span<std::byte> buf) {
        std::lock_guard lock(mutex_);
        if (!result_ || *result_ == 0) return result_;
        const std::size_t n = std::min(buf.size(), *result_ - taken_);
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(taken_), n, buf.begin());
        taken_ += n;
        return n;
    }
    // Nothing of it is left to take.
    bool used_up() {
        std::lock_guard lock(mutex_);
        return ended_ && (!result_ || taken_ == *result_);
    }

private:
    struct Cancel {
        std::shared_ptr<PoolRead> read;
        void operator()(asio::cancellation_type) const {
            std::lock_guard lock(read->mutex_);
            read->wake(asio::error::operation_aborted);
        }
    };

    void end(std::expected<std::size_t, std::error_code> result) {
        std::lock_guard lock(mutex_);
        result_ = result;
        ended_ = true;
        wake({});
    }
    // Lock held.
    void wake(boost::system::error_code ec) {
        if (auto waiter = std::exchange(waiter_, nullptr)) waiter(ec);
    }

    std::mutex mutex_;
    std::vector<std::byte> bytes_;
    std::expected<std::size_t, std::error_code> result_;
    std::size_t taken_ = 0;
    bool ended_ = false;
    bool closed_ = false;
    std::move_only_function<void(boost::system::error_code)> waiter_;
};

void close_read(PoolRead& read) { read.close(); }

struct WaitForPoolRead {
    std::shared_ptr<PoolRead> read;

    template <class Handler>
    void operator()(Handler handler) const {
        read->wait(std::move(handler));
    }
};

// Completes with {} once `read` has ended, operation_aborted when cancelled or closed first.
auto wait_for(std::shared_ptr<PoolRead> read) {
    return asio::async_initiate<decltype(as_result), void(boost::system::error_code)>(WaitForPoolRead{std::move(read)},
                                                                                      as_result);
}

// The stream's read on the pool: the one a caller gave up, if it has not been used up yet, or a new one.
std::shared_ptr<PoolRead> pool_read_for(const std::shared_ptr<FdStream::State>& s, std::size_t size) {
    std::shared_ptr<PoolRead> read;
    {
        std::lock_guard lock(s->mutex);
        if (s->pool_read) return s->pool_read;
        read = s->pool_read = std::make_shared<PoolRead>(size);
    }
    read->start(s);  // its share of the descriptor takes the lock
    return read;
}

// Completes with {} when ready, `cancelled_error()` when cancelled or closed, or the failure.
auto wait_ready(FdStream::State& s, Direction d, bool& started) {
    return asio::async_initiate<decltype(as_result), void(boost::system::error_code)>(ReadyWait{&s, d, &started},
                                                                                      as_result);
}

std::error_code wait_error(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return cancelled_error();
    return ec;
}

// What a write on the blocking pool copies and writes at most at a time: a pipe's usual capacity.
constexpr std::size_t pool_piece = 64 << 10;

// The rest of a write that found no room: waits for room and writes what the descriptor takes, until all of it
// is written, the write fails, or it ends early (see "Whole writes" in fd_stream.hpp). The writer awaits it as
// one operation: a cancellation that finds part of the buffer written must not end the wait, only bound it.
// Its steps run on the writer's executor, under `mutex_` besides, so that they never overlap whatever that
// executor is.
class PendingWrite : public std::enable_shared_from_this<PendingWrite> {
public:
    PendingWrite(std::shared_ptr<FdStream::State> s, std::span<const std::byte> rest, std::size_t whole) noexcept
        : s_(std::move(s)), rest_(rest), whole_(whole) {}

    // `done` is the writer's completion, called on `ex`; `slot` its cancellation slot.
    void start(Executor ex, std::move_only_function<void()> done, asio::cancellation_slot slot) {
        std::lock_guard lock(mutex_);
        ex_ = std::move(ex);
        done_ = std::move(done);
        if (slot.is_connected()) slot.template emplace<Stop>(shared_from_this());
        wait();
    }

    std::error_code result() const { return result_; }

    // From now on its waits for room last at most the stall limit (FdStream::bound_writes).
    void bound() {
        std::lock_guard lock(mutex_);
        if (finished_ || bounded_) return;
        bounded_ = true;
        if (!stopping_) bound_wait();  // a stopping write's waits are bounded already
    }

private:
    struct Stop {
        std::shared_ptr<PendingWrite> op;
        void operator()(asio::cancellation_type) const { op->stop(); }
    };

    bool untouched() const { return rest_.size() == whole_; }

    // Lock held.
    void wait() {
        std::expected<Watch*, std::error_code> watch = nullptr;
        {
            std::lock_guard lock(s_->mutex);
            if (s_->closed) stopping_ = true;
            if (s_->writes_bounded) bounded_ = true;
            if (!(stopping_ && untouched())) {
                s_->pending_write = weak_from_this();
                watch = s_->watch_for(writing);
                if (watch) {
                    auto ready = [self = shared_from_this()](boost::system::error_code ec) { self->on_ready(ec); };
                    (*watch)->async_wait(
                        s_->wait_type(writing),
                        asio::bind_cancellation_slot(wait_cancel_.slot(), asio::bind_executor(ex_, std::move(ready))));
                }
            }
        }
        if (stopping_ && untouched()) return finish(cancelled_error());
        if (!watch) return finish(watch.error());
        if (stopping_ || bounded_) bound_wait();
    }

    // The pending wait may last the stall limit from now. Lock held.
    void bound_wait() {
        if (!stall_) stall_.emplace(ex_);
        stall_->expires_after(s_->stall_limit);  // cancels the earlier bound's timer wait
        auto expired = [self = shared_from_this(), generation = ++stall_generation_](boost::system::error_code ec) {
            self->on_stall(ec, generation);
        };
        stall_->async_wait(asio::bind_executor(ex_, std::move(expired)));
    }

    void on_ready(boost::system::error_code ec) {
        std::lock_guard lock(mutex_);
        {
            std::lock_guard state_lock(s_->mutex);
            s_->end_wait(writing);
        }
        if (finished_) return;
        if (ec == asio::error::operation_aborted) {
            // Stopped with nothing written, the stall limit passed, or `close`: the last goes on as a stop.
            stopping_ = true;
            if (stalled_ || untouched()) return finish(cancelled_error());
            return wait();
        }
        if (ec) return finish(ec);
        stalled_ = false;  // room came, whatever the timer said meanwhile
        if (stopping_ && untouched()) return finish(cancelled_error());
        if (s_->on_pool) return write_on_pool();
        auto e = write_ready(*s_, rest_);
        if (e == no_room) return wait();
        finish(e);
    }

    // Writes what the descriptor takes of the buffer's next piece, on the blocking pool (see the top of this file).
    // From a copy: the write may go out after this one gave up. Lock held.
    void write_on_pool() {
        writing_on_pool_ = true;
        std::vector<std::byte> piece(rest_.begin(), rest_.begin() + std::min(rest_.size(), pool_piece));
        submit_blocking([self = shared_from_this(), s = PoolShare(s_), piece = std::move(piece)] {
            std::span<const std::byte> left(piece);
            const auto e = write_ready(*s, left);
            const std::size_t written = piece.size() - left.size();
            asio::post(self->ex_, [self, written, e] { self->on_written(written, e); });
        });
    }

    void on_written(std::size_t written, std::error_code e) {
        std::lock_guard lock(mutex_);
        writing_on_pool_ = false;
        if (finished_) return;  // given up meanwhile, and torn: `rest_` may be gone
        rest_ = rest_.subspan(written);
        if (e && e != no_room) return finish(e);
        if (rest_.empty()) return finish({});
        wait();
    }

    void on_stall(boost::system::error_code ec, std::uint64_t generation) {
        std::lock_guard lock(mutex_);
        if (ec || generation != stall_generation_ || finished_) return;
        stalled_ = true;
        if (writing_on_pool_) return finish(cancelled_error());  // no wait for room to end: the piece waits on the pool
        wait_cancel_.emit(asio::cancellation_type::terminal);
    }

    void stop() {
        std::lock_guard lock(mutex_);
        if (finished_ || stopping_) return;
        stopping_ = true;
        if (untouched() && !writing_on_pool_)
            wait_cancel_.emit(asio::cancellation_type::terminal);
        else
            bound_wait();
    }

    // Lock held.
    void finish(std::error_code e) {
        finished_ = true;
        // A write that ends after part of the buffer went out, or while a piece of it may still go out, leaves a piece
        // of it with the peer.
        if (e && (!untouched() || writing_on_pool_)) s_->tear();
        result_ = e;
        if (stall_) stall_->cancel();
        asio::post(ex_, std::move(done_));
    }

    std::mutex mutex_;
    const std::shared_ptr<FdStream::State> s_;
    std::span<const std::byte> rest_;
    const std::size_t whole_;
    Executor ex_;
    std::move_only_function<void()> done_;
    asio::cancellation_signal wait_cancel_;  // ends the pending wait for room
    std::optional<asio::steady_timer> stall_;
    std::uint64_t stall_generation_ = 0;
    bool stopping_ = false;         // cancelled or closed
    bool bounded_ = false;          // waits for room are bounded by the stall limit, stopping or not
    bool stalled_ = false;          // the stall limit passed while the wait was pending
    bool writing_on_pool_ = false;  // a piece is being written on the blocking pool
    bool finished_ = false;
    std::error_code result_;
};

struct StartPendingWrite {
    PendingWrite* op;

    template <class Handler>
    void operator()(Handler handler) const {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.clear();  // as in ReadyWait
        auto ex = asio::get_associated_executor(handler, runtime().executor());
        op->start(std::move(ex), std::move(handler), slot);
    }
};

constexpr asio::use_awaitable_t<Executor> as_awaitable{};

}  // namespace

std::expected<FdStream, std::error_code> FdStream::open(Descriptor fd, std::chrono::milliseconds stall_limit) {
    if (!fd) return std::unexpected(errno_code(EBADF));
    const int native = fd.native();
    const int flags = ::fcntl(native, F_GETFL);
    if (flags < 0) return std::unexpected(errno_code(errno));
    struct stat st;
    const struct stat* known = ::fstat(native, &st) == 0 ? &st : nullptr;
    Access access = access_for(native, flags, known);
    // A stream that a forked child finds is never destroyed there: its release would deregister the descriptor
    // from a reactor whose epoll instance the child shares with the parent.
    auto s = std::shared_ptr<State>(new State(std::move(fd), std::move(access), stall_limit, known), [](State* s) {
        if (!s->inherited()) delete s;
    });
    if (s->nonblocking && direct_watches().add(s->native)) s->direct.emplace(runtime().executor());
    return FdStream(std::move(s));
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

void FdStream::bound_writes() noexcept {
    if (!s_ || s_->inherited()) return;
    std::shared_ptr<PendingWrite> waiting;  // released outside the lock: it may be the write's last owner
    {
        std::lock_guard lock(s_->mutex);
        s_->writes_bounded = true;
        waiting = s_->pending_write.lock();
    }
    if (waiting) waiting->bound();
}

std::size_t FdStream::available() const noexcept {
    if (!s_ || !s_->begin()) return 0;
    int waiting = 0;
    if (::ioctl(s_->native, FIONREAD, &waiting) < 0) waiting = 0;
    s_->end();
    return waiting > 0 ? static_cast<std::size_t>(waiting) : 0;
}

int FdStream::native() const noexcept { return s_ ? s_->given : -1; }

namespace {

// Waits until `s` may have input again; what ended the wait, if it failed.
Task<std::error_code> readable(FdStream::State& s) {
    bool started = false;
    auto [ec] = co_await wait_ready(s, reading, started);
    if (started) {
        std::lock_guard lock(s.mutex);
        s.end_wait(reading);
    }
    co_return ec ? wait_error(ec) : std::error_code();
}

// `read_some` of a stream that reads on the blocking pool (see FdStream::State::on_pool).
Task<std::expected<std::size_t, std::error_code>> read_some_on_pool(std::shared_ptr<FdStream::State> s,
                                                                    std::span<std::byte> buf) {
    for (;;) {
        if (cancelled(co_await asio::this_coro::cancellation_state) || s->is_closed.load(std::memory_order_acquire))
            co_return std::unexpected(cancelled_error());
        auto read = pool_read_for(s, buf.size());
        auto [ec] = co_await wait_for(read);
        // A caller cancelled meanwhile would drop what it read: the read stays the stream's, as when cancelled
        // before.
        if (!ec && cancelled(co_await asio::this_coro::cancellation_state)) ec = asio::error::operation_aborted;
        if (ec) co_return std::unexpected(wait_error(ec));
        auto n = read->take(buf);
        if (read->used_up()) {
            std::lock_guard lock(s->mutex);
            s->pool_read.reset();
        }
        if (n || n.error() != no_input) co_return n;
        if (auto e = co_await readable(*s)) co_return std::unexpected(e);
    }
}

}  // namespace

// The direct path keeps a frame of its own, as small as it can be: it runs once per read of every agent's output.
Task<std::expected<std::size_t, std::error_code>> FdStream::read_some(std::span<std::byte> buf) {
    auto s = s_;
    if (!s || !s->begin()) co_return std::unexpected(errno_code(EBADF));
    ActiveOp active{*s};
    if (buf.empty()) co_return std::size_t{0};
    if (s->on_pool) co_return co_await read_some_on_pool(s, buf);
    for (;;) {
        // A cancelled caller (say, the loser of a select) would drop what we read: leave it in the descriptor.
        if (cancelled(co_await asio::this_coro::cancellation_state) || s->is_closed.load(std::memory_order_acquire))
            co_return std::unexpected(cancelled_error());
        ssize_t n = read_once(*s, buf);
        if (n >= 0) co_return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (!would_block(errno)) co_return std::unexpected(errno_code(errno));
        if (auto e = co_await readable(*s)) co_return std::unexpected(e);
    }
}

Task<std::expected<void, std::error_code>> FdStream::write_all(std::span<const std::byte> buf) {
    auto s = s_;
    if (!s || !s->begin()) co_return std::unexpected(errno_code(EBADF));
    ActiveOp active{*s};
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(cancelled_error());
    if (s->no_reader || s->is_torn()) co_return std::unexpected(errno_code(EPIPE));
    const std::size_t whole = buf.size();
    std::error_code e = s->on_pool ? no_room : write_ready(*s, buf);  // the pending write writes on the pool
    if (e == no_room) {
        auto op = std::make_shared<PendingWrite>(s, buf, whole);
        StartPendingWrite start{op.get()};
        co_await asio::async_initiate<decltype(as_awaitable), void()>(start, as_awaitable);
        e = op->result();
    } else if (e && buf.size() < whole) {
        s->tear();  // failed after part of `buf` went out
    }
    if (e) co_return std::unexpected(e);
    co_return std::expected<void, std::error_code>();
}

}  // namespace rt
