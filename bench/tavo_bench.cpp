// Throughput of one JSON-RPC connection: notifications in, request/response round trips, over in-memory
// streams and over a real pipe. Prints messages per second, and first how fast one notification line is read (the
// fast path, the exact path, Python's json.loads), with the connection's figures as ratios to json.loads.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "json/json.hpp"
#include "rt/channel.hpp"
#include "rt/descriptor.hpp"
#include "rt/fd_stream.hpp"
#include "rt/notify.hpp"
#include "json/reader.hpp"
#include "tavo/connection.hpp"
#include "tavo/message.hpp"

#include "python_json.hpp"
#include "timing.hpp"

namespace {

using namespace tavo::jsonrpc;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// n carries the index of the notification line it was read from.
struct Ping {
    std::uint64_t n = 0;
};

}  // namespace

// Decoding for Ping claims only the method "ping" and returns NotMine for any other method. For
// "ping", params must hold an unsigned integer n or the result is a parse error. The other params
// fields, such as sessionId and update, are never looked at here.
template <>
struct tavo::jsonrpc::NotificationDecoding<Ping> {
    static constexpr std::string_view type_name = "bench::Ping";
    static Decoded<Ping> decode(std::string_view method, const json::Value& params) {
        if (method != "ping") return NotMine{};
        const auto* n = params.find("n");
        if (!n || !n->is_uint()) return Error::parse_error();
        return Ping{n->as_uint()};
    }
    // Renders a Ping as its bare number.
    static std::string debug(const Ping& p) { return std::to_string(p.n); }
};

namespace {

// Hands out a prepared text in reads of at most 64 KiB.
class TextReader final : public ByteReader {
public:
    explicit TextReader(std::string text) : text_(std::move(text)) {}
    // Each read copies the smallest of the buffer size, the bytes left and 65536. Once the whole
    // text is out, every read copies and returns 0.
    rt::Task<IoResult> read_some(std::span<char> buffer) override {
        std::size_t n = std::min({buffer.size(), text_.size() - offset_, std::size_t{65536}});
        std::memcpy(buffer.data(), text_.data() + offset_, n);
        offset_ += n;
        co_return n;
    }

private:
    std::string text_;
    std::size_t offset_ = 0;
};

// Discards every byte yet reports all of them written, so output never holds up the connection.
class NullWriter final : public ByteWriter {
public:
    rt::Task<IoResult> write_some(std::span<const char> bytes) override { co_return bytes.size(); }
};

// A peer that answers every request it is written with {"result":{"ok":true},"id":<its id>}.
struct EchoPeer {
    // Complete reply lines, each ending in '\n', waiting for EchoReader to hand them out.
    std::deque<std::string> replies;
    // Set when no more replies will come: by EchoWriter's destructor or after the last round trip
    // is answered.
    bool closed = false;
    // Wakes a reader waiting for replies or for closed.
    rt::Notify ready;
};

class EchoReader final : public ByteReader {
public:
    explicit EchoReader(std::shared_ptr<EchoPeer> peer) : peer_(std::move(peer)) {}
    // Waits until a reply is queued or closed is set, rechecking after each wake, and returns 0
    // once closed with nothing queued.
    rt::Task<IoResult> read_some(std::span<char> buffer) override {
        while (peer_->replies.empty()) {
            if (peer_->closed) co_return 0;
            co_await peer_->ready.wait();
        }
        std::size_t n = 0;
        // Packs as many whole replies as fit. For example, with a 100-byte buffer and three
        // 40-byte replies, the first read returns 80 bytes and the third reply waits for the next
        // read.
        while (!peer_->replies.empty() && n + peer_->replies.front().size() <= buffer.size()) {
            auto& reply = peer_->replies.front();
            std::memcpy(buffer.data() + n, reply.data(), reply.size());
            n += reply.size();
            peer_->replies.pop_front();
        }
        // Only happens when the front reply alone exceeds the buffer; the prefix is erased and the
        // rest goes out on later reads.
        if (n == 0) {  // a reply larger than the buffer: hand out part of it
            auto& reply = peer_->replies.front();
            n = buffer.size();
            std::memcpy(buffer.data(), reply.data(), n);
            reply.erase(0, n);
        }
        co_return n;
    }

private:
    std::shared_ptr<EchoPeer> peer_;
};

class EchoWriter final : public ByteWriter {
public:
    explicit EchoWriter(std::shared_ptr<EchoPeer> peer) : peer_(std::move(peer)) {}
    // Splits the bytes written so far at each '\n' and keeps any unfinished tail in pending_ for
    // the next write, so a line split across writes is still answered once.
    rt::Task<IoResult> write_some(std::span<const char> bytes) override {
        pending_.append(bytes.data(), bytes.size());
        std::size_t start = 0;
        for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n', start)) {
            std::string_view line(pending_.data() + start, end - start);
            // Takes the text after the last "id": up to, but not including, the line's final
            // character. For a line ending in "id":7}, that is 7. Lines without "id": get no
            // reply.
            auto id_at = line.rfind("\"id\":");
            if (id_at != std::string_view::npos) {
                auto id = line.substr(id_at + 5, line.size() - id_at - 6);
                peer_->replies.push_back(R"({"jsonrpc":"2.0","result":{"ok":true},"id":)" + std::string(id) + "}\n");
                peer_->ready.notify_one();
            }
            start = end + 1;
        }
        pending_.erase(0, start);
        co_return bytes.size();
    }
    // Marks the peer closed and wakes the reader, so a waiting read_some returns 0.
    ~EchoWriter() override {
        peer_->closed = true;
        peer_->ready.notify_one();
    }

private:
    std::shared_ptr<EchoPeer> peer_;
    std::string pending_;
};

