/*
 * Tests the client command loop by running it as a connection's start-up task over an in-memory
 * transport, while a coroutine script plays the agent through a Peer. The Loop fixture wires a
 * command queue, an update channel and an init oneshot; the session-notification handler and the
 * loop share one TurnRouter. Scripts do the handshake first, push commands and cancels, read each
 * line the loop sends with `expect`, answer it by id, and check replies on oneshots and turn ends
 * on the update stream. The cases pin ordering: a cancel goes out at once during a turn but keeps
 * its place outside one, other commands wait for a turn's end, and given-up commands are not sent.
 * Shutdown or a failed handshake drops what is queued.
 */
#include "sdk/client/command_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "sdk/client/turns/session_handlers.hpp"
#include "json/json.hpp"
#include "rt/runtime.hpp"
#include "tavo/connection.hpp"

namespace sdk {
namespace {

namespace jsonrpc = tavo::jsonrpc;
using namespace boost::asio::experimental::awaitable_operators;
using tavo::testing::Peer;

// A command loop as the start-up task of a connection over the in-memory transport, with the handler of the agent's
// updates; the test plays the agent.
struct Loop {
    Loop() : Loop(rt::channel<StreamEntry>(kUpdateChannelCapacity)) {}

    // The same update pair feeds both the command queue and the router. Since the last constructor
    // takes `update_ends` by rvalue reference, nothing is moved out of it before `command_queue`
    // reads its sender, whatever order the arguments are evaluated in.
    explicit Loop(std::pair<UpdateSender, UpdateReceiver> update_ends)
        : Loop(command_queue(update_ends.first.bound_control()), std::move(update_ends),
               rt::oneshot<SdkResult<ClientInit>>()) {}

    // `update_ends` by reference: the command queue is made from it first.
    Loop(std::pair<CommandSender, CommandReceiver> commands_ends, std::pair<UpdateSender, UpdateReceiver>&& update_ends,
         std::pair<InitSender, InitReceiver> init_ends)
        : commands(std::move(commands_ends.first)),
          updates(std::move(update_ends.second)),
          init(std::move(init_ends.second)) {
        // One router takes the update sender plus the receiving side's shared state and its
        // readers. The same pointer goes to the notification handler and into the loop's ends, so
        // both work on one routing state.
        auto router = std::make_shared<TurnRouter>(std::move(update_ends.first), commands_ends.second.shared(),
                                                   commands_ends.second.shared()->readers());
        jsonrpc::ConnectionBuilder builder;
        // Every session notification the agent sends is passed, with the shared router and the
        // connection context, to handle_session_notification.
        builder.on_notification<acp::SessionNotification>(
            [router](acp::SessionNotification n, jsonrpc::ConnectionCx cx) {
                return handle_session_notification(std::move(n), router, cx);
            });
        // The ends sit behind a shared pointer so the start-up callback captures only that
        // pointer; when the connection starts, they are moved out into client_command_loop.
        auto ends = std::make_shared<std::optional<CommandLoopEnds>>(
            CommandLoopEnds{std::move(commands_ends.second), std::move(router), std::move(init_ends.first)});
        builder.spawn_on_start(
            [ends](jsonrpc::ConnectionCx cx) { return client_command_loop(std::move(cx), std::move(ends->value())); });
        // The memory transport yields two joined ends: the transport goes to the connection and
        // the peer to the test. Both members are optionals because they can only be made here.
        auto memory = tavo::testing::memory_transport();
        peer.emplace(std::move(memory.peer));
        connection.emplace(std::move(*jsonrpc::Connection::make(std::move(builder), std::move(memory.transport))));
    }

    // Runs the connection beside `script`, which plays the agent and closes its output at the end.
    jsonrpc::Status run(std::function<rt::Task<void>(Loop&)> script) {
        // Runs the connection and the script together with the awaitable `&&`, which completes
        // when both have. Closing the peer's output after the script is what lets the connection's
        // run end, and the result is the connection's status.
        auto both = [](Loop& loop, std::function<rt::Task<void>(Loop&)> script) -> rt::Task<jsonrpc::Status> {
            auto play = [](Loop& loop, std::function<rt::Task<void>(Loop&)> script) -> rt::Task<void> {
                co_await script(loop);
                loop.peer->close();
            };
            auto played = play(loop, std::move(script));
            auto status = co_await (std::move(*loop.connection).run() && std::move(played));
            co_return status;
        };
        // Drives the combined task to completion and returns the connection's status, so each Loop
        // can run once.
        return tavo::testing::run(both(*this, std::move(script)));
    }

