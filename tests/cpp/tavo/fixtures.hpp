#pragma once
// Test fixtures of the connection library: an in-memory byte stream pair with a scripted peer at the far
// end, a runner for coroutines on a private I/O context, and a trace sink that captures events.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "rt/channel.hpp"
#include "rt/notify.hpp"
#include "rt/task.hpp"
#include "tavo/byte_stream.hpp"
#include "tavo/line_transport.hpp"
#include "tavo/trace.hpp"

namespace tavo::testing {

// One step of an in-memory stream: bytes, or a failure of the read or write that meets it.
struct Chunk {
    std::string bytes;
    std::optional<std::string> error = std::nullopt;
};

// Reads the chunks of a channel, at most one chunk per read, so that a script's chunking is the chunking
// the transport sees. The end of the channel is the end of the stream. `unread`: the bytes sent and not yet read,
// which the reader says are available.
class ChunkReader final : public jsonrpc::ByteReader {
public:
    ChunkReader(rt::Receiver<Chunk> chunks, std::shared_ptr<std::size_t> chunks_taken,
                std::shared_ptr<std::size_t> unread)
        : chunks_(std::move(chunks)), chunks_taken_(std::move(chunks_taken)), unread_(std::move(unread)) {}

    std::size_t available() const noexcept override { return *unread_; }

    rt::Task<jsonrpc::IoResult> read_some(std::span<char> buffer) override {
        if (offset_ == pending_.size()) {
            auto chunk = co_await chunks_.recv();
            if (!chunk) co_return 0;
            ++*chunks_taken_;
            if (chunk->error) co_return std::unexpected(*chunk->error);
            pending_ = std::move(chunk->bytes);
            offset_ = 0;
        }
        std::size_t n = std::min(buffer.size(), pending_.size() - offset_);
        std::copy_n(pending_.data() + offset_, n, buffer.data());
        offset_ += n;
        *unread_ -= n;
        co_return n;
    }

private:
    rt::Receiver<Chunk> chunks_;
    std::shared_ptr<std::size_t> chunks_taken_;
    std::shared_ptr<std::size_t> unread_;
    std::string pending_;
    std::size_t offset_ = 0;
};

// Accepts at most `max_write` bytes per write (partial writes); after `fail_after` writes every write fails
// with `failure` (an empty failure text means "report zero bytes written"); after `stall_after` writes no write ends
// (a peer that reads nothing).
struct WriterScript {
    std::size_t max_write = SIZE_MAX;
    std::size_t fail_after = SIZE_MAX;
    std::string failure = "Broken pipe (os error 32)";
    std::size_t stall_after = SIZE_MAX;
};

class ChunkWriter final : public jsonrpc::ByteWriter {
public:
    ChunkWriter(rt::Sender<Chunk> chunks, WriterScript script) : chunks_(std::move(chunks)), script_(script) {}

    rt::Task<jsonrpc::IoResult> write_some(std::span<const char> bytes) override {
        if (writes_ >= script_.stall_after) {
            rt::Notify never;
            co_await never.wait();
        }
        if (writes_++ >= script_.fail_after) {
            if (script_.failure.empty()) co_return 0;
            co_return std::unexpected(script_.failure);
        }
        std::size_t n = std::min(bytes.size(), script_.max_write);
        (void)chunks_.try_send(Chunk{std::string(bytes.data(), n), std::nullopt});
        co_return n;
    }

private:
    rt::Sender<Chunk> chunks_;
    WriterScript script_;
    std::size_t writes_ = 0;
};

// The far end of an in-memory transport: what the agent would be.
class Peer {
public:
    Peer(rt::Sender<Chunk> to_us, rt::Receiver<Chunk> from_us, std::shared_ptr<std::size_t> unread)
        : to_us_(std::move(to_us)), from_us_(std::move(from_us)), unread_(std::move(unread)) {}

    void send_bytes(std::string bytes) {
        *unread_ += bytes.size();
        (void)to_us_->try_send(Chunk{std::move(bytes), std::nullopt});
    }
    void send(std::string_view line) { send_bytes(std::string(line) + "\n"); }
    void send_json(const json::Value& message) { send(json::to_string(message)); }
    void fail_read(std::string text) { (void)to_us_->try_send(Chunk{{}, std::move(text)}); }
    // The end of our input.
    void close() { to_us_.reset(); }

    // The next line we wrote, without its newline; nullopt once our writer is gone.
    rt::Task<std::optional<std::string>> line() {
        for (;;) {
            if (auto end = received_.find('\n'); end != std::string::npos) {
                std::string line = received_.substr(0, end);
                received_.erase(0, end + 1);
                co_return line;
            }
            auto chunk = co_await from_us_.recv();
            if (!chunk) co_return std::nullopt;
            received_ += chunk->bytes;
        }
    }

    // The next message we wrote, parsed; null once our writer is gone.
    rt::Task<json::Value> message() {
        auto text = co_await line();
        if (!text) co_return json::Value();
        auto value = json::parse(*text);
        EXPECT_TRUE(value.has_value()) << *text;
        co_return value ? std::move(*value) : json::Value();
    }