// Besides n, each line carries session-update-shaped fields that Ping's decoder never reads, so
// lines have a realistic size.
std::string notification_line(std::size_t i) {
    return R"({"jsonrpc":"2.0","method":"ping","params":{"n":)" + std::to_string(i) +
           R"(,"sessionId":"sess_0123456789","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"some streamed text of a typical length"}}}})";
}

std::string notification_lines(std::size_t count) {
    std::string text;
    // Each line ends in '\n', one line per notification.
    for (std::size_t i = 0; i < count; ++i) text += notification_line(i) + "\n";
    return text;
}

// One notification line read into a message: the connection's route (the fast path, in place in a padded
// buffer), the exact path alone, and Python's json.loads of the same line. Returns json.loads' lines per second
// (0 without Python).
double reading_one_line() {
    // An index of 123456 gives n six digits.
    const std::string line = notification_line(123456);
    std::vector<char> padded(line.size() + json::read_padding);
    std::copy(line.begin(), line.end(), padded.begin());
    const std::string_view in_place(padded.data(), line.size());
    json::Reader reader;
    volatile std::size_t sink = 0;
    const double fast = timing::best_seconds_per_call([&] {
        // The result is checked at two levels before is_request is called.
        auto message = read_message_fast(reader, in_place, true);
        sink = sink + (message && *message && (*message)->is_request());
    });
    const double exact = timing::best_seconds_per_call([&] {
        auto message = read_message_exact(line);
        sink = sink + (message && message->is_request());
    });
    const auto python = python_json::loads_per_second({line});
    std::printf("reading one notification line (%zu B) into a message:\n", line.size());
    std::printf("  %-50s %12.0f lines/s\n", "fast path (the connection's route)", 1 / fast);
    std::printf("  %-50s %12.0f lines/s\n", "exact path", 1 / exact);
    if (python.empty()) {
        std::printf("  ratios: fast/exact %.1fx; no Python to compare with\n", exact / fast);
        // Returning 0 leaves g_python_loads at 0, so report prints no ratio to json.loads.
        return 0;
    }
    std::printf("  %-50s %12.0f lines/s\n", "Python json.loads (parsing only)", python[0]);
    std::printf("  ratios: fast/exact %.1fx; fast/json.loads %.1fx; exact/json.loads %.1fx\n", exact / fast,
                1 / fast / python[0], 1 / exact / python[0]);
    return python[0];
}

