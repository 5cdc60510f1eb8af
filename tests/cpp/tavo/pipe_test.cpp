// A handful of tests over real pipes, with the far end played through descriptors of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <future>

#include "fixtures.hpp"
#include "rt/descriptor.hpp"
#include "rt/fd_stream.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "tavo/connection.hpp"
#include "tavo/line_transport.hpp"
#include "test_types.hpp"

namespace tavo::jsonrpc {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Runs a test coroutine on a strand of the process's run time, as the library runs in use. Descriptors are
// waited on by the run time's blocking pool, whose threads still hold an operation's executor for a moment after
// its completion is queued: a private I/O context, destroyed when the test ends, could be gone by then.
template <class T>
T run_on_runtime(rt::Task<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(rt::make_strand(), std::move(task), [promise](std::exception_ptr e, T value) {
        if (e) {
            promise->set_exception(e);
        } else {
            promise->set_value(std::move(value));
        }
    });
    // A guard against hangs, not a measure of speed.
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        throw std::runtime_error("the test coroutine did not finish");
    }
    return future.get();
}

// Our ends (a reader of the peer's output, a writer to its input) and the peer's.
struct Pipes {
    rt::FdStream our_in, our_out, peer_in, peer_out;
};

Pipes make_pipes() {
    auto to_us = rt::make_pipe();
    auto to_peer = rt::make_pipe();
    EXPECT_TRUE(to_us && to_peer);
    return Pipes{*rt::FdStream::open(to_us->read_end), *rt::FdStream::open(to_peer->write_end),
                 *rt::FdStream::open(to_peer->read_end), *rt::FdStream::open(to_us->write_end)};
}

rt::Task<void> write(rt::FdStream& stream, std::string_view text) {
    auto written = co_await stream.write_all(std::as_bytes(std::span(text.data(), text.size())));
    EXPECT_TRUE(written.has_value());
}

rt::Task<std::string> read_line(rt::FdStream& stream, std::string& pending) {
    for (;;) {
        if (auto end = pending.find('\n'); end != std::string::npos) {
            auto line = pending.substr(0, end);
            pending.erase(0, end + 1);
            co_return line;
        }
        std::array<std::byte, 4096> buffer;
        auto n = co_await stream.read_some(buffer);
        if (!n || *n == 0) co_return "<end>";
        pending.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
}

TEST(Pipes, RequestsAndRepliesCrossRealPipes) {
    std::optional<std::expected<testing::Greeting, Error>> greeting;
    std::vector<std::uint64_t> pings;
    auto status = run_on_runtime([&]() -> rt::Task<Status> {
        auto pipes = make_pipes();
        ConnectionBuilder builder;
        builder.name("pipes");
        builder.on_notification<testing::Ping>([&](testing::Ping ping, ConnectionCx) -> rt::Task<Status> {
            pings.push_back(ping.n);
            co_return Status{};
        });
        builder.spawn_on_start([&](ConnectionCx cx) -> rt::Task<Status> {
            testing::Greet greet{"pipe"};
            greeting = co_await cx.send_request(greet).receive();
            co_return Status{};
        });
        LineTransport transport(fd_reader(std::move(pipes.our_in)), fd_writer(std::move(pipes.our_out)));
        auto peer = [&]() -> rt::Task<void> {
            std::string pending;
            auto request = json::parse(co_await read_line(pipes.peer_in, pending));
            EXPECT_TRUE(request.has_value());
            // A notification, an unclaimed request and the reply, in one write.
            co_await write(pipes.peer_out, R"({"method":"ping","params":{"n":1}})"
                                           "\n"
                                           R"({"method":"nobody","id":2})"
                                           "\r\n"
                                           R"({"result":{"text":"hello"},"id":)" +
                                               json::to_string(*request->find("id")) + "}\n");
            EXPECT_EQ(co_await read_line(pipes.peer_in, pending),
                      R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":2})");
            pipes.peer_out.close();  // the end of our input ends the connection
        };
        co_return co_await (std::move(*Connection::make(std::move(builder), std::move(transport))).run() && peer());
    }());
    EXPECT_TRUE(status.has_value()) << status.error().display();
    EXPECT_EQ(pings, std::vector<std::uint64_t>{1});
    ASSERT_TRUE(greeting && greeting->has_value());
    EXPECT_EQ((*greeting)->text, "hello");
}

TEST(Pipes, AMessageBeingWrittenWhenTheTransportIsDroppedReachesThePeerWhole) {
    // A pipe of one page, so that the message's line is still being written when the transport goes.
    auto to_peer = rt::make_pipe();
    auto to_us = rt::make_pipe();
    ASSERT_TRUE(to_peer && to_us);
    const int write_fd = to_peer->write_end.native();
    ::fcntl(write_fd, F_SETPIPE_SZ, 4096);
    auto peer_in = *rt::FdStream::open(std::move(to_peer->read_end));
    auto peer_out = *rt::FdStream::open(std::move(to_us->write_end));
    const Message message = Request::make("big", Params(json::Array{std::string(1 << 20, 'x')}), Id(1));
    std::string line;
    write_message(line, message);
    line.push_back('\n');

    std::string received;
    testing::run([&]() -> rt::Task<void> {
        auto ends = LineTransport(fd_reader(*rt::FdStream::open(std::move(to_us->read_end))),
                                  fd_writer(*rt::FdStream::open(std::move(to_peer->write_end))))
                        .into_future();
        EXPECT_TRUE(co_await ends.outgoing.send(message));
        // The peer reads only after the transport has been told to end.
        auto peer = [&]() -> rt::Task<void> {
            co_await rt::sleep_for(std::chrono::milliseconds(100));
            std::string pending;
            for (std::string got; (got = co_await read_line(peer_in, pending)) != "<end>";) received += got + "\n";
            received += pending;
        };
        auto dropped = [&]() -> rt::Task<void> {
            for (pollfd p{write_fd, POLLOUT, 0}; ::poll(&p, 1, 0) > 0; p.revents = 0)
                co_await rt::sleep_for(std::chrono::milliseconds(1));
        };
        auto reading = rt::spawn(peer());
        (void)co_await (std::move(ends.future) || dropped());  // ends the transport in the middle of the line
        peer_out.close();
        co_await reading.join();
    }());
    EXPECT_EQ(received, line);
}

TEST(Pipes, AGonePeerEndsTheConnectionWithTheWriteError) {
    // A write to a pipe without reader must fail rather than kill the process.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    auto status = run_on_runtime([&]() -> rt::Task<Status> {
        auto pipes = make_pipes();
        pipes.peer_in.close();
        LineTransport transport(fd_reader(std::move(pipes.our_in)), fd_writer(std::move(pipes.our_out)));
        co_await write(pipes.peer_out, R"({"method":"nobody","id":1})"
                                       "\n");
        co_return co_await std::move(*Connection::make(ConnectionBuilder(), std::move(transport))).run();
    }());
    // The failed write left a SIGPIPE pending on this thread: take it before unblocking.
    timespec no_wait{0, 0};
    while (sigtimedwait(&block, nullptr, &no_wait) == SIGPIPE) {}
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().code, ErrorCode::InternalError);
    ASSERT_TRUE(status.error().data && status.error().data->find("spawned_at"));
    EXPECT_TRUE(status.error().data->find("data")->is_string());
}

