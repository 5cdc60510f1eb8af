#include "rt/fd_stream.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_set>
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

#include "rt/fork.hpp"
#include "rt/runtime.hpp"

// How a stream reads and writes without ever blocking a worker:
//
// - A non-blocking descriptor is read and written directly; EAGAIN sends the operation to the reactor, which
//   watches the descriptor itself for as long as the wait lasts (registering it reports readiness that came
//   before the wait).
// - A blocking descriptor belongs to someone else (the control protocol's caller), and its mode is shared by
//   every duplicate, so it is never changed. Each read or write happens only when it cannot block:
//     * a socket is read and written with MSG_DONTWAIT, which makes that one call non-blocking whatever the
//       descriptor's mode;
//     * anything else is read once poll() reports input (or end of input, or an error): a read then returns
//       what is there without waiting;
//     * and written in pieces of at most PIPE_BUF bytes, each once poll() reports room. A pipe reports room
//       while one of its buffer pages is free, and a write of at most PIPE_BUF bytes fits in a free page, so
//       it completes at once. Files on disk are always ready and never wait for a peer; a terminal reports
//       room only while it has some, which it drains on its own.
//   Only a second reader or writer of the same pipe, racing us between the poll() and the read or write,
//   could make such a call wait; the caller gave the descriptor up, so there is none.
//   While it waits, the descriptor is watched by an epoll instance of its own (level-triggered, one per
//   direction, made at the first wait and watching for nothing between waits), which the reactor watches in
//   turn: Asio makes whatever it watches non-blocking.

namespace rt {

namespace {

namespace asio = boost::asio;
using Watch = asio::posix::stream_descriptor;

std::error_code errno_code(int e) { return {e, std::system_category()}; }

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

const std::error_code no_room = errno_code(EAGAIN);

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

class PendingWrite;

}  // namespace

struct FdStream::State {
    State(Descriptor d, std::chrono::milliseconds stall, const struct stat* st, bool non_blocking) noexcept
        : fd(std::move(d)),
          native(fd.native()),
          stall_limit(stall),
          identity(st ? identity_of(*st) : std::nullopt),
          socket(st && S_ISSOCK(st->st_mode)),
          nonblocking(non_blocking) {}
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
    void end() {
        Descriptor released;
        std::lock_guard lock(mutex);
        if (--active == 0 && closed) released = release();
    }
    void close() {
        if (inherited()) return;  // its lock, its watches and its reactor may be in any state: left as they are
        Descriptor released;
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

    Descriptor fd;
    const int native;
    const std::uint64_t generation = fork_generation();
    const std::chrono::milliseconds stall_limit;
    const std::optional<Identity> identity;
    const bool socket;
    const bool nonblocking;

    std::mutex mutex;
    bool closed = false;
    bool writes_bounded = false;                // every wait for room lasts at most the stall limit (bound_writes)
    std::weak_ptr<PendingWrite> pending_write;  // the write waiting for room, if any
    int active = 0;
    std::atomic<bool> is_closed{false};
    std::atomic<bool> torn{false};
    // The reactor's watch on the descriptor itself (both directions; registered while `direct_waits` > 0), or
    // else one epoll instance per direction.
    std::optional<Watch> direct;
    int direct_waits = 0;
    std::optional<Watch> watches[2];

private:
    // The descriptor, once the reactor has let go of it (it must not watch a number that may be reused).
    // Lock held, no operation pending.
    Descriptor release() {
        release_watches();
        return std::move(fd);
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

// One read that cannot block (see the top of this file); -1 with EAGAIN when there is nothing to read yet.
ssize_t read_once(const FdStream::State& s, std::span<std::byte> buf) {
    if (s.socket) return ::recv(s.native, buf.data(), buf.size(), MSG_DONTWAIT);
    if (!s.nonblocking && !ready_now(s.native, POLLIN)) {
        errno = EAGAIN;
        return -1;
    }
    return ::read(s.native, buf.data(), buf.size());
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

// Completes with {} when ready, `cancelled_error()` when cancelled or closed, or the failure.
auto wait_ready(FdStream::State& s, Direction d, bool& started) {
    return asio::async_initiate<decltype(as_result), void(boost::system::error_code)>(ReadyWait{&s, d, &started},
                                                                                      as_result);
}

std::error_code wait_error(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return cancelled_error();
    return ec;
}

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
        auto e = write_ready(*s_, rest_);
        if (e == no_room) return wait();
        finish(e);
    }

    void on_stall(boost::system::error_code ec, std::uint64_t generation) {
        std::lock_guard lock(mutex_);
        if (ec || generation != stall_generation_ || finished_) return;
        stalled_ = true;
        wait_cancel_.emit(asio::cancellation_type::terminal);
    }

    void stop() {
        std::lock_guard lock(mutex_);
        if (finished_ || stopping_) return;
        stopping_ = true;
        if (untouched())
            wait_cancel_.emit(asio::cancellation_type::terminal);
        else
            bound_wait();
    }

    // Lock held.
    void finish(std::error_code e) {
        finished_ = true;
        // A write that ends after part of the buffer went out leaves a piece of it with the peer.
        if (e && !untouched()) s_->tear();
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
    bool stopping_ = false;  // cancelled or closed
    bool bounded_ = false;   // waits for room are bounded by the stall limit, stopping or not
    bool stalled_ = false;   // the stall limit passed while the wait was pending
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
    const bool known = ::fstat(native, &st) == 0;
    // A stream that a forked child finds is never destroyed there: its release would deregister the descriptor
    // from a reactor whose epoll instance the child shares with the parent.
    auto s = std::shared_ptr<State>(
        new State(std::move(fd), stall_limit, known ? &st : nullptr, (flags & O_NONBLOCK) != 0), [](State* s) {
            if (!s->inherited()) delete s;
        });
    if (s->nonblocking && direct_watches().add(native)) s->direct.emplace(runtime().executor());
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

int FdStream::native() const noexcept { return s_ ? s_->native : -1; }

Task<std::expected<std::size_t, std::error_code>> FdStream::read_some(std::span<std::byte> buf) {
    auto s = s_;
    if (!s || !s->begin()) co_return std::unexpected(errno_code(EBADF));
    ActiveOp active{*s};
    if (buf.empty()) co_return std::size_t{0};
    for (;;) {
        // A cancelled caller (say, the loser of a select) would drop what we read: leave it in the descriptor.
        if (cancelled(co_await asio::this_coro::cancellation_state) || s->is_closed.load(std::memory_order_acquire))
            co_return std::unexpected(cancelled_error());
        ssize_t n = read_once(*s, buf);
        if (n >= 0) co_return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (!would_block(errno)) co_return std::unexpected(errno_code(errno));
        bool started = false;
        auto [ec] = co_await wait_ready(*s, reading, started);
        if (started) {
            std::lock_guard lock(s->mutex);
            s->end_wait(reading);
        }
        if (ec) co_return std::unexpected(wait_error(ec));
    }
}

Task<std::expected<void, std::error_code>> FdStream::write_all(std::span<const std::byte> buf) {
    auto s = s_;
    if (!s || !s->begin()) co_return std::unexpected(errno_code(EBADF));
    ActiveOp active{*s};
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(cancelled_error());
    if (s->is_torn()) co_return std::unexpected(errno_code(EPIPE));
    const std::size_t whole = buf.size();
    std::error_code e = write_ready(*s, buf);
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
