// The turn router alone: where each item goes for each kind of turn and between turns, from which line on a turn's
// items are its own, how a turn ends for its reader, what gives way when nobody reads, and when the agent is held up.
#include "sdk/client/turns/turn_router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../rt/support.hpp"
#include "fixtures.hpp"
#include "items.hpp"

namespace sdk {
namespace {

using testing::written_first;

// Counts how often a sender of the stream began to wait for room, and how often it was let in again.
struct Watcher final : StreamWatcher {
    std::atomic<int> held = 0;
    std::atomic<int> let = 0;
    void held_up() override { ++held; }
    void let_in() override { ++let; }
};

// A stream of two items, whose budget is about that of four small ones.
struct Stream {
    static constexpr std::size_t kBudget = 8 * sizeof(StreamEntry);
    std::pair<UpdateSender, UpdateReceiver> ends =
        rt::channel<StreamEntry>(2, rt::Budget<StreamEntry>{kBudget, &stream_weight});
    std::shared_ptr<Watcher> watcher = std::make_shared<Watcher>();
    TurnRouter router{ends.first, watcher};

    std::optional<StreamEntry> offer(std::string text, LineEnd line = 1) {
        return router.offer(TextDelta{std::move(text)}, line);
    }
    // What the stream holds, taken out: texts, and "<end>" for the end of a turn.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        while (auto entry = ends.second.try_recv()) {
            auto item = std::move(*entry).take();
            if (auto* text = std::get_if<TextDelta>(&item)) out.push_back(text->text);
            if (std::holds_alternative<TurnEnd>(item)) out.push_back("<end>");
        }
        return out;
    }
};

std::string text_of(const StreamEntry& entry) { return std::get<TextDelta>(entry.copy()).text; }

struct Prompt {
    std::pair<rt::OneshotSender<SdkResult<TurnText>>, rt::OneshotReceiver<SdkResult<TurnText>>> answer =
        rt::oneshot<SdkResult<TurnText>>();
    std::shared_ptr<TurnCaller> caller = std::make_shared<TurnCaller>();

    PromptReader reader() { return PromptReader{std::move(answer.first), caller}; }
};

TEST(TurnRouter, APromptsTurnIsCollectedAndAnsweredAtItsEndNothingOfItReachesTheStream) {
    Stream s;
    Prompt p;
    s.router.begin(p.reader(), written_first());
    for (const char* t : {"a", "b", "c"}) EXPECT_FALSE(s.offer(t));  // more than the stream holds
    s.router.end(TurnOutcome{"EndTurn", std::nullopt});
    EXPECT_FALSE(s.router.take_waiting_end());
    auto answer = p.answer.second.try_recv();
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((*answer)->text(), "abc");
    EXPECT_EQ((*answer)->stop_reason(), "EndTurn");
    EXPECT_EQ(s.texts(), std::vector<std::string>{});
}

TEST(TurnRouter, APromptIsAnsweredWithItsErrorOrNotAtAllWhenTheReplyWasLost) {
    Stream s;
    Prompt failed, lost;
    s.router.begin(failed.reader(), written_first());
    s.router.end(TurnOutcome{std::nullopt, SdkError::protocol("no")});
    auto answer = failed.answer.second.try_recv();
    ASSERT_TRUE(answer && !*answer);
    EXPECT_EQ(answer->error(), SdkError::protocol("no"));

    s.router.begin(lost.reader(), written_first());
    s.router.end(TurnOutcome{});
    EXPECT_EQ(lost.answer.second.try_recv().error(), rt::TryRecvError::Closed);  // read as its reply dropped
}

TEST(TurnRouter, ThePromptThatHasGoneCollectsNothingMore) {
    Stream s;
    Prompt p;
    s.router.begin(p.reader(), written_first());
    s.offer("kept");
    p.caller->give_up();
    s.offer("dropped");
    s.router.end(TurnOutcome{"EndTurn", std::nullopt});
    EXPECT_EQ((*p.answer.second.try_recv())->text(), "kept");
}

