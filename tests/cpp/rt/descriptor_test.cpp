#include "rt/descriptor.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include "support.hpp"

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

TEST(Descriptor, ClaimRefusesNumbersThatNameNoOpenDescriptor) {
    int closed_fd = ::dup(0);
    ASSERT_GE(closed_fd, 0);
    ::close(closed_fd);
    const std::int64_t invalid[] = {-1, INT32_MIN, std::int64_t{INT_MAX} + 1, INT64_MAX, INT64_MIN, closed_fd};
    for (auto raw : invalid) {
        SCOPED_TRACE(raw);
        auto d = rt::Descriptor::claim(raw);
        EXPECT_FALSE(d);
        if (d) continue;
        EXPECT_EQ(d.error(), std::errc::bad_file_descriptor);
    }
}

TEST(Descriptor, ClaimMarksCloseOnExecAndLeavesTheBlockingModeAlone) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    int status_before = ::fcntl(fds[0], F_GETFL);
    {
        auto d = rt::Descriptor::claim(fds[0]);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->native(), fds[0]);
        EXPECT_TRUE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
        EXPECT_EQ(::fcntl(fds[0], F_GETFL), status_before);
    }
    EXPECT_FALSE(is_open(fds[0]));
}

TEST(Descriptor, ClaimingOneNumberTwiceClosesItOnceAfterTheLastClaimGoes) {
    auto p = rt::make_pipe();
    ASSERT_TRUE(p);
    int fd = p->read_end.native();
    auto again = rt::Descriptor::claim(fd);
    ASSERT_TRUE(again);
    p->read_end.reset();
    EXPECT_TRUE(is_open(fd));  // the second claim still holds it
    // Were it closed twice, a descriptor opened in between under the same number would be closed too.
    again->reset();
    EXPECT_FALSE(is_open(fd));
    int reused = ::dup(p->write_end.native());
    ASSERT_EQ(reused, fd);  // lowest free number
    EXPECT_TRUE(is_open(reused));
    ::close(reused);
}

// A forked child has no copy of what the parent claimed, and the parent's claims, which it still holds, never close
// their numbers there: the child may have reused them. Each failing check sets one bit of the child's exit code.
TEST(Descriptor, AForkedChildHoldsNoCopyOfAClaimAndNeverClosesItsNumber) {
    auto p = rt::make_pipe();
    ASSERT_TRUE(p);
    const int fd = p->write_end.native();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failed = is_open(fd) ? 1 : 0;
        const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (other < 0 || ::dup3(other, fd, O_CLOEXEC) != fd) ::_exit(64);
        ::close(other);
        auto mine = rt::Descriptor::claim(fd);  // the child's own claim, not joined to the parent's
        if (!mine) ::_exit(failed | 2);
        p->write_end.reset();
        if (!is_open(fd)) failed |= 4;
        mine->reset();
        if (is_open(fd)) failed |= 8;
        ::_exit(failed);
    }
    EXPECT_EQ(rt::test::exit_code_of(child), 0);
    // The parent's claim is as it was.
    EXPECT_TRUE(is_open(fd));
    p->write_end.reset();
    EXPECT_FALSE(is_open(fd));
}

TEST(Descriptor, PipeEndsAreCloseOnExec) {
    auto p = rt::make_pipe();
    ASSERT_TRUE(p);
    for (int fd : {p->read_end.native(), p->write_end.native()}) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

}  // namespace