    std::optional<CommandSender> commands;
    UpdateReceiver updates;
    InitReceiver init;
    std::optional<Peer> peer;
    std::optional<jsonrpc::Connection> connection;
};

// Responses have no `method`, so they map to an empty string, as does a non-string method.
std::string method_of(const json::Value& message) {
    const json::Value* method = message.find("method");
    return method && method->is_string() ? method->as_string() : std::string();
}

// A function-local static null value is returned when there are no params, so the reference always
// refers to a live value.
const json::Value& params_of(const json::Value& message) {
    static const json::Value none;
    const json::Value* params = message.find("params");
    return params ? *params : none;
}

// Sends a success response that echoes the request's id. The request must carry an id, which
// notifications do not.
void answer(Peer& peer, const json::Value& request, json::Value result) {
    peer.send_json(json::Object{{"jsonrpc", "2.0"}, {"id", *request.find("id")}, {"result", std::move(result)}});
}

// Sends an error response with code -32000. The failed-handshake test checks that this code and
// message reach the connection's status.
void answer_error(Peer& peer, const json::Value& request, std::string message) {
    peer.send_json(json::Object{{"jsonrpc", "2.0"},
                                {"id", *request.find("id")},
                                {"error", json::Object{{"code", -32000}, {"message", std::move(message)}}}});
}

// The next message the loop sent, which must be of `method`.
rt::Task<json::Value> expect(Peer& peer, std::string method) {
    // Waits for the next line the loop sent. A wrong method is a non-fatal failure and the message
    // is still returned, so the script carries on.
    auto message = co_await peer.message();
    EXPECT_EQ(method_of(message), method) << json::to_string(message);
    co_return message;
}

// Answers `initialize` with only protocolVersion 1, then waits for the init oneshot to report
// success. Every script except the failed-handshake one starts here, before any command is
// expected on the wire.
rt::Task<void> handshake(Loop& loop) {
    auto request = co_await expect(*loop.peer, "initialize");
    answer(*loop.peer, request, json::Object{{"protocolVersion", 1}});
    auto init = co_await loop.init.recv();
    EXPECT_TRUE(init && *init);
}

// `push` reports whether the queue took the command; a refusal is recorded as a non-fatal failure.
void queue(Loop& loop, ClientCommand command) { EXPECT_TRUE(loop.commands->push(std::move(command))); }

// Cancels `session` as `cancel_session` does; returns what answers once the cancel has been taken.
rt::OneshotReceiver<std::monostate> cancel_session(Loop& loop, std::string session) {
    // `cancel` yields an optional receiver that answers once the cancel has been taken. When none
    // is given, the script gets a fresh receiver whose sender is dropped at once, so it still has
    // something to await.
    auto taken = loop.commands->cancel(session);
    EXPECT_TRUE(taken);
    return taken ? std::move(*taken) : rt::oneshot<std::monostate>().second;
}

template <class T>
std::expected<SdkResult<T>, rt::TryRecvError> poll(ReplyReceiver<T>& reply) {
    return reply.try_recv();
}

// A prompt of `session` whose turn is read from the stream, and that turn.
std::pair<commands::Prompt, std::shared_ptr<const StreamTurn>> streamed(std::string text, std::string session = "s1") {
    // The turn object is shared by the StreamReader and the caller; tests compare
    // `turn_end()->turn` against this pointer to tell whose turn ended. Each prompt gets its own
    // TurnCaller, so it can be given up on its own.
    auto turn = std::make_shared<const StreamTurn>();
    return {commands::Prompt{std::move(session), std::move(text), std::nullopt, StreamReader{turn},
                             std::make_shared<TurnCaller>()},
            turn};
}

// A prompt whose turn's text is collected, and the receiver of its answer.
std::pair<commands::Prompt, ReplyReceiver<TurnText>> collected(std::string text) {
    // The same TurnCaller goes to the reader and to the prompt, so giving up through
    // `prompt.caller` concerns this reply. The turn's text arrives on the returned receiver.
    auto [answer_tx, answer_rx] = rt::oneshot<SdkResult<TurnText>>();
    auto caller = std::make_shared<TurnCaller>();
    PromptReader reader{std::move(answer_tx), caller};
    return {commands::Prompt{"s1", std::move(text), std::nullopt, std::move(reader), std::move(caller)},
            std::move(answer_rx)};
}

// With a prompt in flight, two NewSessions and two cancels are called alternately. Both cancels go
// out at once in call order as notifications without an id, including s2's, which has no turn. The
// NewSessions wait until the prompt is answered, then go out in call order, and the script answers
// /a before reading /b.
TEST(CommandLoop, ACancelDuringAPromptGoesOutAtOnceAndOtherCommandsWaitInOrderForTheTurnsEnd) {
    Loop loop;
    auto [a_tx, a_rx] = rt::oneshot<SdkResult<std::string>>();
    auto [b_tx, b_rx] = rt::oneshot<SdkResult<std::string>>();
    auto [prompt, turn] = streamed("hi");
    auto status = loop.run([&](Loop& loop) -> rt::Task<void> {
        Peer& peer = *loop.peer;
        co_await handshake(loop);
        queue(loop, std::move(prompt));
        auto request = co_await expect(peer, "session/prompt");
        queue(loop, commands::NewSession{"/a", std::nullopt, std::nullopt, std::move(a_tx)});
        (void)cancel_session(loop, "s1");
        queue(loop, commands::NewSession{"/b", std::nullopt, std::nullopt, std::move(b_tx)});
        (void)cancel_session(loop, "s2");
        for (const char* session : {"s1", "s2"}) {
            auto cancel = co_await expect(peer, "session/cancel");
            EXPECT_EQ(json::to_string(params_of(cancel)), std::string(R"({"sessionId":")") + session + "\"}");
            EXPECT_EQ(cancel.find("id"), nullptr);
        }
        // No turn end yet: the turn is still open until its reply arrives.
        EXPECT_EQ(loop.updates.try_recv().error(), rt::TryRecvError::Empty);

        answer(peer, request, json::Object{{"stopReason", "cancelled"}});
        // The first command set aside goes out only once the turn's end is on the stream.
        auto new_a = co_await expect(peer, "session/new");
        EXPECT_EQ(json::to_string(params_of(new_a)), R"({"cwd":"/a","mcpServers":[]})");
        // `try_recv` rather than `recv`: the turn's end must already be on the stream by the time
        // `session/new` is seen.
        auto end = loop.updates.try_recv();
        EXPECT_TRUE(end && end->turn_end());
        if (!end || !end->turn_end()) co_return;
        // The stop reason is carried as its display name, so "cancelled" on the wire becomes
        // "Cancelled".
        EXPECT_EQ(end->turn_end()->stop_reason, "Cancelled");
        EXPECT_EQ(end->turn_end()->turn, turn);
        EXPECT_EQ(end->turn_end()->error, std::nullopt);
        answer(peer, new_a, json::Object{{"sessionId", "A"}});
        auto a = co_await a_rx.recv();
        EXPECT_EQ(a.value(), SdkResult<std::string>("A"));

        auto new_b = co_await expect(peer, "session/new");
        EXPECT_EQ(json::to_string(params_of(new_b)), R"({"cwd":"/b","mcpServers":[]})");
        answer(peer, new_b, json::Object{{"sessionId", "B"}});
        auto b = co_await b_rx.recv();
        EXPECT_EQ(b.value(), SdkResult<std::string>("B"));
    });
    EXPECT_TRUE(status);
}

// A hundred set_mode commands and a second prompt wait behind a running turn when s1 is cancelled.
// The cancel is sent before the turn ends. Once the first prompt is answered, the set_modes go out
// one by one as each is answered, and then the waiting prompt.
TEST(CommandLoop, ACancelReachesTheRunningTurnAtOnceHoweverManyCommandsWaitForIt) {
    // The cancel, and a prompt called before it behind all those commands, are not held up by them.
    Loop loop;
    constexpr std::size_t kWaiting = 100;
    std::vector<ReplyReceiver<void>> replies;
    auto [prompt, turn] = streamed("hi");
    auto [behind, behind_turn] = streamed("behind");
    auto status = loop.run([&](Loop& loop) -> rt::Task<void> {
        Peer& peer = *loop.peer;
        co_await handshake(loop);
        queue(loop, std::move(prompt));
        auto request = co_await expect(peer, "session/prompt");
        for (std::size_t i = 0; i < kWaiting; ++i) {
            auto [tx, rx] = rt::oneshot<SdkResult<void>>();
            replies.push_back(std::move(rx));
            queue(loop, commands::SetSessionMode{"s1", "code", std::move(tx)});
        }
        queue(loop, std::move(behind));
        // Awaiting the taken receiver confirms the cancel was accepted before the wire is checked.
        auto taken = co_await cancel_session(loop, "s1").recv();
        EXPECT_TRUE(taken);
        co_await expect(peer, "session/cancel");

        answer(peer, request, json::Object{{"stopReason", "cancelled"}});
        for (std::size_t i = 0; i < kWaiting; ++i)
            answer(peer, co_await expect(peer, "session/set_mode"), json::Object{});
        for (auto& reply : replies) {
            auto got = co_await reply.recv();
            EXPECT_TRUE(got && *got);
        }
        auto last = co_await expect(peer, "session/prompt");  // queued before the cancel: owed its cancel
        co_await expect(peer, "session/cancel");
        answer(peer, last, json::Object{{"stopReason", "cancelled"}});
        // Turn ends arrive in the order the prompts were sent.
        for (auto t : {turn, behind_turn}) {
            auto end = co_await loop.updates.recv();
            EXPECT_TRUE(end && end->turn_end() && end->turn_end()->turn == t);
        }
    });
    EXPECT_TRUE(status);
}

TEST(CommandLoop, OutsideATurnACancelKeepsItsPlaceBehindTheCommandsBeforeIt) {
    // Its place: after the commands called before it that are still to be sent (not those given up), and before every
    // command called after it, a prompt of its session among them, which it does not reach.
    Loop loop;
    auto [a_tx, a_rx] = rt::oneshot<SdkResult<std::string>>();
    auto [mode_tx, mode_rx] = rt::oneshot<SdkResult<void>>();
    // Shared only with the set_mode command, so giving it up drops that command while it still
    // waits.
    auto gone = std::make_shared<rt::Caller>();
    auto [after, after_turn] = streamed("later", "after");
    auto status = loop.run([&](Loop& loop) -> rt::Task<void> {
        Peer& peer = *loop.peer;
        co_await handshake(loop);
        (void)cancel_session(loop, "idle");  // nothing before it: out at once
        auto first = co_await expect(peer, "session/cancel");
        EXPECT_EQ(json::to_string(params_of(first)), R"({"sessionId":"idle"})");
        queue(loop, commands::NewSession{"/a", std::nullopt, std::nullopt, std::move(a_tx)});
        // Trace: `/a` is out unanswered, then set_mode, the cancel of "after" and the prompt of
        // "after" are called. The set_mode is given up, so answering `/a` frees the cancel, then
        // the prompt without any cancel after it.
        auto new_a = co_await expect(peer, "session/new");  // in hand while the rest is called
        queue(loop, commands::SetSessionMode{"s1", "code", std::move(mode_tx), gone});
        // The cancel is taken at once even though it cannot go out until `/a` is answered.
        EXPECT_TRUE((co_await cancel_session(loop, "after").recv()).has_value());
        queue(loop, std::move(after));
        gone->give_up();
        EXPECT_FALSE(co_await mode_rx.recv());  // gone at once
        answer(peer, new_a, json::Object{{"sessionId", "A"}});
        auto second = co_await expect(peer, "session/cancel");  // after the request queued before it
        EXPECT_EQ(json::to_string(params_of(second)), R"({"sessionId":"after"})");
        auto prompt = co_await expect(peer, "session/prompt");  // called after the cancel: not reached
        // `/a`'s reply is read only now; answering it was what freed the cancel and the prompt.
        EXPECT_EQ((co_await a_rx.recv()).value(), SdkResult<std::string>("A"));
        answer(peer, prompt, json::Object{{"stopReason", "end_turn"}});
        auto end = co_await loop.updates.recv();
        EXPECT_TRUE(end && end->turn_end() && end->turn_end()->turn == after_turn &&
                    end->turn_end()->stop_reason == "EndTurn");
    });
    EXPECT_TRUE(status);
}

// Builds a `session/update` notification for s1 carrying one agent_message_chunk text block; it
// has no id, so nothing answers it.
json::Value chunk_of(std::string text) {
    return json::Object{
        {"jsonrpc", "2.0"},
        {"method", "session/update"},
        {"params",
         json::Object{
             {"sessionId", "s1"},
             {"update", json::Object{{"sessionUpdate", "agent_message_chunk"},
                                     {"content", json::Object{{"type", "text"}, {"text", std::move(text)}}}}}}}};
}

// NewSession, a prompt of s1, a prompt of s2 and a cancel of s1 are all queued before anything is
// answered. After `/a` is answered, s1's prompt goes out followed at once by the cancel. s2's
// prompt waits for s1's turn to end and gets no cancel.
TEST(CommandLoop, ACancelReachesAQueuedPromptRightAfterItsRequestAndOnlyThatSessionsTurns) {
    Loop loop;
    auto [a_tx, a_rx] = rt::oneshot<SdkResult<std::string>>();
    auto [first, first_turn] = streamed("first");
    auto [second, second_turn] = streamed("second", "s2");
    auto status = loop.run([&](Loop& loop) -> rt::Task<void> {
        Peer& peer = *loop.peer;
        co_await handshake(loop);
        queue(loop, commands::NewSession{"/a", std::nullopt, std::nullopt, std::move(a_tx)});
        queue(loop, std::move(first));
        queue(loop, std::move(second));
        (void)cancel_session(loop, "s1");
        auto new_a = co_await expect(peer, "session/new");
        answer(peer, new_a, json::Object{{"sessionId", "A"}});
        auto prompt = co_await expect(peer, "session/prompt");
        auto cancel = co_await expect(peer, "session/cancel");  // owed to the prompt queued before it
        EXPECT_EQ(json::to_string(params_of(cancel)), R"({"sessionId":"s1"})");
        answer(peer, prompt, json::Object{{"stopReason", "cancelled"}});
        auto other = co_await expect(peer, "session/prompt");  // s2's turn: no cancel follows it
        answer(peer, other, json::Object{{"stopReason", "end_turn"}});
        for (auto turn : {first_turn, second_turn}) {
            auto end = co_await loop.updates.recv();
            EXPECT_TRUE(end && end->turn_end() && end->turn_end()->turn == turn);
        }
        // `/a` was answered long before; reading its reply last shows the order of reading replies
        // does not matter.
        EXPECT_EQ((co_await a_rx.recv()).value(), SdkResult<std::string>("A"));
    });
    EXPECT_TRUE(status);
}

// The first prompt is given up while `/a` is still in hand, so it is never sent and its reply is
// dropped. The second is given up after its request is out, so the loop sends `session/cancel` for
// s1 and still replies once the agent answers "cancelled".
TEST(CommandLoop, APromptGivenUpIsNeverSentWhileQueuedAndCancelledOnceSent) {
    Loop loop;
    auto [a_tx, a_rx] = rt::oneshot<SdkResult<std::string>>();
    auto [queued, queued_rx] = collected("never");
    auto [sent, sent_rx] = collected("sent");
    auto queued_caller = queued.caller;
    auto sent_caller = sent.caller;
    auto status = loop.run([&](Loop& loop) -> rt::Task<void> {
        Peer& peer = *loop.peer;
        co_await handshake(loop);
        queue(loop, commands::NewSession{"/a", std::nullopt, std::nullopt, std::move(a_tx)});
        queue(loop, std::move(queued));
        queue(loop, std::move(sent));
        auto new_a = co_await expect(peer, "session/new");
        queued_caller->give_up();
        answer(peer, new_a, json::Object{{"sessionId", "A"}});
        auto prompt = co_await expect(peer, "session/prompt");
        // The only prompt on the wire carries the second prompt's text, "sent".
        EXPECT_EQ(json::to_string(*params_of(prompt).find("prompt")), R"([{"text":"sent","type":"text"}])");
        sent_caller->give_up();
        auto cancel = co_await expect(peer, "session/cancel");
        EXPECT_EQ(json::to_string(params_of(cancel)), R"({"sessionId":"s1"})");
        answer(peer, prompt, json::Object{{"stopReason", "cancelled"}});
        EXPECT_FALSE(co_await queued_rx.recv());  // dropped unanswered: nothing of it reached the agent
        // Received and successful even though it was given up: the agent answered the sent turn.
        EXPECT_TRUE((co_await sent_rx.recv()).value());
    });
    EXPECT_TRUE(status);
}

// A chunk sent before the reply belongs to the turn. A chunk after the reply, even in the same
// batch of lines, reaches the stream after the turn's end, as between turns. For a collected
// prompt, only the text before its reply is gathered.
TEST(CommandLoop, ATurnEndsWhereItsReplyIsReadAndWhatFollowsIsBetweenTurns) {
    Loop loop;
    auto [streamed_prompt, turn] = streamed("one");
    auto [collected_prompt, answer_rx] = collected("two");
    auto status = loop.run([&](Loop& loop) -> rt::Task<void> {
        Peer& peer = *loop.peer;
        co_await handshake(loop);
        queue(loop, std::move(streamed_prompt));
        auto request = co_await expect(peer, "session/prompt");
        peer.send_json(chunk_of("in"));
        answer(peer, request, json::Object{{"stopReason", "end_turn"}});
        peer.send_json(chunk_of("after"));  // in the same batch of lines as the reply
        std::vector<std::string> seen;
        // Reads exactly three items: the inner chunk, the turn end and the later chunk.
        for (int i = 0; i < 3; ++i) {
            auto item = co_await loop.updates.recv();
            if (!item) break;
            auto taken = std::move(*item).take();
            if (auto* text = std::get_if<TextDelta>(&taken)) seen.push_back(text->text);
            if (auto* end = std::get_if<TurnEnd>(&taken)) seen.push_back(end->turn == turn ? "<end>" : "<other>");
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"in", "<end>", "after"}));

        queue(loop, std::move(collected_prompt));
        request = co_await expect(peer, "session/prompt");
        peer.send_json(chunk_of("mine"));
        answer(peer, request, json::Object{{"stopReason", "end_turn"}});
        peer.send_json(chunk_of("not mine"));
        auto text = co_await answer_rx.recv();
        EXPECT_TRUE(text && *text && (*text)->text() == "mine");
    });
    EXPECT_TRUE(status);
}

