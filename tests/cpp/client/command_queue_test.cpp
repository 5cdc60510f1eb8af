// The queue of commands alone: a call never waits there, a caller that gives up takes its command out at once with
// the bound it lifted, and a cancel reaches what was called before it and nothing after.
#include "sdk/client/command_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../rt/support.hpp"
#include "fixtures.hpp"

namespace sdk {
namespace {

// A stream of two entries, and a budget of four small ones for when a caller lifts the bound.
struct Queue {
    explicit Queue(std::chrono::steady_clock::duration grace = kUnreadGrace)
        : ends(command_queue(stream.first.bound_control(), grace)) {}

    std::pair<UpdateSender, UpdateReceiver> stream =
        rt::channel<StreamEntry>(2, rt::Budget<StreamEntry>{4 * 2 * sizeof(StreamEntry), &stream_weight});
    std::pair<CommandSender, CommandReceiver> ends;

    CommandQueue& loop() { return *ends.second.shared(); }
    std::optional<NextCommand> next() { return tavo::testing::run(loop().next()); }
    // Whether the stream takes one more item now.
    bool stream_takes() { return stream.first.try_send(StreamEntry(TextDelta{"x"}, StreamEntry::kKept)).has_value(); }
};

// Sends `entry` as the router does when it has to wait for room: the queue is told while it waits.
rt::Task<bool> send_held(UpdateSender tx, StreamEntry entry, CommandQueue& queue) {
    queue.held_up();
    auto sent = co_await tx.send(std::move(entry));
    queue.let_in();
    co_return sent.has_value();
}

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
    auto first = q.ends.first.cancel("s1");  // reaches the first prompt, queued: nothing goes to the agent now
    ASSERT_TRUE(first);
    auto due = q.loop().take_due();
    EXPECT_EQ(due.called, std::vector<std::string>{"s1"});
    EXPECT_EQ(due.taken.size(), 1u);
    EXPECT_EQ(due.turn, std::nullopt);
    EXPECT_TRUE(due.cancels.empty());
    EXPECT_TRUE(q.ends.first.push(streamed("s1")));  // called after the cancel

    auto a = q.next();
    EXPECT_EQ(session_of(a), "prompt s1");
    EXPECT_EQ(q.loop().take_due().turn, std::nullopt);  // its request is not out yet
    q.loop().sent(a->id);
    EXPECT_EQ(q.loop().take_due().turn, "s1");  // owed since it was queued
    EXPECT_TRUE(q.ends.first.cancel("s1"));     // reaches the turn that runs, and the prompt queued after the first
    due = q.loop().take_due();
    EXPECT_EQ(due.turn, std::nullopt);  // a turn is cancelled once
    EXPECT_TRUE(due.cancels.empty());
    q.loop().turn_over(a->id);
    EXPECT_FALSE(q.loop().turn_runs(a->id));
    q.loop().served(a->id);

    auto b = q.next();
    EXPECT_EQ(session_of(b), "prompt s2");
    q.loop().sent(b->id);
    EXPECT_EQ(q.loop().take_due().turn, std::nullopt);
    q.loop().served(b->id);
    auto d = q.next();
    EXPECT_EQ(session_of(d), "prompt s1");
    q.loop().sent(d->id);
    EXPECT_EQ(q.loop().take_due().turn, "s1");
}

TEST(CommandQueue, ACancelThatReachesNoTurnGoesOnceNothingCalledBeforeItIsLeftToSendOrWhileATurnRuns) {
    using Sessions = std::vector<std::string>;
    Queue q;
    Waiting mode;
    EXPECT_TRUE(q.ends.first.push(mode.set_mode()));
    ASSERT_TRUE(q.ends.first.cancel("s1"));
    EXPECT_TRUE(q.ends.first.push(streamed("s1")));      // called after the cancel: behind it
    EXPECT_EQ(q.loop().take_due().cancels, Sessions{});  // the request before it is still to be sent
    mode.caller->give_up();                              // ... and is gone now: nothing is before it
    EXPECT_EQ(q.loop().take_due().cancels, Sessions{"s1"});
    EXPECT_EQ(q.loop().take_due().cancels, Sessions{});  // taken once
    auto p = q.next();
    EXPECT_EQ(session_of(p), "prompt s1");
    q.loop().sent(p->id);

    Waiting behind;
    EXPECT_TRUE(q.ends.first.push(behind.set_mode()));
    ASSERT_TRUE(q.ends.first.cancel("s3"));  // the turn of s1 runs: it need not wait for that turn
    EXPECT_EQ(q.loop().take_due().cancels, Sessions{"s3"});

    q.loop().turn_over(p->id);
    q.loop().served(p->id);
    ASSERT_TRUE(q.ends.first.cancel("s4"));  // no turn runs and a command waits: it goes in its place
    EXPECT_EQ(q.loop().take_due().cancels, Sessions{});
    auto other = q.next();
    EXPECT_EQ(session_of(other), "other");
    EXPECT_EQ(q.loop().take_due().cancels, Sessions{});  // taken, not yet sent
    q.loop().sent(other->id);
    EXPECT_EQ(q.loop().take_due().cancels, Sessions{"s4"});

    // One that reaches the head of the queue while the loop takes its next command goes before that command.
    q.loop().served(other->id);
    Waiting after;
    ASSERT_TRUE(q.ends.first.cancel("s5"));
    EXPECT_TRUE(q.ends.first.push(after.set_mode()));
    EXPECT_EQ(session_of(q.next()), "other");
    EXPECT_EQ(q.loop().take_due().cancels, Sessions{"s5"});
}

// Once the agent is held up and nothing has been read from the stream for the grace, every caller that waits for a
// command, queued or served, would wait for good on its own reader: each fails, saying whether its request had gone
// out, and so does each call made while nothing is read. A `send_prompt`'s prompt waits for nothing, and stays. A read
// lets calls in again.
TEST(CommandQueue, OnceNothingIsReadForAWhileEveryCallerThatWaitsFails) {
    Queue q(std::chrono::milliseconds(20));
    Waiting served, queued, refused, later;
    EXPECT_TRUE(q.ends.first.push(served.set_mode()));
    EXPECT_TRUE(q.ends.first.push(streamed("s1")));
    EXPECT_TRUE(q.ends.first.push(queued.set_mode()));
    auto m = q.next();
    EXPECT_EQ(session_of(m), "other");
    q.loop().sent(m->id);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(q.stream_takes());  // lifted while its caller waits, served or not
    auto held = rt::test::start(send_held(q.stream.first, StreamEntry(TextDelta{"x"}, StreamEntry::kKept), q.loop()));
    for (auto* waiting : {&served, &queued}) {
        auto answer = tavo::testing::run(waiting->reply.second.recv());
        ASSERT_TRUE(answer);
        ASSERT_FALSE(*answer);
        EXPECT_EQ(answer->error().kind(), ErrorKind::Session);
        const std::string sent = waiting == &served ? "its request had gone out, and the agent may have acted on it"
                                                    : "its request was not sent";
        EXPECT_EQ(answer->error().message(),
                  "4 of the agent's updates (less than 1 MiB) wait unread, holding the agent up, and none was read "
                  "for 20 ms: read them with recv_update() while the call waits; " +
                      sent);
    }
    auto pushed = q.ends.first.push(refused.set_mode());
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().kind(), ErrorKind::Session);
    EXPECT_TRUE(q.ends.first.push(streamed("s2")));

