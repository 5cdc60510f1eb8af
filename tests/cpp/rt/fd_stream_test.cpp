#include "rt/fd_stream.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "rt/blocking_pool.hpp"
#include "rt/runtime.hpp"
#include "rt/timeout.hpp"
#include "support.hpp"

namespace {

using rt::FdStream;
using rt::Task;
using rt::test::run;

struct PipeStreams {
    FdStream reader;
    FdStream writer;
};

PipeStreams pipe_streams() {
    auto p = rt::make_pipe();
    EXPECT_TRUE(p);
    return {FdStream::open(std::move(p->read_end)).value(), FdStream::open(std::move(p->write_end)).value()};
}

std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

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

TEST(FdStream, CarriesLargeWritesIntactAndEndsWhenTheWriterCloses) {
    // Much larger than a pipe's buffer, so writer and reader must take turns waiting for each other.
    std::string payload;
    for (int i = 0; payload.size() < (3 << 20); ++i) payload += "line " + std::to_string(i) + "\n";
    auto [reader, writer] = pipe_streams();
    auto reading = rt::test::start(read_all(reader));
    auto wrote = run(writer.write_all(bytes(payload)));
    ASSERT_TRUE(wrote);
    writer.close();
    EXPECT_EQ(rt::test::finish(std::move(reading)), payload);
    EXPECT_FALSE(::fcntl(reader.native(), F_GETFL) & O_NONBLOCK);
}

TEST(FdStream, CloseInterruptsABlockedReadAndLaterOperationsFail) {
    auto [reader, writer] = pipe_streams();
    int fd = reader.native();
    std::vector<std::byte> buf(16);
    auto reading = rt::test::start(reader.read_some(buf));
    reader.close();  // nothing will ever be written: only the close can end the read
    auto r = rt::test::finish(std::move(reading));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == rt::cancelled_error() || r.error() == std::errc::bad_file_descriptor);
    EXPECT_EQ(run(reader.read_some(buf)).error(), std::errc::bad_file_descriptor);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // released once the pool thread let go of it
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
    auto [reader, writer] = pipe_streams();
    std::vector<std::byte> buf(16);
    auto timed_out = run(rt::with_timeout(std::chrono::milliseconds(1), reader.read_some(buf)));
    EXPECT_FALSE(timed_out);
    // Fill the pipe so that a write must wait before its first byte, then cancel it the same way: nothing of
    // it was written, so it ends at once.
    fill_pipe(writer.native());
    std::string big(1 << 20, 'x');
    auto write_timed_out = run(rt::with_timeout(std::chrono::milliseconds(20), writer.write_all(bytes(big))));
    EXPECT_FALSE(write_timed_out);
    // Both directions still work: drain the pipe, then a fresh line goes through.
    std::vector<std::byte> drain(1 << 16);
    for (pollfd p{reader.native(), POLLIN, 0}; ::poll(&p, 1, 0) > 0;)
        ASSERT_GT(::read(reader.native(), drain.data(), drain.size()), 0);
    std::string line = "after\n";
    ASSERT_TRUE(run(writer.write_all(bytes(line))));
    auto n = run(reader.read_some(buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), line);
}

// The write end of a pipe that holds a single page, so that a large write blocks early, and a reader.
struct SmallPipe {
    FdStream reader;
    FdStream writer;
    int write_fd;
};

SmallPipe small_pipe(std::chrono::milliseconds stall_limit) {
    auto p = rt::make_pipe();
    EXPECT_TRUE(p);
    const int write_fd = p->write_end.native();
    ::fcntl(write_fd, F_SETPIPE_SZ, 4096);
    return {FdStream::open(std::move(p->read_end)).value(),
            FdStream::open(std::move(p->write_end), stall_limit).value(), write_fd};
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A peer that reads again after a pause shorter than the stall limit gets the whole write.
        auto [reader, writer, write_fd] =
            small_pipe(c.peer_reads ? rt::test::hang_bound : std::chrono::milliseconds(50));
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

TEST(FdStream, WritingToAPipeWithoutReaderFailsWithoutKillingTheProcess) {
    auto [reader, writer] = pipe_streams();
    reader.close();
    std::string line = "lost\n";
    auto r = run(writer.write_all(bytes(line)));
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

}  // namespace