// Four results that do not read as a PromptResponse: a wrong stopReason type, a missing one, a
// bare string and an unknown variant. A streamed turn ends with an error on the stream, and a
// collected prompt's reply fails with kind Protocol. A later NewSession still completes, so the
// loop goes on. Each case needs a fresh Loop because `run` consumes the connection.
TEST(CommandLoop, AReplyThatDoesNotReadAsAPromptResponseEndsTheTurnWithAnErrorAndTheLoopGoesOn) {
    const std::vector<json::Value> unreadable = {json::Object{{"stopReason", 5}}, json::Object{},
                                                 json::Value(std::string("end_turn")),
                                                 json::Object{{"stopReason", "no_such_reason"}}};
    for (const auto& result : unreadable) {
        SCOPED_TRACE(json::to_string(result));
        Loop loop;
        auto [streamed_prompt, turn] = streamed("one");
        auto [collected_prompt, answer_rx] = collected("two");
        auto [a_tx, a_rx] = rt::oneshot<SdkResult<std::string>>();
        auto status = loop.run([&](Loop& loop) -> rt::Task<void> {
            Peer& peer = *loop.peer;
            co_await handshake(loop);
            queue(loop, std::move(streamed_prompt));
            answer(peer, co_await expect(peer, "session/prompt"), json::Value(result));
            auto end = co_await loop.updates.recv();
            EXPECT_TRUE(end && end->turn_end() && end->turn_end()->error && end->turn_end()->turn == turn);
            queue(loop, std::move(collected_prompt));
            answer(peer, co_await expect(peer, "session/prompt"), json::Value(result));
            auto text = co_await answer_rx.recv();
            EXPECT_TRUE(text && !*text && text->error().kind() == ErrorKind::Protocol);
            queue(loop, commands::NewSession{"/a", std::nullopt, std::nullopt, std::move(a_tx)});
            auto new_a = co_await expect(peer, "session/new");
            answer(peer, new_a, json::Object{{"sessionId", "A"}});
            EXPECT_EQ((co_await a_rx.recv()).value(), SdkResult<std::string>("A"));
        });
        EXPECT_TRUE(status);
    }
}

