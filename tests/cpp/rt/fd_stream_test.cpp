#include "rt/fd_stream.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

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

TEST(FdStream, CancellationInterruptsBlockedReadsAndWritesAndKeepsTheStreamUsable) {
    auto [reader, writer] = pipe_streams();
    std::vector<std::byte> buf(16);
    auto timed_out = run(rt::with_timeout(std::chrono::milliseconds(1), reader.read_some(buf)));
    EXPECT_FALSE(timed_out);
    // Fill the pipe so that a write must wait, then cancel it the same way.
    std::string big(1 << 20, 'x');
    auto write_timed_out = run(rt::with_timeout(std::chrono::milliseconds(20), writer.write_all(bytes(big))));
    EXPECT_FALSE(write_timed_out);
    // Both directions still work: drain what the cancelled write had put in, then a fresh line goes through.
    std::vector<std::byte> drain(1 << 16);
    for (pollfd p{reader.native(), POLLIN, 0}; ::poll(&p, 1, 0) > 0;)
        ASSERT_GT(::read(reader.native(), drain.data(), drain.size()), 0);
    std::string line = "after\n";
    ASSERT_TRUE(run(writer.write_all(bytes(line))));
    auto n = run(reader.read_some(buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), line);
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
