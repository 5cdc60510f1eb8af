#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "fixtures.hpp"
#include "rt/notify.hpp"
#include "rt/time.hpp"
#include "tavo/connection.hpp"
#include "test_types.hpp"

namespace tavo::jsonrpc {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// What the incoming side delivered: each message written back, or "parse error".
struct Delivered {
    std::vector<std::string> items;
    Status status;
};

rt::Task<std::vector<std::string>> collect(rt::Receiver<IncomingItem> incoming) {
    std::vector<std::string> items;
    while (auto received = co_await incoming.recv()) {
        auto* item = std::get_if<IncomingLine>(&*received);
        if (!item) {
            items.push_back("end of input");
            continue;
        }
        if (!*item) {
            items.push_back(item->error() == Error::parse_error() ? "parse error" : item->error().display());
            continue;
        }
        std::string text;
        write_message(text, **item);
        items.push_back(text);
    }
    co_return items;
}

Delivered read_script(std::vector<testing::Chunk> chunks, std::size_t max_line = LineTransport::kMaxLine) {
    return testing::run([](std::vector<testing::Chunk> chunks, std::size_t max_line) -> rt::Task<Delivered> {
        auto [transport, peer, taken] = testing::memory_transport({}, max_line);
        for (auto& chunk : chunks) {
            if (chunk.error) {
                peer.fail_read(*chunk.error);
            } else {
                peer.send_bytes(chunk.bytes);
            }
        }
        peer.close();
        auto ends = std::move(transport).into_future();
        { auto no_more_output = std::move(ends.outgoing); }
        auto [status, items] = co_await (std::move(ends.future) && collect(std::move(ends.incoming)));
        co_return Delivered{std::move(items), std::move(status)};
    }(std::move(chunks), max_line));
}

struct ReadCase {
    std::string name;
    std::vector<testing::Chunk> chunks;
    std::vector<std::string> items;
    Status status;
};

TEST(LineTransport, SplitsTheInputIntoParsedLines) {
    const std::string a = R"({"method":"a"})", b = R"({"method":"b"})";
    const Status bad_utf8 = std::unexpected(Error::from_io("stream did not contain valid UTF-8"));
    // Only a stream that really ended is announced as ended; a failed one just stops.
    const std::string end = "end of input";
    const ReadCase cases[] = {
        {"LF and CRLF", {{a + "\r\n" + b + "\n"}}, {a, b, end}, {}},
        {"CR and LF in different reads", {{a + "\r"}, {"\n" + b + "\n"}}, {a, b, end}, {}},
        {"empty lines", {{"\n\r\n"}}, {"parse error", "parse error", end}, {}},
        {"final line without newline", {{a + "\n" + b}}, {a, b, end}, {}},
        {"message across reads", {{R"({"meth)"}, {R"(od":"a"})"}, {"\n"}}, {a, end}, {}},
        {"UTF-8 character across reads",
         {{"{\"method\":\"\xc3"}, {"\xa9\"}\n"}},
         {"{\"method\":\"\xc3\xa9\"}", end},
         {}},
        {"invalid UTF-8 across reads", {{a + "\n{\"method\":\"\xc3"}, {"(\"}\n" + b + "\n"}}, {a}, bad_utf8},
        {"invalid UTF-8 in the last line", {{a + "\n\xff"}}, {a}, bad_utf8},
        {"read error",
         {{a + "\n"}, {"", std::string("Connection reset by peer (os error 104)")}},
         {a},
         std::unexpected(Error::from_io("Connection reset by peer (os error 104)"))},
        {"long line",
         {{"{\"method\":\"" + std::string(200000, 'x') + "\"}\n"}},
         {"{\"method\":\"" + std::string(200000, 'x') + "\"}", end},
         {}},
    };
    for (const auto& c : cases) {
        auto delivered = read_script(c.chunks);
        EXPECT_EQ(delivered.items, c.items) << c.name;
        EXPECT_EQ(delivered.status, c.status) << c.name;
    }
}

// A line beyond the limit is never parsed: whatever it holds, it is one line that is not a message, and the lines
// around it are read as usual.
TEST(LineTransport, ALineBeyondTheLimitIsAParseErrorAndReadingGoesOn) {
    const std::string a = R"({"method":"a"})", b = R"({"method":"b"})";
    const std::string long_message = "{\"method\":\"" + std::string(100, 'x') + "\"}";
    const std::string end = "end of input";
    const ReadCase cases[] = {
        {"between two lines", {{a + "\n" + long_message + "\n" + b + "\n"}}, {a, "parse error", b, end}, {}},
        {"across reads",
         {{a + "\n" + long_message.substr(0, 70)}, {long_message.substr(70) + "\n" + b + "\n"}},
         {a, "parse error", b, end},
         {}},
        {"invalid UTF-8 in it", {{"\xff" + long_message + "\n" + b + "\n"}}, {"parse error", b, end}, {}},
        {"the last line, unfinished", {{a + "\n" + long_message}}, {a, "parse error", end}, {}},
        {"just within",
         {{"{\"method\":\"" + std::string(86, 'x') + "\"}\n"}},
         {"{\"method\":\"" + std::string(86, 'x') + "\"}", end},
         {}},
    };
    for (const auto& c : cases) {
        auto delivered = read_script(c.chunks, 100);
        EXPECT_EQ(delivered.items, c.items) << c.name;
        EXPECT_EQ(delivered.status, c.status) << c.name;
    }
}

// Parsed lines that nobody takes wait within a budget of what they keep, not only of their count: with lines of
// 2 MiB the reader stops once about 64 MiB of them wait, long before 64 of them do; with lines of small numbers, whose
// values take some twenty times their text, sooner still.
TEST(LineTransport, ParsedLinesWaitWithinABudgetOfWhatTheyKeep) {
    constexpr std::size_t kLines = 64;
    const std::string strings = R"({"method":"m","params":[")" + std::string(2 * 1024 * 1024, 'x') + "\"]}";
    std::string numbers = R"({"method":"m","params":[0)";
    for (std::size_t i = 1; i < 128 * 1024; ++i) numbers += ",0";
    numbers += "]}";
    for (const std::string& line : {strings, numbers}) {
        json::Tally tally;
        ASSERT_TRUE(json::parse_exact(line, &tally));
        const std::size_t weight = sizeof(IncomingItem) + tally.bytes();
        auto [waiting, chunks_taken] =
            testing::run([](std::string line) -> rt::Task<std::pair<std::size_t, std::size_t>> {
                auto [transport, peer, taken] = testing::memory_transport();
                for (std::size_t i = 0; i < kLines; ++i) peer.send_bytes(line + "\n");
                auto ends = std::move(transport).into_future();
                // Until the reader stalls: no chunk taken for a while.
                auto stalled = [](std::shared_ptr<std::size_t> taken) -> rt::Task<void> {
                    for (std::size_t seen = ~std::size_t{0}; seen != *taken;) {
                        seen = *taken;
                        co_await rt::sleep_for(std::chrono::milliseconds(200));
                    }
                };
                (void)co_await (std::move(ends.future) || stalled(taken));
                co_return std::pair{ends.incoming.size(), *taken};
            }(line));
        EXPECT_GE(weight, line.size()) << line.size();
        EXPECT_LE(waiting * weight, LineTransport::kIncomingBudget + weight) << line.size();
        EXPECT_LT(chunks_taken, kLines) << line.size();
    }
}