    EXPECT_TRUE(q.stream.second.try_recv());           // a read: calls are let in again
    EXPECT_TRUE(q.ends.first.push(later.set_mode()));  // and it lifts the bound: there is room now
    EXPECT_TRUE(rt::test::finish(std::move(held)));
    q.loop().served(m->id);
    EXPECT_EQ(session_of(q.next()), "prompt s1");
    EXPECT_EQ(session_of(q.next()), "prompt s2");
}

// A caller that comes while the agent is already held up, with nobody else waiting, is watched as well.
TEST(CommandQueue, ACallerThatComesWhileTheAgentIsHeldUpFailsOnceNothingIsReadForAWhile) {
    Queue q(std::chrono::milliseconds(20));
    Waiting first, later;
    EXPECT_TRUE(q.ends.first.push(first.set_mode()));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(q.stream_takes());  // the budget is full
    auto held = rt::test::start(send_held(q.stream.first, StreamEntry(TextDelta{"x"}, StreamEntry::kKept), q.loop()));
    first.caller->give_up();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // the watch finds nobody waiting, and ends
    EXPECT_TRUE(q.ends.first.push(later.set_mode()));
    auto answer = tavo::testing::run(later.reply.second.recv());
    ASSERT_TRUE(answer && !*answer);
    EXPECT_EQ(answer->error().kind(), ErrorKind::Session);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.stream.second.try_recv());
    EXPECT_TRUE(rt::test::finish(std::move(held)));
}

// Once nobody reads, what nobody claims on the stream gives way to the sender that waits, oldest first, and goes on
// giving way until the next read: the callers wait on. Only when nothing may go do they fail.
TEST(CommandQueue, WhenNobodyReadsWhatNobodyClaimsGivesWayBeforeAnyCallerFails) {
    Queue q(std::chrono::milliseconds(20));
    auto& [tx, rx] = q.stream;
    auto entry = [](StreamEntry::Claim claim) { return StreamEntry(TextDelta{"x"}, claim); };
    Waiting caller;
    EXPECT_TRUE(q.ends.first.push(caller.set_mode()));  // the bound is lifted: the budget holds four entries
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.try_send(entry(StreamEntry::kBetween)));
    EXPECT_TRUE(rt::test::run(send_held(tx, entry(StreamEntry::kKept), q.loop())));  // one gave way after the grace
    EXPECT_EQ(caller.reply.second.try_recv().error(), rt::TryRecvError::Empty);
    EXPECT_TRUE(q.loop().readers()->nobody_reads_at(tx.taken()));
    EXPECT_EQ(q.loop().readers()->take_gone(), 1u);

    // Each time nothing is read for the grace, another of nobody's gives way, until all four are kept.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(rt::test::run(send_held(tx, entry(StreamEntry::kKept), q.loop())));
    auto last = rt::test::start(send_held(tx, entry(StreamEntry::kKept), q.loop()));  // nothing may go any more
    auto answer = rt::test::run(caller.reply.second.recv());
    ASSERT_TRUE(answer && !*answer);
    EXPECT_EQ(answer->error().kind(), ErrorKind::Session);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rx.try_recv()->claim(), StreamEntry::kKept);  // reads let the sender in
    EXPECT_TRUE(rt::test::finish(std::move(last)));
    EXPECT_FALSE(q.loop().readers()->nobody_reads_at(tx.taken()));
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
