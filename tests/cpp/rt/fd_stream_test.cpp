#include "rt/fd_stream.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "rt/blocking_pool.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "rt/timeout.hpp"
#include "support.hpp"

namespace {

using rt::FdStream;
using rt::Task;
using rt::test::run;

// A stream finds its descriptor in one of two modes and keeps it: blocking (a caller's descriptor) or
// non-blocking (the agent pipes, which the run time makes so). Each is read and written its own way: a blocking pipe
// through a non-blocking open file description of its own, or, where none can be made (no /proc), on the blocking
// pool.
enum class Mode { blocking, non_blocking, blocking_on_pool };
constexpr Mode both_modes[] = {Mode::blocking, Mode::non_blocking};
constexpr Mode every_mode[] = {Mode::blocking, Mode::non_blocking, Mode::blocking_on_pool};

const char* name_of(Mode m) {
    switch (m) {
    case Mode::blocking:
        return "blocking";
    case Mode::non_blocking:
        return "non-blocking";
    case Mode::blocking_on_pool:
        return "blocking, on the pool";
    }
    return "?";
}

bool is_non_blocking(int fd) { return ::fcntl(fd, F_GETFL) & O_NONBLOCK; }

void set_mode(int fd, Mode m) {
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, m == Mode::non_blocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// This thread cannot open what permissions refuse, root or not (capabilities are a thread's own), for the life of the
// object.
class PermissionsHold {
public:
    PermissionsHold() {
        ::syscall(SYS_capget, &header_, saved_);
        __user_cap_data_struct held[2] = {saved_[0], saved_[1]};
        held[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        ::syscall(SYS_capset, &header_, held);
    }
    ~PermissionsHold() { ::syscall(SYS_capset, &header_, saved_); }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
};

// A pipe in mode `m`. For `blocking_on_pool`, one that a stream cannot open anew through /proc, as where /proc is
// missing: nobody may open it (see open_in).
rt::Pipe pipe_in(Mode m) {
    auto p = rt::make_pipe();
    EXPECT_TRUE(p);
    set_mode(p->read_end.native(), m);
    set_mode(p->write_end.native(), m);
    if (m == Mode::blocking_on_pool) ::fchmod(p->read_end.native(), 0);
    return std::move(*p);
}

// A stream on `d`, an end of a pipe made by pipe_in(m).
FdStream open_in(Mode m, rt::Descriptor d, std::chrono::milliseconds stall_limit = FdStream::default_stall_limit) {
    std::optional<PermissionsHold> refused;
    if (m == Mode::blocking_on_pool) {
        refused.emplace();
        const auto path = "/proc/self/fd/" + std::to_string(d.native());
        EXPECT_LT(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), 0) << "the pipe opens anew all the same";
    }
    return FdStream::open(std::move(d), stall_limit).value();
}

struct PipeStreams {
    FdStream reader;
    FdStream writer;
};

PipeStreams pipe_streams(Mode m = Mode::blocking) {
    auto p = pipe_in(m);
    return {open_in(m, std::move(p.read_end)), open_in(m, std::move(p.write_end))};
}

std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::string text(std::span<const std::byte> b, std::size_t n) { return {reinterpret_cast<const char*>(b.data()), n}; }

// Reads until end of input.
Task<std::string> read_all(FdStream& in) {
    std::string out;
    std::vector<std::byte> buf(8192);
    for (;;) {
        auto n = co_await in.read_some(buf);
        if (!n) throw std::system_error(n.error());
        if (*n == 0) co_return out;
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

std::size_t thread_count() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// Whether `condition` holds within `bound`.
template <class F>
bool eventually(std::chrono::milliseconds bound, F condition) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return true;
}

// Makes the run time and its reactor, which hold descriptors of their own, before a test counts them.
void start_reactor() { run(rt::sleep_for(std::chrono::milliseconds(0))); }

// Raises this process's descriptor limit to at least `wanted` for the life of the object; `raised` is false
// when the hard limit does not allow it.
struct DescriptorLimit {
    explicit DescriptorLimit(rlim_t wanted) {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit r = saved;
        if (r.rlim_cur >= wanted) return;
        if (r.rlim_max != RLIM_INFINITY && r.rlim_max < wanted) {
            raised = false;
            return;
        }
        r.rlim_cur = wanted;
        raised = ::setrlimit(RLIMIT_NOFILE, &r) == 0;
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    rlimit saved{};
    bool raised = true;
};

TEST(FdStream, CarriesLargeWritesIntactAndEndsWhenTheWriterClosesInEitherMode) {
    // Much larger than a pipe's buffer, so writer and reader must take turns waiting for each other.
    std::string payload;
    for (int i = 0; payload.size() < (3 << 20); ++i) payload += "line " + std::to_string(i) + "\n";
    for (Mode m : every_mode) {
        SCOPED_TRACE(name_of(m));
        auto [reader, writer] = pipe_streams(m);
        auto reading = rt::test::start(read_all(reader));
        auto wrote = run(writer.write_all(bytes(payload)));
        ASSERT_TRUE(wrote);
        EXPECT_EQ(is_non_blocking(writer.native()), m == Mode::non_blocking);  // the mode is the descriptor's
        writer.close();
        EXPECT_EQ(rt::test::finish(std::move(reading)), payload);
        EXPECT_EQ(is_non_blocking(reader.native()), m == Mode::non_blocking);
    }
}

TEST(FdStream, AvailableSaysWhatWaitsUnreadUntilClosed) {
    for (Mode m : both_modes) {
        SCOPED_TRACE(name_of(m));
        auto [reader, writer] = pipe_streams(m);
        EXPECT_EQ(reader.available(), 0u);
        ASSERT_TRUE(run(writer.write_all(bytes("0123456789"))));
        EXPECT_EQ(reader.available(), 10u);
        std::vector<std::byte> buf(4);
        ASSERT_EQ(run(reader.read_some(buf)), 4u);
        EXPECT_EQ(reader.available(), 6u);
        reader.close();
        EXPECT_EQ(reader.available(), 0u);
    }
}

TEST(FdStream, CloseInterruptsABlockedReadAndLaterOperationsFail) {
    for (Mode m : every_mode) {
        SCOPED_TRACE(name_of(m));
        auto [reader, writer] = pipe_streams(m);
        int fd = reader.native();
        std::vector<std::byte> buf(16);
        auto reading = rt::test::start(reader.read_some(buf));
        reader.close();  // nothing will ever be written: only the close can end the read
        auto r = rt::test::finish(std::move(reading));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error() == rt::cancelled_error() || r.error() == std::errc::bad_file_descriptor);
        EXPECT_EQ(run(reader.read_some(buf)).error(), std::errc::bad_file_descriptor);
        // Released once the read let go of it. A read on the pool holds the descriptor until its call there has
        // ended, which need not be by the time its caller has gone.
        EXPECT_TRUE(eventually(rt::test::hang_bound, [&] { return ::fcntl(fd, F_GETFD) == -1; }));
    }
}

// Fills the pipe whose write end is `fd` behind the stream's back.
void fill_pipe(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::string chunk(4096, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {}
    ::fcntl(fd, F_SETFL, flags);
}

TEST(FdStream, CancellationInterruptsBlockedReadsAndWritesAndKeepsTheStreamUsable) {
    for (Mode m : every_mode) {
        SCOPED_TRACE(name_of(m));
        auto [reader, writer] = pipe_streams(m);
        std::vector<std::byte> buf(16);
        auto timed_out = run(rt::with_timeout(std::chrono::milliseconds(1), reader.read_some(buf)));
        EXPECT_FALSE(timed_out);
        // Fill the pipe so that a write must wait before its first byte, then cancel it the same way: nothing
        // of it was written, so it ends at once, and nothing of it reaches the pipe later.
        fill_pipe(writer.native());
        std::string big(1 << 20, 'x');
        auto write_timed_out = run(rt::with_timeout(std::chrono::milliseconds(20), writer.write_all(bytes(big))));
        EXPECT_FALSE(write_timed_out);
        // Both directions still work: drain the pipe, then a fresh line goes through.
        std::vector<std::byte> drain(1 << 16);
        for (pollfd p{reader.native(), POLLIN, 0}; ::poll(&p, 1, 0) > 0;) {
            ssize_t n = ::read(reader.native(), drain.data(), drain.size());
            ASSERT_GT(n, 0);
            ASSERT_EQ(text(drain, static_cast<std::size_t>(n)).find('x'), std::string::npos);
        }
        std::string line = "after\n";
        ASSERT_TRUE(run(writer.write_all(bytes(line))));
        // A read on the pool whose caller gave up stays the stream's, and may have run as late as after the filling:
        // the stream's next read then gives what it took, the filling's first bytes, before the line.
        std::string got;
        while (!got.ends_with(line)) {
            auto n = run(reader.read_some(buf));
            ASSERT_TRUE(n);
            got += text(buf, *n);
        }
        got.resize(got.size() - line.size());
        if (m == Mode::blocking_on_pool)
            EXPECT_EQ(got.find_first_not_of('f'), std::string::npos);
        else
            EXPECT_EQ(got, "");
    }
}

TEST(FdStream, ACancelledReadLeavesWhatArrivesForTheNextRead) {
    // The cancellation and the byte race each other: whichever wins, the byte is read exactly once, by the cancelled
    // read or by the next.
    for (Mode m : every_mode) {
        SCOPED_TRACE(name_of(m));
        auto [reader, writer] = pipe_streams(m);
        std::size_t returned = 0, left = 0;
        for (int i = 0; i < 300; ++i) {
            auto got = std::make_shared<std::optional<std::size_t>>();
            auto read = [](FdStream& in, std::shared_ptr<std::optional<std::size_t>> got) -> Task<void> {
                std::vector<std::byte> buf(16);
                auto n = co_await in.read_some(buf);
                if (n) *got = *n;
            };
            auto task = rt::spawn(read(reader, got));
            if (i % 2) std::this_thread::yield();
            ASSERT_EQ(::write(writer.native(), "b", 1), 1);
            task.abort();
            run(task.join());
            if (*got) {
                returned += **got;
                continue;
            }
            std::vector<std::byte> buf(16);
            auto next = run(reader.read_some(buf));
            ASSERT_TRUE(next);
            ASSERT_EQ(*next, 1u);
            ++left;
        }
        EXPECT_EQ(returned + left, 300u);
    }
}

// The write end of a pipe that holds a single page, so that a large write blocks early, and a reader.
struct SmallPipe {
    FdStream reader;
    FdStream writer;
    int write_fd;
};

SmallPipe small_pipe(Mode m, std::chrono::milliseconds stall_limit) {
    auto p = pipe_in(m);
    const int write_fd = p.write_end.native();
    ::fcntl(write_fd, F_SETPIPE_SZ, 4096);
    return {open_in(m, std::move(p.read_end)), open_in(m, std::move(p.write_end), stall_limit), write_fd};
}

// Waits until the pipe holds as much as it can: a write into it has begun and now waits for room.
void wait_until_full(int write_fd) {
    const auto deadline = std::chrono::steady_clock::now() + rt::test::hang_bound;
    for (pollfd p{write_fd, POLLOUT, 0}; ::poll(&p, 1, 0) > 0; p.revents = 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        ::usleep(1000);
    }
}

TEST(FdStream, AWriteThatHasBegunReachesThePeerWholeOrTearsThePipeForGood) {
    enum class Stop { cancel, close };
    struct Case {
        const char* name;
        Stop stop;
        bool peer_reads;  // after the stop request; a peer that never reads makes the write give up
    };
    const Case cases[] = {
        {"cancelled, peer reads later", Stop::cancel, true},
        {"closed, peer reads later", Stop::close, true},
        {"cancelled, peer never reads", Stop::cancel, false},
        {"closed, peer never reads", Stop::close, false},
    };
    std::string payload;
    for (int i = 0; payload.size() < (256 << 10); ++i) payload += "piece " + std::to_string(i) + " ";
    payload += "\n";
    for (Mode m : every_mode) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name_of(m)) + ", " + c.name);
            // A peer that reads again after a pause shorter than the stall limit gets the whole write.
            auto [reader, writer, write_fd] =
                small_pipe(m, c.peer_reads ? rt::test::hang_bound : std::chrono::milliseconds(50));
            // A second descriptor of the same pipe, written through a stream of its own afterwards.
            auto other = FdStream::open(rt::Descriptor::claim(::fcntl(write_fd, F_DUPFD_CLOEXEC, 0)).value()).value();

            auto write = [&]() -> Task<void> { (void)co_await rt::test::aborted(writer.write_all(bytes(payload))); };
            auto handle = rt::spawn(write());
            wait_until_full(write_fd);
            if (c.stop == Stop::cancel)
                handle.abort();
            else
                writer.close();
            std::string got;
            if (c.peer_reads) {
                ::usleep(100'000);  // the peer resumes reading well after the stop request
                auto reading = rt::test::start(read_all(reader));
                run(handle.join());
                writer.close();
                other.close();
                got = rt::test::finish(std::move(reading));
                EXPECT_EQ(got, payload);
            } else {
                run(handle.join());
                std::string line = "next line\n";
                auto later = run(other.write_all(bytes(line)));
                ASSERT_FALSE(later);
                EXPECT_EQ(later.error(), std::errc::broken_pipe);
                writer.close();
                other.close();
                got = run(read_all(reader));
                EXPECT_LT(got.size(), payload.size());
                EXPECT_EQ(got, payload.substr(0, got.size()));  // the cut-off piece, and nothing after it
            }
        }
    }
}

// A writer told to finish (bound_writes) goes on for as long as its peer keeps taking bytes, however slowly, and
// gives up on a peer that takes nothing for the stall limit: at once, untouched, when nothing of the write went
// out (the pipe stays usable), or with the pipe torn when part of it did.
TEST(FdStream, BoundedWritesGoOnWithASlowPeerAndGiveUpOnAStalledOne) {
    struct Case {
        const char* name;
        bool begun;       // part of the write went out before the bound came
        bool peer_reads;  // slowly, with pauses shorter than the stall limit
    };
    const Case cases[] = {
        {"waiting untouched, slow peer", false, true},
        {"waiting untouched, stalled peer", false, false},
        {"begun, slow peer", true, true},
        {"begun, stalled peer", true, false},
    };
    constexpr auto stall = std::chrono::milliseconds(200);
    const std::string filler(4096, '.');  // the small pipe's one page
    std::string payload;
    for (int i = 0; payload.size() < (64 << 10); ++i) payload += "piece " + std::to_string(i) + " ";
    for (Mode m : every_mode) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name_of(m)) + ", " + c.name);
            auto [reader, writer, write_fd] = small_pipe(m, stall);
            const int read_fd = reader.native();
            auto other = FdStream::open(rt::Descriptor::claim(::fcntl(write_fd, F_DUPFD_CLOEXEC, 0)).value()).value();
            if (!c.begun) {
                ASSERT_TRUE(run(other.write_all(bytes(filler))));  // full: the write finds no room
            }
            auto result = std::make_shared<std::expected<void, std::error_code>>();
            auto write = [](FdStream& out, const std::string& data,
                            std::shared_ptr<std::expected<void, std::error_code>> result) -> Task<void> {
                *result = co_await out.write_all(bytes(data));
            };
            auto handle = rt::spawn(write(writer, payload, result));
            wait_until_full(write_fd);
            ::usleep(20'000);  // the write now waits for room
            writer.bound_writes();
            std::string got;
            if (c.peer_reads) {
                std::thread peer([&] {
                    char buf[1024];
                    while (got.size() < payload.size() + (c.begun ? 0 : filler.size())) {
                        pollfd p{read_fd, POLLIN, 1000};
                        if (::poll(&p, 1, 1000) <= 0) break;
                        ssize_t n = ::read(read_fd, buf, sizeof buf);
                        if (n <= 0) break;
                        got.append(buf, static_cast<std::size_t>(n));
                        ::usleep(5'000);  // ~200 KB/s: the whole write takes longer than the stall limit
                    }
                });
                run(handle.join());
                peer.join();
                EXPECT_TRUE(*result);
                EXPECT_EQ(got, (c.begun ? "" : filler) + payload);
                continue;
            }
            run(handle.join());
            ASSERT_FALSE(*result);
            auto reading = rt::test::start(read_all(reader));
            std::string line = "next line\n";
            auto later = run(other.write_all(bytes(line)));
            writer.close();
            other.close();
            got = rt::test::finish(std::move(reading));
            if (c.begun) {
                EXPECT_EQ(later.error(), std::errc::broken_pipe);
                EXPECT_LT(got.size(), payload.size());
                EXPECT_EQ(got, payload.substr(0, got.size()));
            } else {
                EXPECT_TRUE(later);
                EXPECT_EQ(got, filler + line);  // nothing of the abandoned write, and the pipe still whole
            }
        }
    }
}