// A JSON-RPC error to a streamed prompt ends its turn with no stop reason and the error as a
// protocol error carrying the message. A collected prompt gets the turn's text and the display
// name of its stop reason. An error to a collected prompt fails its reply.
TEST(CommandLoop, ATurnEndsWithItsOutcomeForEitherReaderAlsoWhenThePromptFails) {
    Loop loop;
    auto [failing, failing_turn] = streamed("one");
    auto [answered, answer_rx] = collected("two");
    auto [refused, refused_rx] = collected("three");
    auto status = loop.run([&](Loop& loop) -> rt::Task<void> {
        Peer& peer = *loop.peer;
        co_await handshake(loop);
        queue(loop, std::move(failing));
        answer_error(peer, co_await expect(peer, "session/prompt"), "boom");
        auto end = co_await loop.updates.recv();  // on the stream: the end of the turn carries the error
        EXPECT_TRUE(end && end->turn_end());
        if (!end || !end->turn_end()) co_return;
        EXPECT_EQ(end->turn_end()->stop_reason, std::nullopt);
        EXPECT_EQ(end->turn_end()->error, SdkError::protocol("boom"));
        EXPECT_EQ(end->turn_end()->turn, failing_turn);

        queue(loop, std::move(answered));  // collected: answered with the turn's text and stop reason
        auto request = co_await expect(peer, "session/prompt");
        peer.send_json(json::Object{
            {"jsonrpc", "2.0"},
            {"method", "session/update"},
            {"params", json::Object{{"sessionId", "s1"},
                                    {"update", json::Object{{"sessionUpdate", "agent_message_chunk"},
                                                            {"content", json::Object{{"type", "text"},
                                                                                     {"text", "all of it"}}}}}}}});
        answer(peer, request, json::Object{{"stopReason", "max_turn_requests"}});
        auto text = co_await answer_rx.recv();
        EXPECT_TRUE(text && *text);
        if (!text || !*text) co_return;
        EXPECT_EQ((*text)->text(), "all of it");
        EXPECT_EQ((*text)->stop_reason(), "MaxTurnRequests");

        queue(loop, std::move(refused));
        answer_error(peer, co_await expect(peer, "session/prompt"), "no");
        auto failed = co_await refused_rx.recv();
        EXPECT_TRUE(failed && !*failed && failed->error() == SdkError::protocol("no"));
        EXPECT_EQ(loop.updates.try_recv().error(), rt::TryRecvError::Empty);  // nothing of collected turns
    });
    EXPECT_TRUE(status);
}

