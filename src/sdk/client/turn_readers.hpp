#pragma once
// Who reads a prompt turn, as the `Prompt` command carries it to the command loop: a `prompt` (answered with the
// turn's text) or the stream (`send_prompt`).
#include <atomic>
#include <memory>
#include <variant>

#include "rt/notify.hpp"
#include "rt/oneshot.hpp"
#include "sdk/client/updates/turn_text.hpp"
#include "sdk/client/updates/update.hpp"
#include "sdk/errors/error.hpp"

namespace sdk {

// The caller of a prompt turn as the command loop sees it. A `prompt`'s caller gives up from its own thread (its
// call was cancelled, or it is over; a `send_prompt`'s never does), and the loop, which waits on the turn on the
// connection's strand, is woken to act on it: a prompt not yet sent is never sent, and the turn of one that was is
// cancelled at the agent. The loop is also woken through `wake` where the turn's reply is read.
struct TurnCaller {
    std::atomic<bool> gone{false};
    rt::Notify wake;

    void give_up() {
        gone.store(true, std::memory_order_relaxed);
        wake.notify_one();
    }
    bool has_gone() const noexcept { return gone.load(std::memory_order_relaxed); }
};

// A `prompt`'s turn: collected, and answered with its text; the rest of it is dropped once the caller has gone.
struct PromptReader {
    rt::OneshotSender<SdkResult<TurnText>> answer;
    std::shared_ptr<const TurnCaller> caller;
};
// A `send_prompt`'s turn, read from the stream.
struct StreamReader {
    std::shared_ptr<const StreamTurn> turn;
};
using TurnReader = std::variant<PromptReader, StreamReader>;

}  // namespace sdk
