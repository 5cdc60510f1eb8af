#include "rt/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "rt/fd_stream.hpp"
#include "rt/timeout.hpp"
#include "support.hpp"

namespace {

using rt::Child;
using rt::ProcessSpec;
using rt::Task;
using rt::test::run;

// Runs a shell script as a child, feeds it `input`, and returns what it printed and how it ended.
struct Outcome {
    std::string output;
    rt::ExitStatus status;
};

Task<Outcome> talk(Child child, std::string input) {
    auto in = rt::FdStream::open(*child.take_stdin()).value();
    auto out = rt::FdStream::open(*child.take_stdout()).value();
    if (!input.empty()) (void)co_await in.write_all(std::as_bytes(std::span(input.data(), input.size())));
    in.close();
    std::string output;
    std::vector<std::byte> buf(4096);
    for (;;) {
        auto n = co_await out.read_some(buf);
        if (!n || *n == 0) break;
        output.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    auto status = co_await child.wait();
    co_return Outcome{output, status.value()};
}

ProcessSpec shell(std::string script) { return ProcessSpec{"sh", {"-c", std::move(script)}, std::nullopt, {}}; }

TEST(Child, RunsAProgramFoundInPathWithPipedStandardStreams) {
    auto child = Child::spawn(shell("read line; echo \"got $line\"; exit 3"));
    ASSERT_TRUE(child);
    auto r = run(talk(std::move(*child), "hello\n"));
    EXPECT_EQ(r.output, "got hello\n");
    EXPECT_EQ(r.status.code, 3);
    EXPECT_FALSE(r.status.signal);
}

TEST(Child, GetsTheWorkingDirectoryAndTheInheritedEnvironmentWithExtrasAdded) {
    ::setenv("RT_TEST_INHERITED", "kept", 1);
    ::setenv("RT_TEST_REPLACED", "host", 1);
    auto spec = shell("pwd; echo \"$RT_TEST_INHERITED $RT_TEST_REPLACED $RT_TEST_ADDED\"");
    spec.cwd = "/";
    spec.env = {{"RT_TEST_REPLACED", "agent"}, {"RT_TEST_ADDED", "new"}};
    auto child = Child::spawn(spec);
    ASSERT_TRUE(child);
    EXPECT_EQ(run(talk(std::move(*child), "")).output, "/\nkept agent new\n");
}

TEST(Child, StartsFromAnEnvironmentSnapshotAndSearchesItsPath) {
    ::setenv("RT_TEST_HOST_ONLY", "host", 1);
    auto spec = shell("echo \"[$RT_TEST_HOST_ONLY] [$RT_TEST_SNAPSHOT] [$RT_TEST_ADDED]\"");
    spec.inherited = std::vector<std::string>{"PATH=/nonexistent-dir::/usr/bin:/bin", "RT_TEST_SNAPSHOT=snap"};
    spec.env = {{"RT_TEST_ADDED", "new"}};
    auto child = Child::spawn(spec);
    ASSERT_TRUE(child);
    EXPECT_EQ(run(talk(std::move(*child), "")).output, "[] [snap] [new]\n");

    struct Case {
        std::vector<std::string> inherited;
        std::optional<std::errc> expected;
    };
    const Case cases[] = {
        {{"PATH=/bin:/usr/bin"}, std::nullopt},
        {{"PATH=/nonexistent-dir"}, std::errc::no_such_file_or_directory},
        {{"PATH=/etc/passwd:/proc/self/root/nonexistent"}, std::errc::no_such_file_or_directory},
        {{}, std::nullopt},  // the C library's default search path
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inherited.empty() ? "no PATH" : c.inherited[0]);
        auto started = Child::spawn(ProcessSpec{"true", {}, std::nullopt, {}, c.inherited});
        if (!c.expected) {
            ASSERT_TRUE(started) << started.error().message();
            EXPECT_EQ(run(started->wait())->code, 0);
        } else {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error(), *c.expected);
        }
    }
}

TEST(Child, ReportsProgramsThatCannotBeStarted) {
    struct Case {
        ProcessSpec spec;
        std::errc expected;
    };
    const Case cases[] = {
        {{"rt-test-no-such-program", {}, std::nullopt, {}}, std::errc::no_such_file_or_directory},
        {{"/nonexistent/dir/prog", {}, std::nullopt, {}}, std::errc::no_such_file_or_directory},
        {{"sh", {}, "/nonexistent-dir", {}}, std::errc::no_such_file_or_directory},
        {{"/", {}, std::nullopt, {}}, std::errc::permission_denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec.program);
        auto child = Child::spawn(c.spec);
        EXPECT_FALSE(child);
        if (child) continue;
        EXPECT_EQ(child.error(), c.expected);
    }
}