// The answer's text is kept in memory until the turn ends: beyond the stream's budget the prompt fails at once (and
// so gives its turn up), and nothing more of the turn is kept.
TEST(TurnRouter, APromptWhoseTextGrowsBeyondTheBudgetFailsAtOnce) {
    Stream s;
    Prompt p;
    s.router.begin(p.reader(), written_first());
    const std::string half(kUpdateBudget / 2 + 1, 'x');
    s.offer(half);
    EXPECT_EQ(p.answer.second.try_recv().error(), rt::TryRecvError::Empty);
    s.offer(half);
    auto answer = p.answer.second.try_recv();
    ASSERT_TRUE(answer && !*answer);
    EXPECT_EQ(answer->error().kind(), ErrorKind::Session);
    EXPECT_EQ(answer->error().message(), "the turn's answer grew beyond 64 MiB: the prompt gives its turn up");
    s.offer(half);
    s.router.end(TurnOutcome{"EndTurn", std::nullopt});
    EXPECT_EQ(s.texts(), std::vector<std::string>{});
}

TEST(TurnRouter, AStreamedTurnWaitsForRoomAndEndsOnTheStreamNamingItsTurn) {
    Stream s;
    auto turn = std::make_shared<const StreamTurn>();
    s.router.begin(StreamReader{turn}, written_first());
    EXPECT_FALSE(s.offer("a"));
    EXPECT_FALSE(s.offer("b"));
    auto waiting = s.offer("c");  // the stream is full: the caller waits for room with it
    ASSERT_TRUE(waiting);
    EXPECT_EQ(text_of(*waiting), "c");
    EXPECT_EQ(s.texts(), (std::vector<std::string>{"a", "b"}));
    s.router.end(TurnOutcome{std::nullopt, SdkError::protocol("x")});
    EXPECT_FALSE(s.router.take_waiting_end());
    auto end = s.ends.second.try_recv();
    ASSERT_TRUE(end && end->turn_end());
    EXPECT_EQ(end->turn_end()->turn, turn);
    EXPECT_EQ(end->turn_end()->error, SdkError::protocol("x"));
}

TEST(TurnRouter, AnEndThatWaitsForRoomIsKeptAndWhatFollowsTheTurnWaitsBehindIt) {
    Stream s;
    s.router.begin(StreamReader{std::make_shared<const StreamTurn>()}, written_first());
    s.offer("a");
    s.offer("b");
    s.router.end(TurnOutcome{"EndTurn", std::nullopt});
    EXPECT_EQ(s.texts(), (std::vector<std::string>{"a", "b"}));  // room now, but not for what follows the turn first
    auto after = s.offer("after");
    ASSERT_TRUE(after);
    tavo::testing::run(s.router.send_waiting(std::move(*after)));  // the end first
    EXPECT_EQ(s.texts(), (std::vector<std::string>{"<end>", "after"}));
}

// The connection reads ahead of what it handles: a line read before a turn's request was written is handled after the
// turn began, and must not count as the turn's. Nor does anything before the request is written at all.
TEST(TurnRouter, ALineReadBeforeTheRequestWasWrittenIsNotTheTurns) {
    auto streamed = [] { return TurnReader(StreamReader{std::make_shared<const StreamTurn>()}); };
    for (const char* kind : {"prompt", "send_prompt", "session method"}) {
        SCOPED_TRACE(kind);
        Stream s;
        s.ends.second.try_recv();  // a reader has come: nothing between turns gives way
        s.ends.first.bound_control().set_unbounded(true);
        Prompt p;
        auto written = std::make_shared<WrittenAt>();
        const std::string k = kind;
        if (k == "prompt")
            s.router.begin(p.reader(), written);
        else if (k == "send_prompt")
            s.router.begin(streamed(), written);
        else
            s.router.begin_request(written);
        EXPECT_FALSE(s.offer("not written yet", 50));
        written->stamp(100);  // written once the input's first 100 bytes had been read
        EXPECT_FALSE(s.offer("read before", 100));
        EXPECT_FALSE(s.offer("read after", 101));
        if (k == "session method")
            s.router.end_request();
        else
            s.router.end(TurnOutcome{"EndTurn", std::nullopt});
        if (k == "prompt") {
            EXPECT_EQ(s.texts(), (std::vector<std::string>{"not written yet", "read before"}));
            EXPECT_EQ((*p.answer.second.try_recv())->text(), "read after");
        } else {
            // All on the stream, in line order; only the last is the turn's (kept whatever happens).
            auto texts = s.texts();
            EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 3),
                      (std::vector<std::string>{"not written yet", "read before", "read after"}));
        }
    }
}