TEST(FdStream, WritingToAPipeWithoutReaderFailsWithoutKillingTheProcess) {
    std::string line = "lost\n";
    for (Mode m : every_mode) {
        SCOPED_TRACE(name_of(m));
        auto [reader, writer] = pipe_streams(m);
        reader.close();
        auto r = run(writer.write_all(bytes(line)));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::errc::broken_pipe);
    }
    // A FIFO whose readers went before the stream was opened, which then cannot open its write side anew.
    char dir[] = "/tmp/fd_stream_test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const auto fifo = std::filesystem::path(dir) / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // at once: a reader is there
    std::filesystem::remove_all(dir);
    ASSERT_GE(writer, 0);
    ::close(reader);
    auto out = FdStream::open(rt::Descriptor::claim(writer).value()).value();
    auto r = run(out.write_all(bytes(line)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::broken_pipe);
}

TEST(FdStream, ReadsOfABadDescriptorFail) {
    // /dev/null opened write-only: a read fails at once with an error instead of hanging.
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto s = FdStream::open(rt::Descriptor::claim(fd).value()).value();
    std::vector<std::byte> buf(4);
    auto r = run(s.read_some(buf));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::bad_file_descriptor);
}

TEST(FdStream, OneSocketGivenForBothDirectionsIsReadAndWrittenThroughTwoStreams) {
    // The control protocol may be given one socket as its input and its output: two streams on one number.
    for (Mode m : both_modes) {
        SCOPED_TRACE(name_of(m));
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        set_mode(fds[0], m);
        auto ours = rt::Descriptor::claim(fds[0]).value();
        auto peer = rt::Descriptor::claim(fds[1]).value();
        auto in = FdStream::open(ours).value();
        auto out = FdStream::open(ours).value();
        std::vector<std::byte> buf(16);
        auto reading = rt::test::start(in.read_some(buf));
        std::string ping = "ping\n";
        auto written = rt::test::start(out.write_all(bytes(ping)));
        char got[16];
        ASSERT_EQ(::read(peer.native(), got, sizeof got), 5);
        EXPECT_EQ(std::string(got, 5), ping);
        ASSERT_TRUE(rt::test::finish(std::move(written)));
        ASSERT_EQ(::write(peer.native(), "pong\n", 5), 5);
        auto n = rt::test::finish(std::move(reading));
        ASSERT_TRUE(n);
        EXPECT_EQ(text(buf, *n), "pong\n");
        EXPECT_EQ(is_non_blocking(fds[0]), m == Mode::non_blocking);
    }
}

