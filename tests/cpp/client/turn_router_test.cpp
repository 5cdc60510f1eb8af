// The turn router alone: where each item goes for each kind of turn and between turns, how a turn ends for its
// reader, and when the agent is held up.
#include "sdk/client/turns/turn_router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../rt/support.hpp"
#include "fixtures.hpp"

namespace sdk {
namespace {

// Counts how often the stream held the agent up at its budget, and how often it let it in again.
struct Watcher final : StreamWatcher {
    std::atomic<int> held = 0;
    std::atomic<int> let = 0;
    void held_up() override { ++held; }
    void let_in() override { ++let; }
};

// A stream of two items, whose budget is about that of four small ones.
struct Stream {
    static constexpr std::size_t kBudget = 8 * sizeof(UpdateItem);
    std::pair<UpdateSender, UpdateReceiver> ends =
        rt::channel<UpdateItem>(2, rt::Budget<UpdateItem>{kBudget, &update_weight});
    std::shared_ptr<Watcher> watcher = std::make_shared<Watcher>();
    TurnRouter router{ends.first, watcher};

    std::vector<std::string> texts() {
        std::vector<std::string> out;
        while (auto item = ends.second.try_recv()) {
            if (auto* text = std::get_if<TextDelta>(&*item)) out.push_back(text->text);
            if (std::holds_alternative<TurnEnd>(*item)) out.push_back("<end>");
        }
        return out;
    }
};

UpdateItem text(std::string t) { return TextDelta{std::move(t)}; }

struct Prompt {
    std::pair<rt::OneshotSender<SdkResult<TurnText>>, rt::OneshotReceiver<SdkResult<TurnText>>> answer =
        rt::oneshot<SdkResult<TurnText>>();
    std::shared_ptr<TurnCaller> caller = std::make_shared<TurnCaller>();

