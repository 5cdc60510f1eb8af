// The queue of commands alone: a call never waits there, a caller that gives up takes its command out at once with
// the bound it lifted, and a cancel reaches what was called before it and nothing after.
#include "sdk/client/command_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.hpp"

namespace sdk {
namespace {

struct Queue {
    std::pair<UpdateSender, UpdateReceiver> stream = rt::channel<UpdateItem>(2);
    std::pair<CommandSender, CommandReceiver> ends = command_queue(stream.first.bound_control());

    CommandQueue& loop() { return *ends.second.shared(); }
    std::optional<NextCommand> next() { return tavo::testing::run(loop().next()); }
    // Whether the stream takes one more item now.
    bool stream_takes() { return stream.first.try_send(TextDelta{"x"}).has_value(); }
};

struct Waiting {
    CommandCaller caller = std::make_shared<rt::Caller>();
    std::pair<Reply<void>, ReplyReceiver<void>> reply = rt::oneshot<SdkResult<void>>();

    ClientCommand set_mode(std::string session = "s1") {
        return commands::SetSessionMode{std::move(session), "code", std::move(reply.first), caller};
    }
};

ClientCommand streamed(std::string session, std::shared_ptr<rt::Caller> caller = std::make_shared<rt::Caller>()) {
    return commands::Prompt{std::move(session), "hi", std::nullopt, StreamReader{std::make_shared<StreamTurn>()},
                            std::move(caller)};
}

std::string session_of(const std::optional<NextCommand>& next) {
    if (!next) return "(none)";
    if (const auto* prompt = std::get_if<commands::Prompt>(&next->command)) return "prompt " + prompt->session_id;
    if (const auto* cancel = std::get_if<commands::Cancel>(&next->command)) return "cancel " + cancel->session_id;
    return "other";
}

TEST(CommandQueue, ACallerThatGivesUpTakesItsCommandOutAtOnceWithTheBoundItLifted) {
    Queue q;
    EXPECT_TRUE(q.stream_takes());
    EXPECT_TRUE(q.stream_takes());
    EXPECT_FALSE(q.stream_takes());  // full

    EXPECT_TRUE(q.ends.first.push(streamed("s1")));  // a `send_prompt` waits for nothing: it lifts nothing
    EXPECT_FALSE(q.stream_takes());
    Waiting mode;
    EXPECT_TRUE(q.ends.first.push(mode.set_mode()));  // its caller waits behind the turn: nothing holds the agent up
    EXPECT_TRUE(q.stream_takes());
    EXPECT_TRUE(q.stream_takes());

    mode.caller->give_up();
    EXPECT_EQ(mode.reply.second.try_recv().error(), rt::TryRecvError::Closed);  // gone, reply channel and all
    EXPECT_FALSE(q.stream_takes());                                             // the bound is back

    Waiting late;
    late.caller->give_up();
    EXPECT_TRUE(q.ends.first.push(late.set_mode()));  // given up before it was queued: never queued
    EXPECT_EQ(late.reply.second.try_recv().error(), rt::TryRecvError::Closed);
    EXPECT_EQ(session_of(q.next()), "prompt s1");
}

TEST(CommandQueue, ACommandWhoseCallerHasJustGivenUpIsNeverTaken) {
    // Its caller's thread has marked it gone and is on its way to take it out: the loop does not take it meanwhile.
    Queue q;
    auto caller = std::make_shared<rt::Caller>();
    EXPECT_TRUE(q.ends.first.push(streamed("gone", caller)));
    EXPECT_TRUE(q.ends.first.push(streamed("kept")));
    EXPECT_TRUE(caller->watch({}, 0));  // the queue no longer hears of it
    caller->give_up();
    EXPECT_EQ(session_of(q.next()), "prompt kept");
}

TEST(CommandQueue, ACancelReachesThePromptsOfItsSessionCalledBeforeItAndItsRunningTurnNothingAfter) {
    Queue q;
    auto gone = std::make_shared<rt::Caller>();
    EXPECT_TRUE(q.ends.first.push(streamed("s1")));
    EXPECT_TRUE(q.ends.first.push(streamed("s2")));
    EXPECT_TRUE(q.ends.first.push(streamed("s1", gone)));
    gone->give_up();
    auto first = q.ends.first.cancel("s1");  // reaches the first prompt, queued: nothing more to do for it
    ASSERT_TRUE(first);
    EXPECT_EQ(first->turn, std::nullopt);
    EXPECT_EQ(first->queued, std::nullopt);
    EXPECT_TRUE(q.ends.first.push(streamed("s1")));  // called after the cancel

    auto a = q.next();
    EXPECT_EQ(session_of(a), "prompt s1");
    EXPECT_TRUE(a->cancel_owed);
    EXPECT_TRUE(q.loop().turn_runs(a->id));
    auto second = q.ends.first.cancel("s1");  // reaches the turn that runs, and the prompt queued after the first
    EXPECT_EQ(second->turn, a->id);
    EXPECT_TRUE(q.loop().cancel_turn(a->id));
    EXPECT_FALSE(q.loop().cancel_turn(a->id));  // once
    q.loop().turn_over(a->id);
    EXPECT_FALSE(q.loop().turn_runs(a->id));

    auto b = q.next();
    EXPECT_EQ(session_of(b), "prompt s2");
    EXPECT_FALSE(b->cancel_owed);
    q.loop().turn_over(b->id);
    auto d = q.next();
    EXPECT_EQ(session_of(d), "prompt s1");
    EXPECT_TRUE(d->cancel_owed);
}

TEST(CommandQueue, ACancelThatReachesNoTurnWaitsInItsPlaceUnlessATurnRunsOrNothingWaitsBeforeIt) {
    Queue q;
    Waiting mode;
    EXPECT_TRUE(q.ends.first.push(mode.set_mode()));
    auto cancel = q.ends.first.cancel("s1");
    ASSERT_TRUE(cancel && cancel->queued);
    EXPECT_TRUE(q.ends.first.push(streamed("s1")));             // called after the cancel: behind it
    EXPECT_FALSE(q.loop().take_cancel_early(*cancel->queued));  // the request before it is still to be sent
    mode.caller->give_up();                                     // ... and is gone now: nothing is before it
    EXPECT_TRUE(q.loop().take_cancel_early(*cancel->queued));
    EXPECT_FALSE(q.loop().take_cancel_early(*cancel->queued));  // taken once
    auto p = q.next();
    EXPECT_EQ(session_of(p), "prompt s1");

    Waiting behind;
    EXPECT_TRUE(q.ends.first.push(behind.set_mode()));
    auto during_turn = q.ends.first.cancel("s3");  // the turn of s1 runs: it need not wait for that turn
    ASSERT_TRUE(during_turn && during_turn->queued);
    EXPECT_TRUE(q.loop().take_cancel_early(*during_turn->queued));

    q.loop().turn_over(p->id);
    auto idle = q.ends.first.cancel("s4");  // no turn runs and a command waits: it goes in its place
    ASSERT_TRUE(idle && idle->queued);
    EXPECT_FALSE(q.loop().take_cancel_early(*idle->queued));
    EXPECT_EQ(session_of(q.next()), "other");
    EXPECT_EQ(session_of(q.next()), "cancel s4");
}

TEST(CommandQueue, TheLoopTakesWhatIsQueuedUntilEverySenderHasGoneAndItsGoingDropsTheRest) {
    {
        Queue q;
        EXPECT_TRUE(q.ends.first.push(streamed("s1")));
        auto copy = q.ends.first;
        q.ends.first = CommandSender(std::make_shared<CommandQueue>(q.stream.first.bound_control()));
        EXPECT_EQ(session_of(q.next()), "prompt s1");
        copy = q.ends.first;  // the last sender of the loop's queue goes
        EXPECT_EQ(q.next(), std::nullopt);
    }
    Queue q;
    Waiting mode;
    EXPECT_TRUE(q.ends.first.push(mode.set_mode()));
    EXPECT_TRUE(q.stream_takes());
    EXPECT_TRUE(q.stream_takes());
    EXPECT_TRUE(q.stream_takes());  // lifted
    { auto gone = std::move(q.ends.second); }
    EXPECT_EQ(mode.reply.second.try_recv().error(), rt::TryRecvError::Closed);
    EXPECT_FALSE(q.stream_takes());  // nothing lifts the bound any more
    Waiting refused;
    auto pushed = q.ends.first.push(refused.set_mode());
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error(), SdkError::connection("background task closed"));
    EXPECT_FALSE(q.ends.first.cancel("s1"));
}

}  // namespace
}  // namespace sdk
