// The handlers that run in a forked child neither allocate nor free: in the child of a multi-threaded process a lock
// of the allocator's may be held for good, by a thread that did not come along. This binary of its own replaces the
// global allocation functions with ones that count what the forking thread allocates and frees from the last
// prepare handler until fork returns in the child, when every child handler has run.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "rt/blocking.hpp"
#include "rt/descriptor.hpp"
#include "rt/fd_stream.hpp"
#include "rt/fork.hpp"
#include "rt/runtime.hpp"
#include "support.hpp"

namespace {

// Of the forking thread, the one thread of a child. Constant-initialised: the allocation functions use them from the
// first allocation on.
thread_local bool counting = false;
thread_local int counted = 0;

void* allocate(std::size_t n) noexcept {
    if (counting) ++counted;
    return std::malloc(n ? n : 1);
}

void release(void* p) noexcept {
    if (counting && p) ++counted;
    std::free(p);
}

// Registered before the run time registers any of its handlers (each does at its first use): its prepare handler runs
// last, and nothing but fork itself runs on this thread between it and the child's handlers.
const bool count_from_the_fork =
    (rt::at_fork([] { counted = 0, counting = true; }, [] { counting = false; }, nullptr), true);

}  // namespace

void* operator new(std::size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

// Everything of the run time that has fork handlers, made and in use: the run time, both pools with a thread inside a
// job, claimed descriptors, streams that the reactor watches directly. Made, it leaves every thread of the run time
// waiting, allocating nothing: a thread that allocates as the process forks may leave a lock of the allocator held in
// the child for good (the sanitizers' allocator does), which is no fault of the handlers under test.
class InUse {
public:
    InUse() {
        auto& runtime = rt::runtime();
        auto job = [this] {
            jobs_started_.count_down();
            release_.wait();
        };
        rt::submit_blocking(job);
        rt::submit_reserved(job);
        jobs_started_.wait();
        // A worker that has run a handler has started, and waits for more.
        for (std::size_t i = 0; i < workers_; ++i)
            boost::asio::post(runtime.executor(), [this] { workers_ran_.count_down(); });
        workers_ran_.wait();
        for (int i = 0; i < 4; ++i) {
            auto p = rt::make_pipe();
            if (!p) continue;
            ::fcntl(p->read_end.native(), F_SETFL, O_NONBLOCK);
            if (auto s = rt::FdStream::open(std::move(p->read_end))) streams_.push_back(std::move(*s));
            pipes_.push_back(std::move(p->write_end));
        }
    }
    ~InUse() { release_.count_down(); }
    bool complete() const { return streams_.size() == 4; }

private:
    // Round robin from a thread of the test's: as many handlers as workers reach each worker once.
    const std::size_t workers_ = rt::runtime().worker_count();
    std::latch jobs_started_{2}, workers_ran_{static_cast<std::ptrdiff_t>(workers_)}, release_{1};
    std::vector<rt::FdStream> streams_;
    std::vector<rt::Descriptor> pipes_;
};

// Forks. In the child: the number of allocations and frees its handlers made, capped at 99, as its exit code; or, when
// there were none, what `then()` returns. In the parent: the child's exit code (-1 for a child that hung).
template <class F>
int fork_counting(F then) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int n = counted;
        counting = false;
        ::_exit(n > 0 ? std::min(n, 99) : then());
    }
    return pid < 0 ? -2 : rt::test::exit_code_of(pid);
}

// Where each thread of this process waits: its name, state, system call and kernel stack, as /proc tells them.
std::string thread_states() {
    std::ostringstream out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        out << "thread " << task.path().filename().string() << ':';
        for (const char* what : {"comm", "wchan", "syscall", "stack"}) {
            std::ifstream in(task.path() / what);
            std::string line;
            while (std::getline(in, line)) out << "\n  " << what << ": " << line;
        }
        std::ifstream stat(task.path() / "stat");
        std::string line;
        if (std::getline(stat, line) && line.rfind(')') != std::string::npos)
            out << "\n  state: " << line.substr(line.rfind(')') + 2, 1);
        out << '\n';
    }
    return out.str();
}

// Exit codes of the child, after those that count allocations.
enum : int { streams_failed = 200, job_never_ran = 201 };

// The child makes what it uses afresh, after the fork: once it has, a child of its own forks as cleanly.
TEST(ForkHandlers, AChildAndAGrandchildAllocateAndFreeNothingAtTheFork) {
    InUse parents;
    ASSERT_TRUE(parents.complete());
    const int status = fork_counting([] {
        InUse childs;
        if (!childs.complete()) return int{streams_failed};
        std::atomic<bool> ran{false};
        rt::submit_blocking([&] { ran = true; });
        // Half the bound within which the parent waits for this child, so that a job that never runs is told apart
        // from a child that hangs.
        const auto start = std::chrono::steady_clock::now();
        bool told = false;
        while (!ran && std::chrono::steady_clock::now() < start + rt::test::hang_bound / 2) {
            if (!told && std::chrono::steady_clock::now() > start + std::chrono::seconds(5)) {
                std::fprintf(stderr, "a blocking job has waited 5 s in the child; its threads:\n%s",
                             thread_states().c_str());
                told = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!ran) return int{job_never_ran};
        const int grandchild = fork_counting([] { return 0; });
        return grandchild == 0 ? 0 : 100 + std::clamp(grandchild, 0, 99);
    });
    EXPECT_EQ(status, 0) << "1-99: that many allocations and frees at the fork in the child; 100 + n: in the grandchild"
                            " (-1: hung); 200: the child's streams failed; 201: its blocking job never ran";
}

}  // namespace