// What a parsed line weighs while it waits is what it keeps: the values its message was read from, as the reader
// counted them on either path, or the line that a notification read straight from it copied from; a line that is no
// message keeps nothing but its room.
TEST(LineTransport, ALineWeighsWhatItKeeps) {
    std::string numbers = "[0";
    for (int i = 1; i < 1000; ++i) numbers += ",0";
    numbers += "]";
    struct Case {
        std::string name;
        std::string line;
        bool keeps;  // its values
    };
    const Case cases[] = {
        {"a message", R"({"jsonrpc":"2.0","method":"m","params":)" + numbers + "}", true},
        {"one the fast path refuses",
         R"({"jsonrpc":"2.0","method":"m","params":[18446744073709551616,)" + numbers + "]}", true},
        {"an answer with an error",
         R"({"jsonrpc":"2.0","error":{"code":1,"message":"no","data":)" + numbers + R"(},"id":1})", true},
        {"JSON that is no message", numbers, false},
        {"no JSON", "[0,0,0" + numbers, false},
        {"read straight from its line", R"({"jsonrpc":"2.0","method":"tick","params":{"n":1}})", false},
    };
    const DirectReading direct{"tick", [](json::View) { return std::make_unique<DirectNotification>(); }};
    for (const auto& c : cases) {
        const std::size_t weight = testing::run([](std::string line, DirectReading direct) -> rt::Task<std::size_t> {
            auto [transport, peer, taken] = testing::memory_transport();
            peer.send(line);
            auto ends = std::move(transport).into_future(direct);
            auto first = [](rt::Receiver<IncomingItem>& incoming) -> rt::Task<std::size_t> {
                auto item = co_await incoming.recv();
                co_return item ? incoming_weight(*item) : 0;
            };
            auto weighed = co_await (std::move(ends.future) || first(ends.incoming));
            co_return weighed.index() == 1 ? std::get<1>(weighed) : 0;
        }(c.line, direct));
        json::Tally tally;
        (void)json::parse_buffered_exact(c.line, &tally);
        const bool read_directly = c.line.find("tick") != std::string::npos;
        const std::size_t kept = c.keeps ? tally.bytes() : read_directly ? c.line.size() : 0;
        EXPECT_EQ(weight, sizeof(IncomingItem) + kept) << c.name;
        if (c.keeps) {
            EXPECT_GT(weight, 10 * c.line.size()) << c.name;
        }
    }
}

