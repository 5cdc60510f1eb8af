#pragma once
// Who reads a prompt turn, as the `Prompt` command carries it to the command loop: a `prompt` (answered with the
// turn's text) or the stream (`send_prompt`).
#include <memory>
#include <variant>

#include "rt/caller.hpp"
#include "rt/oneshot.hpp"
#include "sdk/client/reply.hpp"
#include "sdk/client/turns/latest_stream_turn.hpp"
#include "sdk/client/updates/turn_text.hpp"
#include "sdk/client/updates/update.hpp"
#include "sdk/errors/error.hpp"

namespace sdk {

// The caller of a prompt turn as the command loop sees it. It gives up from its own thread (its call was cancelled,
// or a `prompt` is over), and the loop, which waits on the turn on the connection's strand, is woken to act on it: a
// prompt not yet sent is never sent, and the turn of one that was is cancelled at the agent. The loop is also woken
// through `wake` where the turn's reply is read.
using TurnCaller = rt::Caller;

// A `prompt`'s turn: collected, and answered with its text; the rest of it is dropped once the caller has gone.
struct PromptReader {
    Reply<TurnText> answer;
    std::shared_ptr<const TurnCaller> caller;
};
// A `send_prompt`'s turn, read from the stream; `claim` is its place as the latest, given back if it never runs.
struct StreamReader {
    std::shared_ptr<const StreamTurn> turn;
    LatestClaim claim = {};
};
using TurnReader = std::variant<PromptReader, StreamReader>;

}  // namespace sdk