TEST(FdStream, AmongThousandsOfIdlePipesTheReadWithDataCompletesAndNoThreadWaits) {
    constexpr int idle_pipes = 2000;
    // Two descriptors per pipe, and for half of them, blocking, one more for each stream.
    DescriptorLimit limit(open_descriptors() + idle_pipes * 3 + 64);
    if (!limit.raised) GTEST_SKIP() << "the hard descriptor limit is too low for " << idle_pipes << " pipes";
    start_reactor();
    const auto descriptors = open_descriptors();
    const auto pool_threads = rt::detail::blocking_pool().thread_count();
    const auto threads = thread_count();

    std::vector<PipeStreams> idle;
    idle.reserve(idle_pipes);  // never moved while a read runs
    std::vector<std::vector<std::byte>> buffers(idle_pipes + 1, std::vector<std::byte>(64));
    std::vector<std::future<std::expected<std::size_t, std::error_code>>> reads;
    for (int i = 0; i < idle_pipes; ++i) {
        idle.push_back(pipe_streams(i % 2 ? Mode::blocking : Mode::non_blocking));
        reads.push_back(rt::test::start(idle.back().reader.read_some(buffers[i])));
    }
    for (Mode m : both_modes) {
        SCOPED_TRACE(name_of(m));
        auto [reader, writer] = pipe_streams(m);
        auto reading = rt::test::start(reader.read_some(buffers[idle_pipes]));
        std::string line = "data\n";
        ASSERT_TRUE(run(writer.write_all(bytes(line))));
        auto n = rt::test::finish(std::move(reading));
        ASSERT_TRUE(n);
        EXPECT_EQ(text(buffers[idle_pipes], *n), line);
    }
    EXPECT_EQ(rt::detail::blocking_pool().thread_count(), pool_threads);
    EXPECT_EQ(thread_count(), threads);
    for (auto& r : reads) EXPECT_EQ(r.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    for (auto& p : idle) p.reader.close();  // each read ends
    for (auto& r : reads) {
        auto got = rt::test::finish(std::move(r));
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error() == rt::cancelled_error() || got.error() == std::errc::bad_file_descriptor);
    }
    idle.clear();
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(FdStream, StopDropAndCancelWhileWaitingForReadinessOnManyStreamsAtOnce) {
    // Every pipe has a reader waiting for input and a writer waiting for room with part of its line written,
    // and no peer ever reads or writes again. A third of them is cancelled, a third closed and a third
    // dropped, each from a thread of its own while the waits are pending: every wait ends, and every
    // descriptor is released.
    constexpr int pipes = 240;
    DescriptorLimit limit(open_descriptors() + pipes * 6 + 64);
    if (!limit.raised) GTEST_SKIP() << "the hard descriptor limit is too low for " << pipes << " pipes";
    start_reactor();
    const auto descriptors = open_descriptors();
    const std::string line(64 << 10, 'l');

    enum class Stop { cancel, close, drop };
    struct Waiting {
        Stop stop;
        std::optional<FdStream> reader;
        std::optional<FdStream> writer;
        rt::Strand read_strand = rt::make_strand();
        rt::Strand write_strand = rt::make_strand();
        rt::TaskHandle read;
        rt::TaskHandle write;
        rt::Descriptor unread;  // the writer's peer, which never reads
        int write_fd = -1;
    };
    auto read = [](FdStream& in) -> Task<void> {
        std::vector<std::byte> buf(64);
        (void)co_await in.read_some(buf);
    };
    auto write = [&line](FdStream& out) -> Task<void> { (void)co_await out.write_all(bytes(line)); };
    // Once this has run on a task's strand, the task has reached its first wait: it no longer touches the
    // stream object, only the state the operation holds, so dropping the object is fair.
    auto settled = [](rt::Strand strand) { run([]() -> Task<void> { co_return; }(), strand); };

    std::vector<Waiting> waiting(pipes);
    for (int i = 0; i < pipes; ++i) {
        auto& w = waiting[i];
        w.stop = static_cast<Stop>(i % 3);
        const Mode m = i % 2 ? Mode::blocking : Mode::non_blocking;
        auto p = pipe_in(m);
        w.write_fd = p.write_end.native();
        w.unread = std::move(p.read_end);
        ::fcntl(w.write_fd, F_SETPIPE_SZ, 4096);
        auto idle = pipe_in(m);  // the reader's own pipe, which nobody writes
        w.reader.emplace(FdStream::open(std::move(idle.read_end)).value());
        w.writer.emplace(FdStream::open(std::move(p.write_end), std::chrono::milliseconds(50)).value());
        w.read = rt::spawn(w.read_strand, read(*w.reader));
        w.write = rt::spawn(w.write_strand, write(*w.writer));
    }
    for (auto& w : waiting) {
        wait_until_full(w.write_fd);
        settled(w.read_strand);
        settled(w.write_strand);
    }

    std::vector<std::thread> stoppers;
    for (Stop stop : {Stop::cancel, Stop::close, Stop::drop}) {
        stoppers.emplace_back([&waiting, stop] {
            for (auto& w : waiting) {
                if (w.stop != stop) continue;
                switch (stop) {
                case Stop::cancel:
                    w.read.abort();
                    w.write.abort();
                    break;
                case Stop::close:
                    w.reader->close();
                    w.writer->close();
                    break;
                case Stop::drop:
                    w.reader.reset();
                    w.writer.reset();
                    break;
                }
            }
        });
    }
    for (auto& t : stoppers) t.join();
    for (auto& w : waiting) {
        run(w.read.join());
        run(w.write.join());
    }
    waiting.clear();
    EXPECT_EQ(open_descriptors(), descriptors);
}

// Whether every worker of the run time runs a task posted to it within `bound`: none is held up, by a call that waits
// in the kernel, say. Posted from this thread, which is no worker, round robin: as many as there are workers reach
// each worker once.
bool every_worker_runs_within(std::chrono::milliseconds bound) {
    auto& runtime = rt::runtime();
    auto ran = std::make_shared<std::atomic<std::size_t>>(0);  // a task held up for good still finds it
    for (std::size_t i = 0; i < runtime.worker_count(); ++i) boost::asio::post(runtime.executor(), [ran] { ++*ran; });
    return eventually(bound, [&] { return *ran == runtime.worker_count(); });
}

// How long a worker may take to run a task before it counts as held up: far more than a loaded machine needs.
constexpr std::chrono::seconds held_up{5};

// A descriptor in blocking mode, to be read, and the end that feeds it.
struct Fed {
    rt::Descriptor read;
    rt::Descriptor feed;
};

Fed pipe_fed(Mode m) {
    auto p = pipe_in(m);
    return {std::move(p.read_end), std::move(p.write_end)};
}

// A pseudo-terminal in raw mode (each byte passes at once, as it is), read on the terminal's side or on the master's,
// which a stream cannot open anew (its path makes a new pseudo-terminal).
Fed pseudo_terminal(bool read_master) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(terminal, 0);
    termios raw{};
    ::tcgetattr(terminal, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(terminal, TCSANOW, &raw);
    auto m = rt::Descriptor::claim(master).value();
    auto t = rt::Descriptor::claim(terminal).value();
    return read_master ? Fed{std::move(m), std::move(t)} : Fed{std::move(t), std::move(m)};
}

TEST(FdStream, OtherReadersOfTheSameDescriptorNeverHoldAWorker) {
    // Streams read one pipe or terminal in blocking mode, as starts of a control protocol on duplicates of one
    // descriptor do. Each byte wakes every reader, and any may take it between another's learning that there is input
    // and its read, which then finds none: a read that waited for more there would hold its worker, and every task
    // placed on it, until more came.
    struct Case {
        const char* name;
        Mode mode;  // how the streams are opened (open_in)
        Fed (*make)();
    };
    const Case cases[] = {
        {"pipe", Mode::blocking, [] { return pipe_fed(Mode::blocking); }},
        {"pipe, on the pool", Mode::blocking_on_pool, [] { return pipe_fed(Mode::blocking_on_pool); }},
        {"terminal", Mode::blocking, [] { return pseudo_terminal(false); }},
        {"terminal's master side", Mode::blocking, [] { return pseudo_terminal(true); }},
    };
    constexpr std::size_t readers = 3, bytes = 1000;
    auto count = [](FdStream in, std::shared_ptr<std::atomic<std::size_t>> read) -> Task<void> {
        std::vector<std::byte> buf(16);
        for (auto n = co_await in.read_some(buf); n && *n > 0; n = co_await in.read_some(buf)) *read += *n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fed fed = c.make();
        auto read = std::make_shared<std::atomic<std::size_t>>(0);
        std::vector<rt::TaskHandle> reading;
        for (std::size_t r = 0; r < readers; ++r) {
            auto again = rt::Descriptor::claim(::fcntl(fed.read.native(), F_DUPFD_CLOEXEC, 0)).value();
            reading.push_back(rt::spawn(count(open_in(c.mode, std::move(again)), read)));
        }
        fed.read.reset();
        std::size_t held_up_after = 0;
        for (std::size_t i = 1; i <= bytes && !held_up_after; ++i) {
            ASSERT_EQ(::write(fed.feed.native(), "x", 1), 1);
            ASSERT_TRUE(eventually(rt::test::hang_bound, [&] { return *read == i; }));
            if (!every_worker_runs_within(held_up)) held_up_after = i;
        }
        EXPECT_EQ(held_up_after, 0u) << "a worker is held up after byte " << held_up_after;
        fed.feed.reset();  // end of input (or a hang-up): every read ends, also one that waits in the kernel
        for (auto& r : reading) run(r.join());
    }
}

TEST(FdStream, OtherWritersOfTheSamePipeNeverHoldAWorker) {
    // Streams write one blocking pipe, which holds one page, in pieces of a page. Each page the peer reads makes room
    // for one piece and wakes every writer: those that find the room taken must not wait for more on a worker. Pieces
    // of a page go out whole, each of one writer.
    constexpr std::size_t writers = 4, pieces = 250;
    auto write = [](FdStream out, char c) -> Task<void> {
        const std::string piece(PIPE_BUF, c);
        for (std::size_t i = 0; i < pieces; ++i)
            if (!co_await out.write_all(bytes(piece))) co_return;
    };
    for (Mode m : {Mode::blocking, Mode::blocking_on_pool}) {
        SCOPED_TRACE(name_of(m));
        auto p = pipe_in(m);
        ::fcntl(p.write_end.native(), F_SETPIPE_SZ, 4096);
        std::vector<rt::TaskHandle> writing;
        for (std::size_t w = 0; w < writers; ++w) {
            auto again = rt::Descriptor::claim(::fcntl(p.write_end.native(), F_DUPFD_CLOEXEC, 0)).value();
            writing.push_back(rt::spawn(write(open_in(m, std::move(again)), static_cast<char>('a' + w))));
        }
        p.write_end.reset();
        std::size_t held_up_after = 0;
        std::string page(PIPE_BUF, '\0');
        for (std::size_t i = 1; i <= writers * pieces && !held_up_after; ++i) {
            pollfd ready{p.read_end.native(), POLLIN, 0};
            ASSERT_EQ(::poll(&ready, 1, static_cast<int>(rt::test::hang_bound / std::chrono::milliseconds(1))), 1);
            ASSERT_EQ(::read(p.read_end.native(), page.data(), page.size()), PIPE_BUF);
            EXPECT_EQ(page.find_first_not_of(page[0]), std::string::npos) << "piece " << i << " is not whole";
            if (!every_worker_runs_within(held_up)) held_up_after = i;
        }
        EXPECT_EQ(held_up_after, 0u) << "a worker is held up after page " << held_up_after;
        p.read_end.reset();  // no reader: every write ends, also one that waits in the kernel
        for (auto& w : writing) run(w.join());
    }
}

}  // namespace