    // Everything we write until our writer is gone.
    rt::Task<std::vector<std::string>> rest() {
        std::vector<std::string> lines;
        while (auto next = co_await line()) lines.push_back(std::move(*next));
        co_return lines;
    }

private:
    std::optional<rt::Sender<Chunk>> to_us_;
    rt::Receiver<Chunk> from_us_;
    std::shared_ptr<std::size_t> unread_;  // sent, and not yet read by our reader
    std::string received_;
};

// A request no handler claims, and the connection's answer to it.
inline constexpr std::string_view kSentinel = R"({"jsonrpc":"2.0","method":"sentinel","id":"end"})";
inline constexpr std::string_view kSentinelAnswer =
    R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":"end"})";

// Sends the sentinel request and returns the lines written before its answer: once it is answered, all that
// the peer sent before it has been handled.
inline rt::Task<std::vector<std::string>> until_sentinel_answered(Peer& peer) {
    peer.send(kSentinel);
    std::vector<std::string> written;
    while (auto line = co_await peer.line()) {
        if (*line == kSentinelAnswer) break;
        written.push_back(std::move(*line));
    }
    co_return written;
}

struct MemoryTransport {
    jsonrpc::LineTransport transport;
    Peer peer;
    std::shared_ptr<std::size_t> chunks_taken;  // how many of the peer's chunks our reader has taken
};

inline MemoryTransport memory_transport(WriterScript script = {},
                                        std::size_t max_line = jsonrpc::LineTransport::kMaxLine) {
    auto [in_tx, in_rx] = rt::unbounded_channel<Chunk>();
    auto [out_tx, out_rx] = rt::unbounded_channel<Chunk>();
    auto taken = std::make_shared<std::size_t>(0);
    auto unread = std::make_shared<std::size_t>(0);
    return MemoryTransport{jsonrpc::LineTransport(std::make_unique<ChunkReader>(std::move(in_rx), taken, unread),
                                                  std::make_unique<ChunkWriter>(std::move(out_tx), script), max_line),
                           Peer(std::move(in_tx), std::move(out_rx), unread), taken};
}

// Runs a coroutine to its end on a private single-threaded I/O context. A test that would hang fails instead
// once the guard has passed (a guard against hangs, not a measure of speed).
template <class T>
T run(rt::Task<T> task, std::chrono::seconds guard = std::chrono::seconds(20)) {
    boost::asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        done = true;
        failure = e;
        if (!e) result.emplace(std::move(value));
    });
    io.run_for(guard);
    if (!done) ADD_FAILURE() << "the test coroutine did not finish";
    if (failure) std::rethrow_exception(failure);
    if (!result) throw std::runtime_error("no result");
    return std::move(*result);
}

inline void run(rt::Task<void> task, std::chrono::seconds guard = std::chrono::seconds(20)) {
    auto wrapped = [](rt::Task<void> inner) -> rt::Task<bool> {
        co_await std::move(inner);
        co_return true;
    };
    run(wrapped(std::move(task)), guard);
}

// The canonical text of a version-4 UUID: 8-4-4-4-12 lower-case hex digits, "4" first in the third group,
// one of "89ab" first in the fourth.
inline bool is_uuid_v4(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// The internal error of a failed transport: {"data": <the failure's text>, "spawned_at": <the transport's
// queueing call in the connection library, as file:line:column>}.
inline void expect_transport_failure(const jsonrpc::Status& status, const std::string& text, const std::string& name) {
    ASSERT_FALSE(status.has_value()) << name;
    EXPECT_EQ(status.error().code, jsonrpc::ErrorCode::InternalError) << name;
    EXPECT_EQ(status.error().message, "Internal error") << name;
    ASSERT_TRUE(status.error().data && status.error().data->is_object()) << name;
    const auto& data = status.error().data->as_object();
    ASSERT_EQ(data.size(), 2u) << name;
    EXPECT_EQ(*data.find("data"), json::Value(text)) << name;
    const auto* spawned_at = data.find("spawned_at");
    ASSERT_TRUE(spawned_at && spawned_at->is_string()) << name;
    EXPECT_TRUE(std::regex_match(spawned_at->as_string(), std::regex(".*src/tavo/connection\\.cpp:[0-9]+:[0-9]+")))
        << name << ": " << spawned_at->as_string();
}

// Captures trace events while it is installed.
class CapturedTrace {
public:
    struct Record {
        std::string target;
        trace::Level level;
        std::string message;
        std::vector<std::pair<std::string, std::string>> fields;
        std::vector<std::string> spans;  // "name{field=value,...}"

        std::string field(std::string_view name) const {
            for (const auto& [key, value] : fields) {
                if (key == name) return value;
            }
            return "<absent>";
        }
    };

    CapturedTrace() : sink_(std::make_shared<Sink>()) { previous_ = trace::install_sink(sink_); }
    ~CapturedTrace() { trace::install_sink(previous_); }

    std::vector<Record> records() const {
        std::lock_guard lock(sink_->mutex);
        return sink_->records;
    }
    std::vector<Record> with_message(std::string_view message) const {
        std::vector<Record> found;
        for (auto& record : records()) {
            if (record.message == message) found.push_back(record);
        }
        return found;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> all;
        for (auto& record : records()) all.push_back(record.message);
        return all;
    }

private:
    struct Sink final : trace::Sink {
        void on_event(const trace::Event& event) override {
            Record record{std::string(event.target), event.level, std::string(event.message), {}, {}};
            for (const auto& field : event.fields) record.fields.emplace_back(std::string(field.name), field.value);
            for (const auto* span : event.spans) {
                std::string text = std::string(span->name) + "{";
                for (const auto& field : span->fields) text += std::string(field.name) + "=" + field.value;
                record.spans.push_back(text + "}");
            }
            std::lock_guard lock(mutex);
            records.push_back(std::move(record));
        }
        mutable std::mutex mutex;
        std::vector<Record> records;
    };
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<trace::Sink> previous_;
};

}  // namespace tavo::testing