// After Shutdown, the queued NewSession and prompt are never sent and their oneshots are dropped,
// so both receives fail. The script then drops its command sender and closes the peer; `rest()`
// returns nothing, so no line followed the handshake.
TEST(CommandLoop, CommandsQueuedBehindShutdownAreNeverSentAndLoseTheirReplies) {
    Loop loop;
    auto [new_tx, new_rx] = rt::oneshot<SdkResult<std::string>>();
    auto [prompt, prompt_rx] = collected("hi");
    std::vector<std::string> after;
    auto status = loop.run([&](Loop& loop) -> rt::Task<void> {
        co_await handshake(loop);
        queue(loop, commands::Shutdown{});
        queue(loop, commands::NewSession{"/x", std::nullopt, std::nullopt, std::move(new_tx)});
        queue(loop, std::move(prompt));
        auto new_reply = co_await new_rx.recv();
        auto prompt_reply = co_await prompt_rx.recv();
        EXPECT_FALSE(new_reply);  // dropped unanswered
        EXPECT_FALSE(prompt_reply);
        EXPECT_EQ(loop.updates.try_recv().error(), rt::TryRecvError::Empty);  // no turn ran
        loop.commands.reset();
        loop.peer->close();
        after = co_await loop.peer->rest();
    });
    EXPECT_TRUE(status);
    EXPECT_EQ(after, std::vector<std::string>{});
}

