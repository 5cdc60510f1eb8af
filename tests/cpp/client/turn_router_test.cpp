// The turn router alone: where each item goes for each kind of turn, and how a turn ends for its reader.
#include "sdk/client/turns/turn_router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sdk {
namespace {

struct Stream {
    std::pair<UpdateSender, UpdateReceiver> ends = rt::channel<UpdateItem>(2);
    TurnRouter router{ends.first};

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

TEST(TurnRouter, AnEndThatWaitsForRoomIsKeptAndNothingBetweenTurnsOvertakesIt) {
    Stream s;
    s.router.begin(StreamReader{std::make_shared<const StreamTurn>()});
    s.router.offer(text("a"));
    s.router.offer(text("b"));
    s.router.end(TurnOutcome{"EndTurn", std::nullopt});
    (void)s.ends.second.try_recv();  // room for one item: not for what follows the turn, which is dropped
    EXPECT_FALSE(s.router.offer(text("after")));
    auto end = s.router.take_waiting_end();
    ASSERT_TRUE(end && std::holds_alternative<TurnEnd>(*end));
    EXPECT_TRUE(s.ends.first.try_send(std::move(*end)));
    EXPECT_EQ(s.texts(), (std::vector<std::string>{"b", "<end>"}));
}

TEST(TurnRouter, ItemsOfNoTurnGoToTheStreamWhileItHasRoomAndAreDroppedAfter) {
    Stream s;
    for (const char* t : {"a", "b", "c"}) EXPECT_FALSE(s.router.offer(text(t)));
    EXPECT_EQ(s.texts(), (std::vector<std::string>{"a", "b"}));
}

TEST(TurnRouter, WhileTheBoundIsLiftedATurnIsKeptWholeAndItemsOfNoTurnStillStopAtTheCapacity) {
    // A caller waits behind the turn (CommandQueue): the turn must end whether or not anybody reads its items.
    Stream s;
    auto bound = s.ends.first.bound_control();
    s.router.begin(StreamReader{std::make_shared<const StreamTurn>()});
    s.router.offer(text("a"));
    s.router.offer(text("b"));
    EXPECT_TRUE(s.router.offer(text("held")));  // handed back: it waits for room
    bound.set_unbounded(true);
    for (const char* t : {"c", "d", "e"}) EXPECT_FALSE(s.router.offer(text(t)));  // kept beyond the capacity
    s.router.end(TurnOutcome{"EndTurn", std::nullopt});
    EXPECT_FALSE(s.router.take_waiting_end());
    for (const char* t : {"between", "turns"}) EXPECT_FALSE(s.router.offer(text(t)));  // dropped: the stream is full
    EXPECT_EQ(s.texts(), (std::vector<std::string>{"a", "b", "c", "d", "e", "<end>"}));
    bound.set_unbounded(false);
    s.router.begin(StreamReader{std::make_shared<const StreamTurn>()});  // the bound is back
    s.router.offer(text("f"));
    s.router.offer(text("g"));
    EXPECT_TRUE(s.router.offer(text("h")));
}

}  // namespace
}  // namespace sdk