struct WriteCase {
    std::string name;
    testing::WriterScript script;
    Status status;
};

TEST(LineTransport, WritesEachMessageAsOneWholeLine) {
    const Request big = Request::make("m", Params(json::Array{std::string(300, 'y'), "two\nlines"}), Id("i"));
    const std::string big_line =
        R"({"jsonrpc":"2.0","method":"m","params":[")" + std::string(300, 'y') + R"(","two\nlines"],"id":"i"})";
    const WriteCase cases[] = {
        {"whole writes", {}, {}},
        {"partial writes", {.max_write = 7}, {}},
        {"write error",
         {.max_write = 7, .fail_after = 3, .failure = "Broken pipe (os error 32)"},
         std::unexpected(Error::from_io("Broken pipe (os error 32)"))},
        {"zero-length write",
         {.max_write = 7, .fail_after = 1, .failure = ""},
         std::unexpected(Error::from_io("write zero"))},
    };
    for (const auto& c : cases) {
        auto [status, received] =
            testing::run([](testing::WriterScript script, Message message) -> rt::Task<std::pair<Status, std::string>> {
                auto [transport, peer, taken] = testing::memory_transport(script);
                peer.close();
                auto ends = std::move(transport).into_future();
                (void)ends.outgoing.try_send(message);
                (void)ends.outgoing.try_send(Message(Response::success(json::Value(), Id(std::uint64_t{1}))));
                { auto closing = std::move(ends.outgoing); }
                auto drain = [](rt::Receiver<IncomingItem> incoming) -> rt::Task<void> {
                    while (co_await incoming.recv()) {}
                };
                auto status = co_await (std::move(ends.future) && drain(std::move(ends.incoming)));
                std::string bytes;
                while (auto line = co_await peer.line()) bytes += *line + "\n";
                co_return std::pair{std::move(status), std::move(bytes)};
            }(c.script, Message(big)));
        EXPECT_EQ(status, c.status) << c.name;
        if (c.status) {
            EXPECT_EQ(received, big_line + "\n" +
                                    R"({"jsonrpc":"2.0","result":null,"id":1})"
                                    "\n")
                << c.name;
        }
    }
}