// Two hundred rounds alternate whether Shutdown is queued before or after the cancel of s1. The
// connection must still end with success.
TEST(CommandLoop, ACancelThatMeetsTheLoopsShutdownIsTakenOrDroppedAndNothingElse) {
    // The cancel may be called in the same moment as the server ends on `Shutdown`.
    for (int round = 0; round < 200; ++round) {
        Loop loop;
        auto status = loop.run([&](Loop& loop) -> rt::Task<void> {
            co_await handshake(loop);
            EXPECT_TRUE(co_await cancel_session(loop, "s0").recv());  // the cancels' way waits for the next one
            if (round % 2) queue(loop, commands::Shutdown{});
            // Reaches no turn: its `session/cancel` takes its place in the queue, behind `Shutdown` or before it.
            auto taken = loop.commands->cancel("s1");
            if (round % 2 == 0) queue(loop, commands::Shutdown{});
            if (taken) (void)co_await taken->recv();  // taken, or dropped with the loop
        });
        EXPECT_TRUE(status);
    }
}

// A `session/cancel` in its place goes as soon as nothing called before it is still to be sent, however that comes
// about: the command before it is given up, or a turn begins.
TEST(CommandLoop, ACancelInItsPlaceGoesTheMomentNothingBeforeItIsLeftToSend) {
    // Trace: set_mode a is in hand and b waits behind it when s2 is cancelled. Giving b up sends
    // the cancel without a's answer. Then a prompt, a cancel of s3 and set_mode c are called. The
    // prompt goes out when a is answered, the s3 cancel follows at once, and c waits for the
    // turn's end.
    Loop loop;
    auto [first_tx, first_rx] = rt::oneshot<SdkResult<void>>();
    auto [then_tx, then_rx] = rt::oneshot<SdkResult<void>>();
    auto [before_tx, before_rx] = rt::oneshot<SdkResult<void>>();
    auto given_up = std::make_shared<rt::Caller>();
    auto [prompt, turn] = streamed("other's", "s1");
    auto status = loop.run([&](Loop& loop) -> rt::Task<void> {
        Peer& peer = *loop.peer;
        co_await handshake(loop);
        queue(loop, commands::SetSessionMode{"s1", "a", std::move(first_tx)});
        auto first = co_await expect(peer, "session/set_mode");  // in hand: the rest waits behind it
        // `given_up` belongs to b alone, so giving it up leaves nothing before the cancel of s2
        // still to send.
        queue(loop, commands::SetSessionMode{"s1", "b", std::move(before_tx), given_up});
        EXPECT_TRUE(co_await cancel_session(loop, "s2").recv());
        given_up->give_up();
        auto cancel = co_await expect(peer, "session/cancel");  // without waiting for the first one's answer
        EXPECT_EQ(json::to_string(params_of(cancel)), R"({"sessionId":"s2"})");
        EXPECT_FALSE(co_await before_rx.recv());

        queue(loop, std::move(prompt));
        EXPECT_TRUE(co_await cancel_session(loop, "s3").recv());  // behind another session's prompt, yet to be sent
        queue(loop, commands::SetSessionMode{"s1", "c", std::move(then_tx)});
        answer(peer, first, json::Object{});
        EXPECT_TRUE((co_await first_rx.recv()).value());
        auto request = co_await expect(peer, "session/prompt");
        cancel = co_await expect(peer, "session/cancel");  // the turn runs: it does not wait for the turn's end
        EXPECT_EQ(json::to_string(params_of(cancel)), R"({"sessionId":"s3"})");
        answer(peer, request, json::Object{{"stopReason", "end_turn"}});
        // set_mode c goes out only after the prompt's reply: commands other than cancels wait for
        // the turn's end.
        answer(peer, co_await expect(peer, "session/set_mode"), json::Object{});
        EXPECT_TRUE((co_await then_rx.recv()).value());
        auto end = co_await loop.updates.recv();
        EXPECT_TRUE(end && end->turn_end() && end->turn_end()->turn == turn);
    });
    EXPECT_TRUE(status);
}