    PromptReader reader() { return PromptReader{std::move(answer.first), caller}; }
};

TEST(TurnRouter, APromptsTurnIsCollectedAndAnsweredAtItsEndNothingOfItReachesTheStream) {
    Stream s;
    Prompt p;
    s.router.begin(p.reader());
    for (const char* t : {"a", "b", "c"}) EXPECT_FALSE(s.router.offer(text(t)));  // more than the stream holds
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
    s.router.begin(failed.reader());
    s.router.end(TurnOutcome{std::nullopt, SdkError::protocol("no")});
    auto answer = failed.answer.second.try_recv();
    ASSERT_TRUE(answer && !*answer);
    EXPECT_EQ(answer->error(), SdkError::protocol("no"));

    s.router.begin(lost.reader());
    s.router.end(TurnOutcome{});
    EXPECT_EQ(lost.answer.second.try_recv().error(), rt::TryRecvError::Closed);  // read as its reply dropped
}

TEST(TurnRouter, ThePromptThatHasGoneCollectsNothingMore) {
    Stream s;
    Prompt p;
    s.router.begin(p.reader());
    s.router.offer(text("kept"));
    p.caller->give_up();
    s.router.offer(text("dropped"));
    s.router.end(TurnOutcome{"EndTurn", std::nullopt});
    EXPECT_EQ((*p.answer.second.try_recv())->text(), "kept");
}

// The answer's text is kept in memory until the turn ends: beyond the stream's budget the prompt fails at once (and
// so gives its turn up), and nothing more of the turn is kept.
TEST(TurnRouter, APromptWhoseTextGrowsBeyondTheBudgetFailsAtOnce) {
    Stream s;
    Prompt p;
    s.router.begin(p.reader());
    const std::string half(kUpdateBudget / 2 + 1, 'x');
    s.router.offer(text(half));
    EXPECT_EQ(p.answer.second.try_recv().error(), rt::TryRecvError::Empty);
    s.router.offer(text(half));
    auto answer = p.answer.second.try_recv();
    ASSERT_TRUE(answer && !*answer);
    EXPECT_EQ(answer->error().kind(), ErrorKind::Session);
    EXPECT_EQ(answer->error().message(), "the turn's answer grew beyond 64 MiB: the prompt gives its turn up");
    s.router.offer(text(half));
    s.router.end(TurnOutcome{"EndTurn", std::nullopt});
    EXPECT_EQ(s.texts(), std::vector<std::string>{});
}

TEST(TurnRouter, AStreamedTurnWaitsForRoomAndEndsOnTheStreamNamingItsTurn) {
    Stream s;
    auto turn = std::make_shared<const StreamTurn>();
    s.router.begin(StreamReader{turn});
    EXPECT_FALSE(s.router.offer(text("a")));
    EXPECT_FALSE(s.router.offer(text("b")));
    auto waiting = s.router.offer(text("c"));  // the stream is full: the caller waits for room with it
    ASSERT_TRUE(waiting);
    EXPECT_EQ(std::get<TextDelta>(*waiting).text, "c");
    EXPECT_EQ(s.texts(), (std::vector<std::string>{"a", "b"}));
    s.router.end(TurnOutcome{std::nullopt, SdkError::protocol("x")});
    EXPECT_FALSE(s.router.take_waiting_end());
    auto end = s.ends.second.try_recv();
    ASSERT_TRUE(end && std::holds_alternative<TurnEnd>(*end));
    EXPECT_EQ(std::get<TurnEnd>(*end).turn, turn);
    EXPECT_EQ(std::get<TurnEnd>(*end).error, SdkError::protocol("x"));
}

TEST(TurnRouter, AnEndThatWaitsForRoomIsKeptAndWhatFollowsTheTurnWaitsBehindIt) {
    Stream s;
    s.router.begin(StreamReader{std::make_shared<const StreamTurn>()});
    s.router.offer(text("a"));
    s.router.offer(text("b"));
    s.router.end(TurnOutcome{"EndTurn", std::nullopt});
    EXPECT_EQ(s.texts(), (std::vector<std::string>{"a", "b"}));  // room now, but not for what follows the turn first
    auto after = s.router.offer(text("after"));
    ASSERT_TRUE(after);
    tavo::testing::run(s.router.send_waiting(std::move(*after)));  // the end first
    EXPECT_EQ(s.texts(), (std::vector<std::string>{"<end>", "after"}));
    EXPECT_EQ(s.watcher->held, 0);  // held up at the bound, not at the budget
}

// Between turns, before anybody has read the stream, items are kept within its budget without holding the agent up,
// and dropped beyond it; once the stream has been read, they wait for room like any other, and nothing is dropped.
TEST(TurnRouter, ItemsOfNoTurnAreDroppedBeyondTheBudgetOnlyWhileNobodyHasReadTheStream) {
    Stream s;
    for (const char* t : {"a", "b", "c", "d", "e", "f"}) EXPECT_FALSE(s.router.offer(text(t)));
    EXPECT_EQ(s.texts(), (std::vector<std::string>{"a", "b", "c", "d"}));  // read now, all at once
    for (const char* t : {"g", "h"}) EXPECT_FALSE(s.router.offer(text(t)));
    auto waiting = s.router.offer(text("i"));
    ASSERT_TRUE(waiting);
    EXPECT_EQ(std::get<TextDelta>(*waiting).text, "i");

    // A session method's answer is awaited: what comes before it is its caller's, kept though nobody has read it.
    Stream method;
    method.router.begin_request();
    EXPECT_FALSE(method.router.offer(text("a")));
    EXPECT_FALSE(method.router.offer(text("b")));
    EXPECT_TRUE(method.router.offer(text("c")));
    method.router.end_request();
}

// A caller waits for the turns before its command (CommandQueue lifts the bound): a turn is kept beyond the bound, up
// to the budget. There the agent is held up, and the watcher is told while it lasts.
TEST(TurnRouter, BeyondItsBudgetTheStreamHoldsTheAgentUpAndTellsTheWatcher) {
    Stream s;
    auto bound = s.ends.first.bound_control();
    s.router.begin(StreamReader{std::make_shared<const StreamTurn>()});
    bound.set_unbounded(true);
    for (const char* t : {"a", "b", "c", "d"}) EXPECT_FALSE(s.router.offer(text(t)));
    auto held = s.router.offer(text("held"));
    ASSERT_TRUE(held);
    auto sending = rt::test::start(s.router.send_waiting(std::move(*held)));
    // The sender runs on the run time's workers; the watcher is told before it waits.
    for (int i = 0; i < 2000 && s.watcher->held == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(s.watcher->held, 1);
    EXPECT_EQ(s.watcher->let, 0);
    EXPECT_EQ(s.ends.second.backlog(), 5u);
    EXPECT_EQ(s.texts(), (std::vector<std::string>{"a", "b", "c", "d", "held"}));  // let in once half is read
    rt::test::finish(std::move(sending));
    EXPECT_EQ(s.watcher->let, 1);
}

}  // namespace
}  // namespace sdk