// An agent whose output breaks off in invalid UTF-8, with that output left open or closed.
TEST(Pipes, InvalidUtf8EndsTheConnectionWithItsError) {
    const std::pair<std::string, std::string> cases[] = {
        {"invalid byte", "\xff\n"}, {"truncated sequence", "\xc3(\n"}, {"encoded surrogate", "\xed\xa0\x80\n"}};
    for (const auto& [case_name, bytes] : cases) {
        for (bool output_ends : {false, true}) {
            const std::string name = case_name + (output_ends ? ", output ended" : ", output open");
            auto status = run_on_runtime([](std::string bytes, bool output_ends) -> rt::Task<Status> {
                auto pipes = make_pipes();
                LineTransport transport(fd_reader(std::move(pipes.our_in)), fd_writer(std::move(pipes.our_out)));
                auto peer = [&]() -> rt::Task<void> {
                    std::string pending;
                    co_await write(pipes.peer_out, R"({"method":"nobody","id":1})"
                                                   "\n");
                    // The line before the broken one is handled.
                    EXPECT_EQ(co_await read_line(pipes.peer_in, pending),
                              R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1})");
                    co_await write(pipes.peer_out, bytes);
                    if (output_ends) pipes.peer_out.close();
                };
                auto connection = Connection::make(ConnectionBuilder(), std::move(transport));
                auto [status] = std::tuple{co_await (std::move(*connection).run() && peer())};
                co_return status;
            }(bytes, output_ends));
            testing::expect_transport_failure(status, "stream did not contain valid UTF-8", name);
        }
    }
}

// A descriptor whose reads fail (a directory) in place of the agent's output.
TEST(Pipes, AReadErrorEndsTheConnectionWithItsError) {
    auto status = run_on_runtime([]() -> rt::Task<Status> {
        auto pipes = make_pipes();
        auto directory = rt::Descriptor::claim(::open("/", O_RDONLY | O_DIRECTORY));
        if (!directory) co_return std::unexpected(Error::internal_with_data("cannot open a directory"));
        LineTransport transport(fd_reader(*rt::FdStream::open(std::move(*directory))),
                                fd_writer(std::move(pipes.our_out)));
        co_return co_await std::move(*Connection::make(ConnectionBuilder(), std::move(transport))).run();
    }());
    testing::expect_transport_failure(status, std::error_code(EISDIR, std::system_category()).message(), "directory");
}

}  // namespace
}  // namespace tavo::jsonrpc