// Each line is placed by where it ends in the input, a line beyond the limit included; a message handed on with a mark
// has it stamped, once its line is written, with how much of the input had been read by then. So a line read before
// the message went out is told from one read after, however late either is handled.
TEST(LineTransport, LinesArePlacedInTheInputAndAWrittenMessageByWhatWasReadBeforeIt) {
    const std::string a = R"({"method":"a"})", b = R"({"method":"b"})";
    struct Seen {
        std::vector<LineEnd> ends;
        std::shared_ptr<WrittenAt> written = std::make_shared<WrittenAt>();
        bool stamped_before_written = false;
    };
    auto seen = testing::run([](std::string a, std::string b) -> rt::Task<Seen> {
        Seen seen;
        auto [transport, peer, taken] = testing::memory_transport({}, /*max_line=*/20);
        peer.send_bytes(a + "\n" + std::string(30, 'x') + "\n" + a.substr(0, 5));  // a line read in two parts
        auto ends = std::move(transport).into_future();
        auto run = [](rt::Task<Status> future) -> rt::Task<void> { (void)co_await std::move(future); };
        auto script = [](auto& ends, testing::Peer& peer, Seen& seen, std::string a, std::string b) -> rt::Task<void> {
            auto end_of = [](const IncomingItem& item) { return std::get<IncomingLine>(item).end; };
            for (int i = 0; i < 2; ++i) seen.ends.push_back(end_of(*co_await ends.incoming.recv()));
            ends.clock->handed(seen.written);
            (void)ends.outgoing.try_send(Message(Request::make("m", std::nullopt, Id("i"))));
            seen.stamped_before_written = seen.written->written();
            (void)co_await peer.line();  // written
            peer.send_bytes(a.substr(5) + "\n" + b + "\n");
            for (int i = 0; i < 2; ++i) seen.ends.push_back(end_of(*co_await ends.incoming.recv()));
            peer.close();
            { auto closing = std::move(ends.outgoing); }
        };
        co_await (run(std::move(ends.future)) && script(ends, peer, seen, a, b));
        co_return seen;
    }(a, b));
    EXPECT_EQ(seen.ends, (std::vector<LineEnd>{15, 46, 61, 76}));
    EXPECT_FALSE(seen.stamped_before_written);
    EXPECT_FALSE(seen.written->before(seen.ends[1]));
    EXPECT_TRUE(seen.written->before(seen.ends[2]));  // the line whose end came after the message was written
}

std::string notification_line(std::string_view method) { return R"({"method":")" + std::string(method) + "\"}\n"; }

