#pragma once
// Running coroutines to completion from a plain test body; waiting for a forked child.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>

#include "rt/runtime.hpp"
#include "rt/task.hpp"

namespace rt::test {

// A task still running after this long is a hang: reported as a failure instead of blocking the test
// binary forever. Not a timing assertion; correct code finishes in milliseconds.
inline constexpr std::chrono::seconds hang_bound{60};

// Starts `task` on `ex` (a fresh strand by default); its outcome arrives in the future.
template <class T>
std::future<T> start(Task<T> task, Executor ex = make_strand()) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(ex, std::move(task), [promise](std::exception_ptr e, auto&&... v) {
        if (e)
            promise->set_exception(e);
        else
            promise->set_value(std::move(v)...);
    });
    return future;
}

// Waits for a started task (bounded by `hang_bound`).
template <class T>
T finish(std::future<T> future) {
    if (future.wait_for(hang_bound) != std::future_status::ready) throw std::runtime_error("task did not finish");
    return future.get();
}

// Runs `task` to its end and returns its result.
template <class T>
T run(Task<T> task, Executor ex = make_strand()) {
    return finish(start(std::move(task), std::move(ex)));
}

// Awaits `t`; true when it raised operation_aborted (cancellation), false when it completed.
template <class T>
Task<bool> aborted(Task<T> t) {
    try {
        co_await std::move(t);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) co_return true;
        throw;
    }
    co_return false;
}

// The exit code of the child process `pid`, once it has ended (waited for at most `hang_bound`); -1 when it ended by a
// signal or had to be killed for hanging.
inline int exit_code_of(pid_t pid) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd ended{pidfd, POLLIN, 0};
    if (pidfd < 0 || ::poll(&ended, 1, static_cast<int>(hang_bound / std::chrono::milliseconds(1))) != 1)
        ::kill(pid, SIGKILL);
    if (pidfd >= 0) ::close(pidfd);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace rt::test
