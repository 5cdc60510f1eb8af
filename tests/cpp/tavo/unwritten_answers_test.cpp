// Answers waiting to be written. Those to lines that are not messages, which nobody waits for, never hold the
// reading up: past their own bound they are dropped, and standard error says so without flooding it. Answers to
// requests still do hold it up, however the two kinds are interleaved, by their count and by the long ids they echo.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"
#include "tavo/connection.hpp"
#include "tavo/dropped_answers.hpp"
#include "tavo/unwritten_answers.hpp"
#include "test_types.hpp"

namespace tavo::jsonrpc {
namespace {

TEST(UnwrittenAnswers, AnswersToLinesThatAreNoMessagesNeverHoldTheReadingUp) {
    UnwrittenAnswers answers(/*bound=*/4, /*unasked_bound=*/3);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(answers.unasked_room());
        answers.queued_unasked();
    }
    EXPECT_FALSE(answers.unasked_room());  // the fourth is dropped
    EXPECT_FALSE(answers.over());
    for (int i = 0; i < 4; ++i) answers.queued();
    EXPECT_FALSE(answers.over());  // four answers to requests wait: the bound, not beyond
    answers.queued();
    EXPECT_TRUE(answers.over());
    // The three unasked ones went first: written, they make room of their kind, and none for the others.
    answers.written(3);
    EXPECT_TRUE(answers.over());
    EXPECT_TRUE(answers.unasked_room());
    answers.written(1);
    EXPECT_FALSE(answers.over());
}

TEST(UnwrittenAnswers, WrittenAnswersAreTakenOffInTheOrderTheyWereHandedOver) {
    // q: an answer to a request, u: to a line that is no message; the writer reports counts only.
    UnwrittenAnswers answers(/*bound=*/2, /*unasked_bound=*/2);
    auto hand = [&](std::string_view kinds) {
        for (char kind : kinds) {
            if (kind == 'q') {
                answers.queued();
            } else {
                ASSERT_TRUE(answers.unasked_room());
                answers.queued_unasked();
            }
        }
    };
    hand("quuqq");
    EXPECT_TRUE(answers.over());           // three answers to requests
    EXPECT_FALSE(answers.unasked_room());  // two of the others
    answers.written(1);                    // q
    EXPECT_FALSE(answers.over());
    EXPECT_FALSE(answers.unasked_room());
    answers.written(2);  // u u
    EXPECT_FALSE(answers.over());
    EXPECT_TRUE(answers.unasked_room());  // and counted as coming
    EXPECT_TRUE(answers.unasked_room());
    EXPECT_FALSE(answers.unasked_room());  // two coming fill the bound before they are handed over
    answers.queued_unasked();
    answers.queued_unasked();
    hand("q");
    EXPECT_TRUE(answers.over());
    answers.written(100);  // more than was handed over: a writer handed answers directly
    EXPECT_FALSE(answers.over());
    hand("qqq");
    EXPECT_TRUE(answers.over());  // counting goes on from nothing
}

TEST(UnwrittenAnswers, AnswersEchoingLongIdsHoldTheReadingUpByTheirBytes) {
    constexpr std::size_t kLong = 4096;
    UnwrittenAnswers answers(/*bound=*/100, /*unasked_bound=*/4, /*echo_bound=*/3 * kLong);
    answers.queued(UnwrittenAnswers::kLongId);  // not long: only counted
    answers.queued(kLong);
    ASSERT_TRUE(answers.unasked_room());
    answers.queued_unasked();
    answers.queued(kLong);
    answers.queued(kLong);
    EXPECT_FALSE(answers.over());  // the bound of bytes, not beyond
    answers.queued(1);
    answers.queued(kLong);
    EXPECT_TRUE(answers.over());
    answers.written(1);
    EXPECT_TRUE(answers.over());
    answers.written(1);  // the first long id
    EXPECT_FALSE(answers.over());
    answers.written(3);  // the unasked answer and two long ids
    EXPECT_FALSE(answers.over());
    for (int i = 0; i < 3; ++i) answers.queued(kLong);
    EXPECT_TRUE(answers.over());  // the last long id is still counted
    answers.written(100);
    EXPECT_FALSE(answers.over());
}

// A clock and a standard error of the test's own.
DroppedAnswers::Clock::time_point now;
std::vector<std::string> said;

DroppedAnswers reporter() {
    return DroppedAnswers(
        7, [](std::string_view line) { said.emplace_back(line); }, [] { return now; });
}

std::string line(std::size_t count) {
    return "velotra-sdk: dropped the answers to " + std::to_string(count) +
           " lines from the agent that are not JSON-RPC messages: the agent had not read the 7 answers before them\n";
}

TEST(DroppedAnswers, SaysTheFirstDropsOnceTheyAreOverAndLaterOnesAtMostEveryTenSeconds) {
    using std::chrono::seconds;
    said.clear();
    {
        auto dropped = reporter();
        dropped.passed();  // nothing dropped: nothing said
        for (int i = 0; i < 3; ++i) dropped.dropped();
        EXPECT_TRUE(said.empty());
        dropped.passed();
        EXPECT_EQ(said, std::vector{line(3)});  // the first drops, once over

        // Later drops wait for ten seconds after that line, at a drop or once over.
        now += seconds(4);
        dropped.dropped();
        dropped.passed();
        now += seconds(5);
        dropped.dropped();
        EXPECT_EQ(said.size(), 1u);
        now += seconds(1);
        dropped.dropped();
        EXPECT_EQ(said.back(), line(3));  // ten seconds after the last line, at a drop

        // Drops that go on without a break are said every ten seconds.
        for (int second = 0; second < 25; ++second) {
            now += seconds(1);
            dropped.dropped();
        }
        EXPECT_EQ(said, (std::vector{line(3), line(3), line(10), line(10)}));
        dropped.dropped();  // what is left waits for the end
    }
    EXPECT_EQ(said, (std::vector{line(3), line(3), line(10), line(10), line(6)}));

    // A first drop not over yet is said ten seconds after it.
    said.clear();
    {
        auto dropped = reporter();
        dropped.dropped();
        now += seconds(10);
        dropped.dropped();
        EXPECT_EQ(said, std::vector{line(2)});
    }
    EXPECT_EQ(said.size(), 1u);  // nothing left
}

// A peer that reads nothing and writes lines that are no messages, more of them than answers to requests may wait,
// then a message: the message is read and handled, the answers beyond their bound are dropped, and standard error
// says how many, once.
TEST(UnaskedAnswers, APeerThatWritesLinesThatAreNoMessagesIsReadOn) {
    constexpr std::size_t kLines = UnwrittenAnswers::kBound + 5000;
    std::vector<std::uint64_t> handled;
    ::testing::internal::CaptureStderr();
    auto status = testing::run([&]() -> rt::Task<Status> {
        auto [transport, peer, taken] = testing::memory_transport({.stall_after = 0});
        std::string lines;
        for (std::size_t i = 0; i < kLines; ++i) lines += "debug output\n";
        peer.send_bytes(std::move(lines));
        peer.send(R"({"method":"ping","params":{"n":1}})");
        peer.close();
        ConnectionBuilder builder;
        builder.on_notification<testing::Ping>([&](testing::Ping ping, ConnectionCx) -> rt::Task<Status> {
            handled.push_back(ping.n);
            co_return Status{};
        });
        co_return co_await std::move(*Connection::make(std::move(builder), std::move(transport))).run();
    }());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(status.has_value());
    EXPECT_EQ(handled, std::vector<std::uint64_t>{1});
    EXPECT_EQ(err, "velotra-sdk: dropped the answers to " + std::to_string(kLines - UnwrittenAnswers::kUnaskedBound) +
                       " lines from the agent that are not JSON-RPC messages: the agent had not read the 4096 "
                       "answers before them\n");
}

}  // namespace
}  // namespace tavo::jsonrpc
