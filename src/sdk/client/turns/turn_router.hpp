#pragma once
// Where the agent's updates go, decided on the connection's strand, where they are made. The command loop starts
// each prompt turn before its request goes out, and the turn ends where its reply is read, in the order of the
// agent's lines: what the agent wrote after the reply is not the turn's.
//   - the items of a `prompt`'s turn are collected into that prompt's text as they come, and the prompt is
//     answered with it at the turn's end: nothing of the turn crosses to another thread before then;
//   - the items of a `send_prompt`'s turn, and its end, go to the stream that `recv_update` reads, waiting for room
//     there (the agent's output is held up meanwhile, so nothing is lost and nothing grows without bound);
//   - the items of no turn (between turns) go to the stream while it holds fewer than its capacity, and are dropped
//     after that: a program that never reads the stream (it only calls `prompt`) must not hold the agent up with
//     them, nor keep them without bound;
//   - while a call waits for its command to be served, the stream does not hold the agent up either: a turn before it
//     whose items nobody reads yet must still end for the call to be served, so its items are kept for `recv_update`,
//     beyond the stream's capacity, in memory (the CommandQueue lifts the stream's bound meanwhile).
// Used on the connection's strand only; the handlers of the agent's notifications and the command loop share it.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "sdk/client/turn_readers.hpp"
#include "sdk/client/updates/update.hpp"
#include "sdk/errors/error.hpp"

namespace sdk {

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

    // Ends the running turn. A prompt is answered: with its text and stop reason, with the error, or not at all,
    // which it reads as its reply dropped. The end of a streamed turn goes on the stream, unless its reply was lost
    // (the stream's own end tells that then); when the stream has no room for it, it is kept for `take_waiting_end`,
    // and meanwhile the stream counts as full for the items between turns, so that none overtakes it.
    void end(TurnOutcome outcome);
    // The end of the last turn, while it waits for room on the stream: for the caller to send before the next turn.
    std::optional<UpdateItem> take_waiting_end() { return std::exchange(waiting_end_, std::nullopt); }

    const UpdateSender& stream() const noexcept { return stream_; }

private:
    struct Collecting {
        TurnText text;
        PromptReader reader;
    };
    // Queues `item` on the stream if there is room; hands it back when there is none and `waits` says it should
    // wait for it. An item that does not wait is dropped once the stream holds its capacity, lifted bound or not (and
    // every item is dropped once the stream's reader is gone).
    std::optional<UpdateItem> to_stream(UpdateItem item, bool waits);

    UpdateSender stream_;
    std::variant<std::monostate, Collecting, StreamReader> running_;
    std::optional<UpdateItem> waiting_end_;
};

}  // namespace sdk