// An error answer to `initialize` is reported on the init oneshot, and the connection's status
// carries its code and message. The NewSession queued before the handshake is never sent. On the
// wire, the envelope keys come as jsonrpc, method, params, id, not in ascending order, while the
// params keep ascending order.
TEST(CommandLoop, AFailedHandshakeIsReportedAndEndsTheConnectionDroppingQueuedCommands) {
    Loop loop;
    auto [new_tx, new_rx] = rt::oneshot<SdkResult<std::string>>();
    std::string initialize_line;
    auto status = loop.run([&](Loop& loop) -> rt::Task<void> {
        queue(loop, commands::NewSession{"/x", std::nullopt, std::nullopt, std::move(new_tx)});
        // The raw line is read instead of a parsed message so its exact text can be compared.
        initialize_line = (co_await loop.peer->line()).value();
        auto request = json::parse(initialize_line).value();
        answer_error(*loop.peer, request, "go away");
        auto init = co_await loop.init.recv();
        EXPECT_TRUE(init && !*init && init->error() == SdkError::protocol("go away"));
        auto new_reply = co_await new_rx.recv();
        EXPECT_FALSE(new_reply);
    });
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code.value(), -32000);
    EXPECT_EQ(status.error().message, "go away");
    // The request id is a string the connection chooses, so it is read back from the line and
    // spliced into the expected text.
    auto id = json::parse(initialize_line).value().find("id")->as_string();
    EXPECT_EQ(initialize_line,
              R"({"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"fs":{"readTextFile":false,)"
              R"("writeTextFile":false},"terminal":false},"clientInfo":{"name":"velotra-agent-sdk","title":null,)"
              R"("version":"0.1.0"},"protocolVersion":1},"id":")" +
                  id + "\"}");
}

