#pragma once
// Where the agent's updates go, decided on the connection's strand, where they are made. The command loop starts
// each prompt turn before its request goes out, and the turn ends where its reply is read, in the order of the
// agent's lines: what the agent wrote after the reply is not the turn's.
//   - the items of a `prompt`'s turn are collected into that prompt's text as they come, and the prompt is
//     answered with it at the turn's end: nothing of the turn crosses to another thread before then. A text beyond
//     the stream's budget fails the prompt instead (which gives its turn up), and the rest of the turn is dropped;
//   - the items of a `send_prompt`'s turn, and its end, go to the stream that `recv_update` reads, waiting for room
//     there (the agent's output is held up meanwhile, so nothing is lost and nothing grows without bound);
//   - so do the items that come while a session method waits for its answer (the replay of a `session/load` comes
//     before it), and those that come between turns once the stream has a reader: one has read it (`recv_update`),
//     or a `send_prompt` turn has gone to it. Nothing a reader can still read is dropped;
//   - the items that come between turns while nobody has read the stream are kept there within its budget, without
//     holding the agent up, and dropped beyond it: a program that only calls `prompt` never reads them, and must
//     neither hold the agent up with them nor keep them without bound. One line on standard error says how many, once
//     the run of drops is over (an item kept, a turn or a session method begun, the end of the connection) or a second
//     after its first drop, whichever comes first (`report_wanted`);
//   - while a call waits for its command to be served, the stream's bound of 512 items no longer holds the agent up,
//     its budget still does (CommandQueue); a sender that waits at the budget tells the watcher, whose waiting calls
//     then fail rather than wait on their own reader.
// Used on the connection's strand only; the handlers of the agent's notifications and the command loop share it.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "rt/task.hpp"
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
    explicit TurnRouter(UpdateSender stream, std::shared_ptr<StreamWatcher> watcher = nullptr)
        : stream_(std::move(stream)), watcher_(std::move(watcher)) {}
    TurnRouter(const TurnRouter&) = delete;
    TurnRouter& operator=(const TurnRouter&) = delete;
    ~TurnRouter();

    void begin(TurnReader reader);
    // A session method's request has gone out: until `end_request`, what comes is its caller's to read.
    void begin_request();
    void end_request();

    // Takes one item of the agent: collected, queued on the stream or dropped at once; or handed back when it has
    // to wait for room on the stream, where the caller sends it with `send_waiting` (and every later item of its
    // notification after it, through `offer` again).
    std::optional<UpdateItem> offer(UpdateItem item);

    // Ends the running turn. A prompt is answered: with its text and stop reason, with the error, or not at all,
    // which it reads as its reply dropped. The end of a streamed turn goes on the stream, unless its reply was lost
    // (the stream's own end tells that then); when the stream has no room for it, it waits in the router, and every
    // item after it waits behind it, until `send_waiting_end` or `send_waiting` sends it.
    void end(TurnOutcome outcome);

    // Sends `item` once the stream has room, after the end of the last turn if that still waits; the agent is held up
    // meanwhile.
    rt::Task<void> send_waiting(UpdateItem item);
    // Sends the end of the last turn, if it waits for room, once the stream has room.
    rt::Task<void> send_waiting_end();
    // The end of the last turn, if it waits for room, for a connection that is being dropped to send on its own.
    std::optional<UpdateItem> take_waiting_end() { return std::exchange(waiting_end_, std::nullopt); }

    const UpdateSender& stream() const noexcept { return stream_; }

    // True once for a run of drops not yet reported: whoever handled the item then reports it (`report_dropped`) a
    // second later, should the run not be over by then.
    bool report_wanted() { return dropped_ != 0 && !std::exchange(report_pending_, true); }
    // The items dropped since the last report, on standard error; `late`: the report asked for by report_wanted.
    void report_dropped(bool late = false);

private:
    struct Collecting {
        TurnText text;
        PromptReader reader;
        bool failed = false;  // its text went beyond the budget: the prompt has been failed
    };
    struct Requested {};

    // Queues `item` on the stream if there is room; hands it back when there is none (it is dropped once the stream's
    // reader is gone).
    std::optional<UpdateItem> to_stream(UpdateItem item);
    // Between turns: whether the stream has a reader to wait for.
    bool read() const { return stream_turns_ || stream_.was_read(); }
    void collect(Collecting& collecting, UpdateItem item);
    rt::Task<void> send_held(UpdateItem item);

    UpdateSender stream_;
    std::shared_ptr<StreamWatcher> watcher_;
    std::variant<std::monostate, Collecting, StreamReader, Requested> running_;
    std::optional<UpdateItem> waiting_end_;
    bool stream_turns_ = false;  // a `send_prompt` turn has gone to the stream
    std::size_t dropped_ = 0;    // items between turns dropped since the last report
    bool report_pending_ = false;
};

}  // namespace sdk
