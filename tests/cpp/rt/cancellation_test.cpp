#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <system_error>
#include <vector>

#include <boost/system/system_error.hpp>

#include "rt/channel.hpp"
#include "rt/descriptor.hpp"
#include "rt/fd_stream.hpp"
#include "rt/mutex.hpp"
#include "rt/notify.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "rt/timeout.hpp"
#include "support.hpp"

namespace {

using rt::Task;
using rt::test::run;

template <class T>
Task<void> discard(Task<T> wait) {
    (void)co_await std::move(wait);
}

// Awaits `wait`, recording the code it raised.
Task<void> raised_code(Task<void> wait, std::error_code& code) {
    try {
        co_await std::move(wait);
    } catch (const boost::system::system_error& e) {
        code = e.code();
        throw;
    }
}

// Reads from `stream`, recording the error it reported.
Task<void> read_error(rt::FdStream& stream, std::error_code& code) {
    std::vector<std::byte> buf(16);
    auto r = co_await stream.read_some(buf);
    if (!r) code = r.error();
}

TEST(Cancellation, EveryWaitReportsTheSameCode) {
    // Nothing ever satisfies these waits: only the cancellation ends them.
    auto [tx, rx] = rt::channel<int>(1);
    auto [one_tx, one_rx] = rt::oneshot<int>();
    rt::AsyncMutex mutex;
    auto held = mutex.try_lock();
    rt::Notify notify;
    auto task = rt::spawn(notify.wait());
    auto pipe = rt::make_pipe();
    ASSERT_TRUE(pipe);
    auto stream = rt::FdStream::open(std::move(pipe->read_end)).value();

    struct Case {
        const char* name;
        Task<void> wait;
        std::error_code code;
    };
    Case cases[] = {
        {"channel recv", discard(rx.recv()), {}},
        {"oneshot recv", discard(one_rx.recv()), {}},
        {"mutex lock", discard(mutex.lock()), {}},
        {"notify wait", notify.wait(), {}},
        {"sleep", rt::sleep_for(std::chrono::hours(1)), {}},
        {"task join", task.join(), {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(run(rt::with_timeout(std::chrono::milliseconds(10), raised_code(std::move(c.wait), c.code))));
        EXPECT_EQ(c.code, rt::cancelled_error());
    }
    // The descriptor stream reports errors as values, with the same code.
    std::error_code read_code;
    EXPECT_FALSE(run(rt::with_timeout(std::chrono::milliseconds(10), read_error(stream, read_code))));
    EXPECT_EQ(read_code, rt::cancelled_error());
    // Not merely an equivalent code: callers compare codes, not conditions.
    EXPECT_NE(rt::cancelled_error(), std::make_error_code(std::errc::operation_canceled));

    task.abort();
    run(task.join());
}

}  // namespace