TEST(Child, ItsStandardStreamsBlockWhileOurEndsDoNot) {
    // The agent reads and writes its standard streams as any program does; our ends never hold a thread up.
    auto child = Child::spawn(shell("sed -n 's/^flags:[[:space:]]*//p' /proc/$$/fdinfo/0 /proc/$$/fdinfo/1"));
    ASSERT_TRUE(child);
    auto in = child->take_stdin().value();
    auto out = child->take_stdout().value();
    for (int fd : {in.native(), out.native()}) EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    in.reset();
    auto read_all = [](rt::FdStream s) -> Task<std::string> {
        std::string text;
        std::vector<std::byte> buf(256);
        while (auto n = co_await s.read_some(buf)) {
            if (*n == 0) break;
            text.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        co_return text;
    };
    std::istringstream flags(run(read_all(rt::FdStream::open(std::move(out)).value())));
    int streams = 0;
    for (std::string octal; flags >> octal; ++streams) EXPECT_FALSE(std::stol(octal, nullptr, 8) & O_NONBLOCK);
    EXPECT_EQ(streams, 2);
    (void)run(child->wait());
}

TEST(Child, StartsWithCleanSignalsAndNoStrayDescriptors) {
    // The host may ignore SIGPIPE (Python does) and block signals on the spawning thread (the run time
    // blocks SIGPIPE on its threads); a stray descriptor without close-on-exec must not leak either.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    int stray = ::fcntl(0, F_DUPFD, 50);  // deliberately inheritable
    ASSERT_GE(stray, 50);
    auto spec = shell("grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/self/fd | tr '\\n' ' '");
    auto output = run([](ProcessSpec spec) -> Task<std::string> {
        auto child = Child::spawn(spec);  // from a run-time thread
        co_return (co_await talk(std::move(child.value()), "")).output;
    }(spec));
    ::close(stray);
    ::sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_NE(output.find("SigBlk:\t0000000000000000"), std::string::npos) << output;
    auto ign = output.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << output;
    auto ignored = std::stoull(output.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << output;
    EXPECT_EQ(output.find(" 50 "), std::string::npos) << output;
}

TEST(Child, KillEndsARunningProcessAndWaitRemembersTheEnd) {
    auto child = Child::spawn(shell("exec sleep 1000"));
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->exited());
    // A wait cut short leaves the process to a later wait.
    EXPECT_FALSE(run(rt::with_timeout(std::chrono::milliseconds(1), child->wait())));
    EXPECT_FALSE(child->exited());
    ASSERT_TRUE(child->kill());
    auto status = run(child->wait());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_TRUE(child->exited());
    EXPECT_TRUE(child->kill());  // known to have exited: nothing to do
    EXPECT_EQ(run(child->wait())->signal, SIGKILL);
    // Each end is handed out once.
    EXPECT_TRUE(child->take_stdin().has_value());
    EXPECT_FALSE(child->take_stdin().has_value());
}

TEST(Child, DroppingAChildNeitherKillsItNorLeavesAZombie) {
    auto pipe = rt::make_pipe().value();
    pid_t pid;
    {
        auto child = Child::spawn(shell("read x"));  // runs until its input ends
        ASSERT_TRUE(child);
        pid = child->pid();
        auto in = child->take_stdin();
        // Hand the child's input to a descriptor we keep, so it lives on after the Child is gone.
        ASSERT_EQ(::dup2(in->native(), pipe.write_end.native()), pipe.write_end.native());
    }
    EXPECT_EQ(::kill(pid, 0), 0);  // still alive
    pipe.write_end.reset();        // its input ends: it exits, and the background reaper collects it
    bool reaped = false;
    for (int i = 0; i < 10000 && !reaped; ++i) {
        reaped = ::kill(pid, 0) != 0;
        if (!reaped) ::usleep(1000);
    }
    EXPECT_TRUE(reaped);
}

TEST(Child, AProcessThatEndsIsReapedAtOnceAndItsDescriptorsGoWithIt) {
    // Nobody waits for it and its Child is kept: it is reaped all the same, and holds no descriptor afterwards.
    auto count_descriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    EXPECT_EQ(run(Child::spawn(shell("exit 0"))->wait())->code, 0);  // the run time is up, with its descriptors
    auto before = count_descriptors();
    auto child = Child::spawn(shell("exit 7"));
    ASSERT_TRUE(child);
    child->take_stdin().reset();
    child->take_stdout().reset();
    const pid_t pid = child->pid();
    auto reaped = [pid] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
    };
    for (int i = 0; i < 10000 && !reaped(); ++i) ::usleep(1000);
    EXPECT_TRUE(reaped());
    EXPECT_TRUE(child->exited());
    EXPECT_EQ(count_descriptors(), before);
    EXPECT_TRUE(child->kill());  // reaped: nothing is signalled
    EXPECT_EQ(run(child->wait())->code, 7);
}

}  // namespace
