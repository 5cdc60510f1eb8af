#pragma once
// Where the agent's updates go, decided on the connection's strand, where they are made. The command loop starts
// each prompt turn (and each session method's wait for its answer) before its request goes out; what the agent wrote
// belongs to it only from the lines read after the request was written, and the turn ends where its reply is read, in
// the order of the agent's lines: what the agent wrote before the request went out, or after the reply, is between
// turns.
//   - the items of a `prompt`'s turn are collected into that prompt's text as they come, and the prompt is
//     answered with it at the turn's end: nothing of the turn crosses to another thread before then. A text beyond
//     the stream's budget fails the prompt instead (which gives its turn up), and the rest of the turn is dropped;
//   - the items of a `send_prompt`'s turn, and its end, go to the stream that `recv_update` reads, waiting for room
//     there (the agent's output is held up meanwhile, so nothing is lost and nothing grows without bound);
//   - so do the items that come while a session method waits for its answer (the replay of a `session/load` comes
//     before it): they are its caller's while it waits, and
//   - the items between turns, once the stream has a reader: one has read it (`recv_update`), or a `send_prompt` turn
//     has gone to it. Nothing a reader can still read is dropped;
//   - until then, what nobody has read and no call waits for (the items between turns, and those of session methods
//     that have returned) never holds the agent up: when room is needed, it gives way, the oldest first, and an item
//     between turns that finds no room is dropped. A program that only calls `prompt` never reads them, and must
//     neither hold the agent up with them nor keep them without bound. What is dropped is counted on standard error,
//     in one line every ten seconds at most (`report_wanted`, and the rest when the router goes);
//   - a sender that has to wait for room tells the watcher (CommandQueue), which fails the calls waiting for commands
//     once nobody has read the stream for a while.
// Used on the connection's strand only; the handlers of the agent's notifications and the command loop share it.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "rt/task.hpp"
#include "sdk/client/turn_readers.hpp"
#include "sdk/client/updates/stream.hpp"
#include "sdk/client/updates/update.hpp"
#include "sdk/errors/error.hpp"
#include "tavo/line_clock.hpp"

namespace sdk {

// How a turn's request ended: a stop reason (success), an error, or neither (its reply was lost with the
// connection).
struct TurnOutcome {
    std::optional<std::string> stop_reason;
    std::optional<SdkError> error;
};

using tavo::jsonrpc::LineEnd;
using tavo::jsonrpc::WrittenAt;

class TurnRouter {
public:
    // `readers`: shared with the watcher, which may find that nobody reads the stream any more.
    explicit TurnRouter(UpdateSender stream, std::shared_ptr<StreamWatcher> watcher = nullptr,
                        std::shared_ptr<StreamReaders> readers = std::make_shared<StreamReaders>())
        : stream_(std::move(stream)), watcher_(std::move(watcher)), readers_(std::move(readers)) {}
    TurnRouter(const TurnRouter&) = delete;
    TurnRouter& operator=(const TurnRouter&) = delete;
    ~TurnRouter();

    // A turn begins, its request about to go out: `written` is stamped once it has been written.
    void begin(TurnReader reader, std::shared_ptr<const WrittenAt> written);
    // A session method's request is about to go out: from the lines read after it was written until `end_request`,
    // what comes is its caller's to read.
    void begin_request(std::shared_ptr<const WrittenAt> written);
    void end_request();

    // Takes one item of the agent, from the line that ends at `line`: collected, queued on the stream or dropped at
    // once; or handed back when it has to wait for room on the stream, where the caller sends it with `send_waiting`
    // (and every later item of its notification after it, through `offer` again).
    std::optional<StreamEntry> offer(UpdateItem item, LineEnd line);

    // Ends the running turn. A prompt is answered: with its text and stop reason, with the error, or not at all,
    // which it reads as its reply dropped. The end of a streamed turn goes on the stream, unless its reply was lost
    // (the stream's own end tells that then); when the stream has no room for it, it waits in the router, and every
    // item after it waits behind it, until `send_waiting_end` or `send_waiting` sends it.
    void end(TurnOutcome outcome);

    // Sends `entry` once the stream has room, after the end of the last turn if that still waits; the agent is held
    // up meanwhile.
    rt::Task<void> send_waiting(StreamEntry entry);
    // Sends the end of the last turn, if it waits for room, once the stream has room.
    rt::Task<void> send_waiting_end();
    // The end of the last turn, if it waits for room, for a connection that is being dropped to send on its own.
    std::optional<StreamEntry> take_waiting_end() { return std::exchange(waiting_end_, std::nullopt); }

    const UpdateSender& stream() const noexcept { return stream_; }

    // Once for a run of drops not yet reported: how long whoever handled the item waits before it reports them
    // (`report_dropped`): a second, to take in the rest of the run, and ten since the last report at least.
    std::optional<std::chrono::steady_clock::duration> report_wanted();
    // The items dropped since the last report, on standard error; `late`: the report asked for by report_wanted.
    void report_dropped(bool late = false);

private:
    struct Collecting {
        TurnText text;
        PromptReader reader;
        bool failed = false;  // its text went beyond the budget: the prompt has been failed
    };
    struct Requested {
        StreamEntry::Claim claim;
    };
    // What runs, and from which line on the agent's lines are its.
    struct Running {
        std::variant<std::monostate, Collecting, StreamReader, Requested> reader;
        std::shared_ptr<const WrittenAt> written;
    };

    void stop_running();
    // Queues `entry` on the stream if there is room, making room from what may give way; hands it back when there is
    // none (it is dropped once the stream's reader is gone).
    std::optional<StreamEntry> to_stream(StreamEntry entry);
    // Between turns while nobody reads: queued within the budget, making room from what may give way, or dropped.
    void to_stream_or_drop(StreamEntry entry);
    // Whether the stream has a reader: one has read it, or a `send_prompt` turn has gone to it, and it has not stopped
    // reading while the agent was held up (StreamReaders). Then nothing on it gives way.
    bool read() const { return (stream_turns_ || stream_.was_read()) && !readers_->nobody_reads_at(stream_.taken()); }
    // What may give way on the stream while nobody reads it (StreamReaders::may_go).
    auto may_go() const {
        return [&readers = *readers_](const StreamEntry& e) { return readers.may_go(e); };
    }
    void collect(Collecting& collecting, UpdateItem item);
    void note_dropped(std::size_t count) { dropped_ += count; }
    rt::Task<void> send_held(StreamEntry entry);

    UpdateSender stream_;
    std::shared_ptr<StreamWatcher> watcher_;
    std::shared_ptr<StreamReaders> readers_;
    Running running_;
    std::optional<StreamEntry> waiting_end_;
    StreamEntry::Claim last_claim_ = StreamEntry::kBetween;
    bool stream_turns_ = false;  // a `send_prompt` turn has gone to the stream
    std::size_t dropped_ = 0;    // items dropped since the last report
    bool report_pending_ = false;
    std::optional<std::chrono::steady_clock::time_point> last_report_;
};

}  // namespace sdk