// Before anybody has read the stream, what no call waits for never holds the agent up: items between turns are kept
// within the budget and give way, oldest first, when room is needed, and so do the items a session method kept once
// it has its answer. The items of a method that waits push them out, and wait for room only once nothing else can go.
TEST(TurnRouter, WhatNobodyHasReadAndNoCallWaitsForGivesWayOldestFirst) {
    Stream s;
    for (const char* t : {"a", "b", "c", "d", "e", "f"}) EXPECT_FALSE(s.offer(t));  // a and b give way
    s.ends.first.bound_control().set_unbounded(true);                               // a caller waits for the method
    s.router.begin_request(written_first());
    for (const char* t : {"r1", "r2", "r3", "r4"}) EXPECT_FALSE(s.offer(t));  // c, d, e and f give way
    EXPECT_TRUE(s.offer("r5"));  // the method's own items fill the budget: it waits for room
    s.router.end_request();
    EXPECT_FALSE(s.offer("g"));  // now the method's items give way too
    EXPECT_EQ(s.watcher->held, 0);
    s.router.report_dropped();
    EXPECT_EQ(s.texts(), (std::vector<std::string>{"r2", "r3", "r4", "g"}));
}

// Once the stream has been read, nothing on it gives way: items between turns wait for room like a turn's.
TEST(TurnRouter, OnceTheStreamHasBeenReadNothingGivesWay) {
    Stream s;
    s.ends.second.try_recv();
    EXPECT_FALSE(s.offer("a"));
    EXPECT_FALSE(s.offer("b"));
    auto waiting = s.offer("c");
    ASSERT_TRUE(waiting);
    EXPECT_EQ(text_of(*waiting), "c");
    EXPECT_EQ(s.texts(), (std::vector<std::string>{"a", "b"}));
}

// The drops are reported a second after the first of a run, and then no sooner than ten seconds after the last report.
TEST(TurnRouter, DropsAreReportedOnceARunHadASecondAndTenSecondsApartAtMost) {
    Stream s;
    EXPECT_FALSE(s.router.report_wanted());  // nothing dropped
    for (int i = 0; i < 6; ++i) s.offer("x");
    auto first = s.router.report_wanted();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, std::chrono::seconds(1));
    s.offer("x");
    EXPECT_FALSE(s.router.report_wanted());  // asked for already
    s.router.report_dropped(/*late=*/true);
    s.offer("x");
    auto next = s.router.report_wanted();
    ASSERT_TRUE(next);
    EXPECT_GT(*next, std::chrono::seconds(9));
}

// A sender that has to wait for room tells the watcher whatever it waits at: the bound, or the budget reached while it
// waits (a check made before the wait could miss that), until it is let in.
TEST(TurnRouter, ASenderThatWaitsForRoomTellsTheWatcherUntilItIsLetIn) {
    Stream s;
    auto bound = s.ends.first.bound_control();
    s.router.begin(StreamReader{std::make_shared<const StreamTurn>()}, written_first());
    EXPECT_FALSE(s.offer("a"));
    EXPECT_FALSE(s.offer("b"));
    auto held = s.offer("held");
    ASSERT_TRUE(held);
    auto sending = rt::test::start(s.router.send_waiting(std::move(*held)));
    // The sender runs on the run time's workers; the watcher is told before it waits.
    for (int i = 0; i < 2000 && s.watcher->held == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(s.watcher->held, 1);
    bound.set_unbounded(true);  // a caller waits: the bound is lifted, and the sender comes in
    rt::test::finish(std::move(sending));
    EXPECT_EQ(s.watcher->let, 1);
    EXPECT_FALSE(s.offer("c"));
    auto over = s.offer("over");
    ASSERT_TRUE(over);
    auto waiting = rt::test::start(s.router.send_waiting(std::move(*over)));
    for (int i = 0; i < 2000 && s.watcher->held == 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(s.watcher->held, 2);
    EXPECT_EQ(s.ends.second.backlog(), 5u);
    EXPECT_EQ(s.texts(), (std::vector<std::string>{"a", "b", "held", "c", "over"}));
    rt::test::finish(std::move(waiting));
    EXPECT_EQ(s.watcher->let, 2);
}

}  // namespace
}  // namespace sdk