// Wall-clock time of one call, including whatever setup runs inside it.
template <class F>
double seconds_of(F&& run) {
    auto start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// io.run returns once no work is left. A failure is only printed to stderr; it is not returned to
// the caller.
void run_to_end(boost::asio::io_context& io, rt::Task<Status> task) {
    boost::asio::co_spawn(io, std::move(task), [](std::exception_ptr e, Status status) {
        if (e || !status) std::fprintf(stderr, "connection failed\n");
    });
    io.run();
}

// Python's json.loads on the notification line, lines per second, for the ratios (0: not measured).
double g_python_loads = 0;

// For example, 200000 messages in 0.5 s print 400000 msgs/s, and against json.loads at 250000
// lines/s also print 1.6x.
void report(const char* what, std::size_t messages, double seconds) {
    std::printf("%-52s %10zu msgs %8.3f s %12.0f msgs/s", what, messages, seconds, messages / seconds);
    if (g_python_loads > 0) std::printf("  %5.1fx json.loads", messages / seconds / g_python_loads);
    std::printf("\n");
}

// handled is captured by reference, so it must outlive the connection's run. Each decoded Ping
// adds 1.
ConnectionBuilder counting_builder(std::size_t& handled) {
    ConnectionBuilder builder;
    builder.on_notification<Ping>([&handled](Ping, ConnectionCx) -> rt::Task<Status> {
        ++handled;
        co_return Status{};
    });
    return builder;
}

// The notification figures are the best of three runs (see timing::best_seconds_per_call).
constexpr int kRuns = 3;

// The text is built once. A fresh reader is made each run because the previous one was moved into
// its transport.
void notifications_in_memory(std::size_t count) {
    const auto text = notification_lines(count);
    double best = 0;
    for (int run = 0; run < kRuns; ++run) {
        std::size_t handled = 0;
        auto input = std::make_unique<TextReader>(text);  // copied before the clock starts
        auto seconds = seconds_of([&] {
            boost::asio::io_context io;
            LineTransport transport(std::move(input), std::make_unique<NullWriter>());
            // The result of Connection::make is dereferenced without a check.
            run_to_end(io, std::move(*Connection::make(counting_builder(handled), std::move(transport))).run());
        });
        if (handled != count) std::fprintf(stderr, "handled %zu of %zu\n", handled, count);
        // Keeps the fastest of the kRuns runs.
        if (run == 0 || seconds < best) best = seconds;
    }
    report("notifications in (in-memory stream)", count, best);
}

void notifications_through_pipe(std::size_t count) {
    const auto text = notification_lines(count);
    double best = 0;
    for (int run = 0; run < kRuns; ++run) {
        std::size_t handled = 0;
        // A new pipe each run, since every run consumes and releases both ends.
        auto pipe = rt::make_pipe();
        auto seconds = seconds_of([&] {
            // A thread fills the pipe while the connection reads it on this thread. Partial writes
            // resume at offset, and any error or zero-byte write stops the thread early.
            std::thread writer([fd = pipe->write_end, &text]() mutable {
                std::size_t offset = 0;
                while (offset < text.size()) {
                    auto n = ::write(fd.native(), text.data() + offset, text.size() - offset);
                    if (n <= 0) break;
                    offset += static_cast<std::size_t>(n);
                }
                fd.reset();
            });
            // After this reset, the thread's fd is the only write end this program still holds.
            pipe->write_end.reset();
            boost::asio::io_context io;
            LineTransport transport(fd_reader(*rt::FdStream::open(pipe->read_end)), std::make_unique<NullWriter>());
            // The read end is released once the stream has been opened from it.
            pipe->read_end.reset();
            run_to_end(io, std::move(*Connection::make(counting_builder(handled), std::move(transport))).run());
            // Joined after the connection has finished, so no writer thread is left running when
            // the clock stops.
            writer.join();
        });
        if (handled != count) std::fprintf(stderr, "handled %zu of %zu\n", handled, count);
        if (run == 0 || seconds < best) best = seconds;
    }
    report("notifications in (pipe)", count, best);
}

// Shared by every worker through a pointer. answered counts replies received across all workers
// and is compared with count.
struct RoundTrips {
    std::size_t count;
    std::size_t in_flight;
    std::size_t answered = 0;
    std::shared_ptr<EchoPeer> peer;
};

// Each request has method "m" and params {"i": i}.
UntypedMessage request_for(std::size_t i) { return UntypedMessage::make("m", json::Object{{"i", i}}); }

// The worker starting at first sends every in_flight-th index; with 64 in flight, worker 2 sends
// 2, 66, 130 and so on. It awaits each reply before sending the next, so each worker keeps exactly
// one request outstanding.
rt::Task<Status> send_requests(ConnectionCx cx, RoundTrips* trips, std::size_t first) {
    for (std::size_t i = first; i < trips->count; i += trips->in_flight) {
        auto reply = co_await cx.send_request(request_for(i)).receive();
        // An error reply ends only this worker, and its remaining indices are never sent.
        if (!reply) co_return std::unexpected(reply.error());
        // The reply that brings answered to count closes the peer, so EchoReader returns 0 and the
        // connection's run can end.
        if (++trips->answered == trips->count) {
            trips->peer->closed = true;
            trips->peer->ready.notify_one();
        }
    }
    co_return Status{};
}

// `in_flight` requests are kept outstanding at a time until `count` have been answered.
void round_trips(std::size_t count, std::size_t in_flight) {
    // trips lives on this stack frame and the workers hold a pointer to it, so it must outlive
    // io.run.
    RoundTrips trips{count, in_flight, 0, std::make_shared<EchoPeer>()};
    auto seconds = seconds_of([&] {
        boost::asio::io_context io;
        LineTransport transport(std::make_unique<EchoReader>(trips.peer), std::make_unique<EchoWriter>(trips.peer));
        ConnectionBuilder builder;
        // One worker per in-flight slot, each started when the connection starts.
        for (std::size_t worker = 0; worker < in_flight; ++worker) {
            builder.spawn_on_start(
                [&trips, worker](ConnectionCx cx) { return send_requests(std::move(cx), &trips, worker); });
        }
        run_to_end(io, std::move(*Connection::make(std::move(builder), std::move(transport))).run());
    });
    // Read after the run, once every worker has stopped.
    auto answered = trips.answered;
    if (answered != count) std::fprintf(stderr, "answered %zu of %zu\n", answered, count);
    char what[80];
    std::snprintf(what, sizeof what, "request/response round trips (%zu in flight)", in_flight);
    report(what, count, seconds);
}

}  // namespace

// An argument runs only the figures whose name contains it (for a profiler): "reading", "memory", "pipe", "round".
int main(int argc, char** argv) {
    // An empty argument runs every figure.
    const std::string only = argc > 1 ? argv[1] : "";
    auto wanted = [&](std::string_view name) { return only.empty() || name.find(only) != std::string_view::npos; };
    std::printf("tavo: one JSON-RPC connection on one thread\n");
    // Must run first, since report prints ratios only once g_python_loads is set; if this figure
    // is skipped, no ratios are printed.
    if (wanted("reading")) g_python_loads = reading_one_line();
    if (wanted("memory")) notifications_in_memory(200000);
    if (wanted("pipe")) notifications_through_pipe(200000);
    if (wanted("round")) {
        // With one request in flight each round trip waits for the last one, whereas 64 workers
        // keep 64 requests outstanding at once.
        round_trips(50000, 1);
        round_trips(200000, 64);
    }
    return 0;
}
