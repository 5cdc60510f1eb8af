#pragma once
// Where the agent's updates go, decided on the connection's strand, where they are made. The command loop starts
// each prompt turn before its request goes out and ends it once the reply is in:
//   - the items of a `prompt`'s turn are collected into that prompt's text as they come, and the prompt is
//     answered with it at the turn's end: nothing of the turn crosses to another thread before then;
//   - the items of a `send_prompt`'s turn, and its end, go to the stream that `recv_update` reads, waiting for room
//     there (the agent's output is held up meanwhile, so nothing is lost and nothing grows without bound);
//   - the items of no turn (between turns) go to the stream while it has room, and are dropped once it is full: a
//     program that never reads the stream (it only calls `prompt`) must not hold the agent up with them;
//   - while a `prompt` waits for its turn, the stream does not hold the agent up either: a turn before it whose items
//     nobody reads yet must still end for the prompt's to begin, so its items are kept for `recv_update`, beyond the
//     stream's capacity, in memory.
// Used on the connection's strand only; the handlers of the agent's notifications and the command loop share it.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "rt/oneshot.hpp"
#include "sdk/client/turns/turn_text.hpp"
#include "sdk/client/updates/update.hpp"
#include "sdk/errors/error.hpp"

namespace sdk {

// A `prompt`'s turn: collected, and answered with its text.
struct PromptReader {
    rt::OneshotSender<SdkResult<TurnText>> answer;
    // Set when the prompt has gone (its caller cancelled it): the rest of its turn is dropped as it comes.
    std::shared_ptr<const std::atomic<bool>> gone;
};
// A `send_prompt`'s turn, read from the stream.
struct StreamReader {
    std::shared_ptr<const StreamTurn> turn;
};
using TurnReader = std::variant<PromptReader, StreamReader>;

// How a turn's request ended: a stop reason (success), an error, or neither (its reply was lost with the
// connection).
struct TurnOutcome {
    std::optional<std::string> stop_reason;
    std::optional<SdkError> error;
};

class TurnRouter {
public:
    explicit TurnRouter(UpdateSender stream) : stream_(std::move(stream)) {}

    void begin(TurnReader reader);

    // Takes one item of the agent: collected, queued on the stream or dropped at once; or handed back when it has
    // to wait for room on the stream, where the caller sends it (and every later item of its notification after
    // it, through `offer` again).
    std::optional<UpdateItem> offer(UpdateItem item);

    // Ends the running turn: a prompt is answered (with its text and stop reason, with the error, or not at all,
    // which it reads as its reply dropped); the end of a turn on the stream goes there, or is handed back when it
    // has to wait for room, for the caller to send.
    std::optional<UpdateItem> end(TurnOutcome outcome);

    // A `prompt` has been queued, or its turn has begun: the stream holds the agent up only while none waits.
    void prompt_queued();
    void prompt_begun();

    const UpdateSender& stream() const noexcept { return stream_; }

private:
    struct Collecting {
        TurnText text;
        PromptReader reader;
    };
    // Queues `item` on the stream if there is room; hands it back when there is none and `waits` says it should
    // wait for it, drops it otherwise (and always when the stream's reader is gone).
    std::optional<UpdateItem> to_stream(UpdateItem item, bool waits);

    UpdateSender stream_;
    std::variant<std::monostate, Collecting, StreamReader> running_;
    std::size_t prompts_waiting_ = 0;
};

}  // namespace sdk