// The content JSON is used when it reads as an array of content blocks, including an empty array.
// An object, text that is not JSON, an unknown block type or an absent value falls back to one
// text block built from the prompt's text. Blocks are written back with their keys in ascending
// order.
TEST(CommandLoop, ThePromptsContentIsTheContentJsonWhenItReadsElseOneTextBlock) {
    struct Case {
        std::optional<std::string> content_json;
        std::string prompt;
    };
    const std::string text_block = R"([{"text":"hi","type":"text"}])";
    const Case cases[] = {
        {std::nullopt, text_block},
        {"[]", "[]"},
        {"{}", text_block},
        {"not json", text_block},
        {R"([{"type":"text","text":"x"},{"type":"resource_link","name":"n","uri":"u"}])",
         R"([{"text":"x","type":"text"},{"name":"n","type":"resource_link","uri":"u"}])"},
        {R"([{"type":"nope"}])", text_block},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_json.value_or("(none)"));
        Loop loop;
        auto [prompt, reply_rx] = collected("hi");
        // Set before the prompt is moved into the queue, since the script only moves it
        // afterwards.
        prompt.content_json = c.content_json;
        std::string sent;
        auto status = loop.run([&](Loop& loop) -> rt::Task<void> {
            co_await handshake(loop);
            queue(loop, std::move(prompt));
            auto prompt = co_await expect(*loop.peer, "session/prompt");
            sent = json::to_string(*params_of(prompt).find("prompt"));
            answer(*loop.peer, prompt, json::Object{{"stopReason", "end_turn"}});
            auto reply = co_await reply_rx.recv();
            EXPECT_TRUE(reply.value());
        });
        EXPECT_TRUE(status);
        EXPECT_EQ(sent, c.prompt);
    }
}

}  // namespace
}  // namespace sdk