// What waits in the input, unread, as a marked message's line goes out was written before it too: here the reader is
// held up by the lines it has parsed and nobody takes, so the next line stays in the input while the message is
// written, and a line sent after the write is the only one counted as after it.
TEST(LineTransport, AWrittenMessageCountsWhatWaitedUnreadInTheInputAsBeforeIt) {
    struct Seen {
        std::vector<LineEnd> ends;
        std::shared_ptr<WrittenAt> written = std::make_shared<WrittenAt>();
        std::size_t taken_when_written = 0;  // chunks of input the reader had taken once the message was written
    };
    auto seen = testing::run([]() -> rt::Task<Seen> {
        Seen seen;
        auto [transport, peer, taken] = testing::memory_transport();
        std::string lines;
        for (std::size_t i = 0; i <= LineTransport::kIncomingCapacity; ++i) lines += notification_line("a");
        peer.send_bytes(lines);
        auto ends = std::move(transport).into_future();
        auto run = [](rt::Task<Status> future) -> rt::Task<void> { (void)co_await std::move(future); };
        auto script = [](auto& ends, testing::Peer& peer, std::shared_ptr<std::size_t> taken,
                         Seen& seen) -> rt::Task<void> {
            // Once the reader has taken the lines, it waits to hand on the last: the channel holds as many as it can.
            while (*taken == 0) co_await rt::yield();
            peer.send_bytes(notification_line("b"));  // waits in the input
            ends.clock->handed(seen.written);
            (void)ends.outgoing.try_send(Message(Request::make("m", std::nullopt, Id("i"))));
            (void)co_await peer.line();
            seen.taken_when_written = *taken;
            peer.send_bytes(notification_line("c"));
            peer.close();
            { auto closing = std::move(ends.outgoing); }
            while (auto item = co_await ends.incoming.recv())
                if (auto* line = std::get_if<IncomingLine>(&*item)) seen.ends.push_back(line->end);
        };
        co_await (run(std::move(ends.future)) && script(ends, peer, taken, seen));
        co_return seen;
    }());
    ASSERT_EQ(seen.ends.size(), LineTransport::kIncomingCapacity + 3);
    EXPECT_EQ(seen.taken_when_written, 1u);
    EXPECT_FALSE(seen.written->before(seen.ends[seen.ends.size() - 2]));  // b
    EXPECT_TRUE(seen.written->before(seen.ends.back()));                  // c
}

TEST(LineTransport, AWriteFailureEndsTheConnectionMarkedWithTheTransportsSpawnLocation) {
    auto status = testing::run([]() -> rt::Task<Status> {
        auto [transport, peer, taken] = testing::memory_transport({.fail_after = 0});
        // An unclaimed request makes the connection write its answer, which fails.
        peer.send(R"({"method":"nobody","id":1})");
        co_return co_await std::move(*Connection::make(ConnectionBuilder(), std::move(transport))).run();
    }());
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().code, ErrorCode::InternalError);
    const auto& data = *status.error().data;
    EXPECT_EQ(*data.find("data"), json::Value("Broken pipe (os error 32)"));
    EXPECT_TRUE(data.find("spawned_at")->as_string().find("tavo/connection.cpp:") != std::string::npos)
        << data.find("spawned_at")->as_string();
}

// An agent that writes faster than its messages are handled fills its own pipe: the reader stops taking
// input once the parsed lines waiting for the connection reach their bound.
TEST(LineTransport, StopsReadingWhileParsedLinesWait) {
    constexpr std::size_t kLines = 500;
    std::size_t taken_while_blocked = 0;
    std::vector<std::uint64_t> handled;
    auto status = testing::run([&]() -> rt::Task<Status> {
        auto [transport, peer, taken] = testing::memory_transport();
        for (std::size_t i = 0; i < kLines; ++i)
            peer.send(R"({"method":"ping","params":{"n":)" + std::to_string(i) + "}}");
        peer.close();
        rt::Notify release;
        ConnectionBuilder builder;
        builder.on_notification<testing::Ping>([&](testing::Ping ping, ConnectionCx) -> rt::Task<Status> {
            handled.push_back(ping.n);
            if (ping.n == 0) co_await release.wait();  // the handler holds up every later message
            co_return Status{};
        });
        auto observe = [&, taken = taken]() -> rt::Task<void> {
            for (int i = 0; i < 2000; ++i) co_await rt::yield();
            taken_while_blocked = *taken;
            release.notify_one();
        };
        auto [ended] = std::tuple{
            co_await (std::move(*Connection::make(std::move(builder), std::move(transport))).run() && observe())};
        co_return ended;
    }());
    EXPECT_TRUE(status.has_value());
    // The reader filled the queue before it stopped, and stopped soon after.
    EXPECT_GE(taken_while_blocked, LineTransport::kIncomingCapacity);
    EXPECT_LT(taken_while_blocked, 2 * LineTransport::kIncomingCapacity);
    EXPECT_EQ(handled.size(), kLines);  // nothing is lost once the handler goes on
}

}  // namespace
}  // namespace tavo::jsonrpc
