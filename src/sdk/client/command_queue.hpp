#pragma once
// The commands of one connection on their way to its command loop, in the order of their calls, and what the cancels
// called meanwhile owe the agent.
//
// A call never waits here: its command is queued at once, behind every command called before it, however many wait,
// and holds no more memory than its caller asked for. A caller that gives up takes its command out at once
// (rt::Caller::Watcher), and with it everything the command held: its reply, its place, and the bound it lifted.
//
// While a caller waits for its command, queued or being served, the stream of updates no longer holds the agent up at
// its bound of 512 updates: each turn before the command, one read from the stream among them, must end for it to be
// served, and the reply to a session method comes after the updates the method makes the agent write (the replay of a
// `session/load`), whether or not anybody reads them yet, so they are kept in memory meanwhile. A `send_prompt` waits
// for nothing once its prompt is queued, so its prompt lifts nothing. The stream's budget stays (stream.hpp): once the
// agent is held up there (StreamWatcher), the callers wait on whoever reads the stream. While reads go on, however
// slowly, they wait their turn. Once none has been read for `kUnreadGrace`, nobody reads: what nobody claims on the
// stream (StreamReaders) gives way, and goes on giving way until the next read. If that lets the agent in, the callers
// wait on; otherwise whoever waits for a command would wait for good on its own reader, and fails instead. A command
// still queued leaves the queue unsent, the answer of one being served is dropped when it comes (its error says that
// the request had gone out), and a call made while the agent stays held up with nothing read fails as it is made.
//
// A cancel is settled here the moment it is called (cancel): the session's queued prompts are marked, its turn that
// runs is named, and when it reaches neither, its `session/cancel` takes its place in the queue, behind the commands
// called before it. What cancels owe the agent and the session's permission requests is taken in one step (take_due)
// by the one place that acts on it, on the connection's strand, as soon as it is due: a running turn reached is
// cancelled at once (and a queued one right after its request goes out), and a `session/cancel` in its place goes at
// once while a turn runs or once nothing called before it is still to be sent.
//
// Any thread. The mutex is held for a look-up or a change only; nothing is destroyed, answered or woken under it.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rt/caller.hpp"
#include "rt/channel.hpp"
#include "rt/notify.hpp"
#include "rt/task.hpp"
#include "sdk/client/commands.hpp"
#include "sdk/client/updates/stream.hpp"
#include "sdk/errors/error.hpp"

namespace sdk {

// A command as the loop takes it.
struct NextCommand {
    ClientCommand command;
    std::uint64_t id;  // its place in the order of calls; a prompt's turn is known by it while it runs
};

// What the cancels owe now, taken in one step.
struct DueCancels {
    // The cancels called since the last step: their sessions' permission requests being decided are answered
    // `cancelled`, then each call is told that its cancel has been taken.
    std::vector<std::string> called;
    std::vector<rt::OneshotSender<std::monostate>> taken;
    // The session of the running turn, when that turn is to be cancelled now.
    std::optional<std::string> turn;
    // The `session/cancel`s of cancels that reached no turn, to send now, in the order of their calls.
    std::vector<std::string> cancels;
};

// How long the stream may stay held up with nothing read before the callers that wait on it fail.
inline constexpr std::chrono::seconds kUnreadGrace{1};

class CommandQueue final : public rt::Caller::Watcher,
                           public StreamWatcher,
                           public std::enable_shared_from_this<CommandQueue> {
public:
    explicit CommandQueue(StreamControl stream, std::chrono::steady_clock::duration grace = kUnreadGrace)
        : stream_(std::move(stream)), grace_(grace) {}
    ~CommandQueue() = default;

    // ---- callers, any thread

    // Queues `command` behind every command queued before it. Fails with "background task closed", dropping the
    // command, once the loop has gone; and, while the agent is held up with nothing read from the stream (see above),
    // a command whose caller waits for it fails at once with the reason. A command whose caller has given up already
    // is dropped at once.
    SdkResult<void> push(ClientCommand command);

    // Settles what a `cancel_session` of `session` reaches, called now (see above). The receiver is answered once what
    // the cancel owes at once has been done (take_due).
    SdkResult<rt::OneshotReceiver<std::monostate>> cancel(const std::string& session);

    // ---- the command loop and the cancels' way, on the connection's strand

    // The next command, waiting for one; nullopt once every sender has gone and nothing is left. The command is being
    // served from then on, until `served`; a prompt's turn runs until `turn_over`.
    rt::Task<std::optional<NextCommand>> next();
    // The request of the command being served has gone out: from now on a cancel that reaches its turn reaches the
    // agent too.
    void sent(std::uint64_t id);
    bool turn_runs(std::uint64_t id);
    void turn_over(std::uint64_t id);
    // The command is done with: its caller no longer waits on the stream.
    void served(std::uint64_t id);

    // What the cancels owe now (see DueCancels); what it names is done with here.
    DueCancels take_due();
    // Waits until something may be due.
    rt::Task<void> due() { return due_.wait(); }

    // The loop has gone: what is queued is dropped, with its replies, and nothing more is queued.
    void close();
    bool is_closed();

    // ---- the stream's senders (StreamWatcher)

    void held_up() override;
    void let_in() override;

    // ---- the stream's router
    const std::shared_ptr<StreamReaders>& readers() const noexcept { return readers_; }

    // ---- whoever holds a sender

    // The last sender has gone: the loop ends once it has taken what is queued.
    void senders_gone();

private:
    struct Queued {
        ClientCommand command;
        CommandCaller caller;                   // none: nobody gives it up
        std::shared_ptr<FailableReply> waiter;  // its caller's answer, when its caller waits for it
        bool cancel_owed = false;               // a prompt: a cancel called after it has reached it
    };
    struct Serving {
        std::uint64_t id;
        CommandCaller caller;
        std::shared_ptr<FailableReply> waiter;  // as Queued's, until the caller no longer waits
        std::optional<std::string> turn;        // a prompt's session, until its turn is over
        bool sent = false;
        bool cancel_due = false;  // its turn is to be cancelled once sent
        bool cancelled = false;
    };
    using Queue = std::map<std::uint64_t, Queued>;

    void caller_gone(std::uint64_t key) noexcept override;
    // Under the lock: takes `it` out of the queue, dropping the bound it lifted.
    Queue::node_type extract(Queue::iterator it);
    // Under the lock: the caller of the command being served no longer waits on the stream; its answer is returned, to
    // be failed or dropped after the lock.
    std::shared_ptr<FailableReply> release_serving_waiter();
    // Under the lock: a caller that waits came or went.
    void count_waiter(bool came);
    // Under the lock: whether the agent is held up with nothing read since the callers were failed for it.
    bool unread() const;
    // Under the lock: the stream is to be watched for reads (see `watch`); true when the watch is to be started.
    bool start_watch();
    // Watches the stream while the agent is held up and callers wait: once nothing has been read for the grace, the
    // callers fail (fail_unread). Ends once nothing is held up or nobody waits.
    static rt::Task<void> watch(std::weak_ptr<CommandQueue> queue, std::chrono::steady_clock::duration grace);
    // After a grace: whether to go on watching. When nothing was read during it, what nobody claims gives way, and the
    // callers fail unless that let the agent in.
    bool look(std::uint64_t& taken, std::uint64_t& holds);
    void fail_unread();

    std::mutex mutex_;
    Queue queued_;  // in the order of calls
    std::uint64_t next_id_ = 1;
    std::size_t waiting_ = 0;  // callers that wait for a command, queued or being served
    std::optional<Serving> serving_;
    std::vector<std::string> cancels_due_;  // `session/cancel`s taken out of the queue, in their order
    std::vector<std::string> called_;
    std::vector<rt::OneshotSender<std::monostate>> taken_;
    std::size_t held_up_ = 0;                 // senders that wait on the stream for room
    std::uint64_t holds_ = 0;                 // hold-ups begun, each a fresh start for the grace
    bool watching_ = false;                   // a watch runs
    std::optional<std::uint64_t> unread_at_;  // the callers failed with this many updates taken from the stream
    bool senders_gone_ = false;
    bool closed_ = false;
    rt::Notify ready_;  // wakes the loop
    rt::Notify due_;    // wakes the cancels' way
    StreamControl stream_;
    const std::chrono::steady_clock::duration grace_;
    const std::shared_ptr<StreamReaders> readers_ = std::make_shared<StreamReaders>();
};

// A way to queue commands; the loop takes commands until every copy of it has gone. Any thread.
class CommandSender {
public:
    explicit CommandSender(std::shared_ptr<CommandQueue> queue);

    SdkResult<void> push(ClientCommand command) const { return senders_->queue->push(std::move(command)); }
    SdkResult<rt::OneshotReceiver<std::monostate>> cancel(const std::string& session) const {
        return senders_->queue->cancel(session);
    }

private:
    struct Senders {
        explicit Senders(std::shared_ptr<CommandQueue> q) noexcept : queue(std::move(q)) {}
        Senders(const Senders&) = delete;
        Senders& operator=(const Senders&) = delete;
        ~Senders() { queue->senders_gone(); }
        const std::shared_ptr<CommandQueue> queue;
    };
    std::shared_ptr<Senders> senders_;
};

// The loop's end of the queue: its going closes the queue.
class CommandReceiver {
public:
    explicit CommandReceiver(std::shared_ptr<CommandQueue> queue) : queue_(std::move(queue)) {}
    CommandReceiver(CommandReceiver&&) noexcept = default;
    CommandReceiver& operator=(CommandReceiver&&) = delete;
    ~CommandReceiver() {
        if (queue_) queue_->close();
    }
    const std::shared_ptr<CommandQueue>& shared() const noexcept { return queue_; }

private:
    std::shared_ptr<CommandQueue> queue_;
};

// A queue of commands for a stream of updates whose bound its waiting callers lift.
std::pair<CommandSender, CommandReceiver> command_queue(StreamControl stream,
                                                        std::chrono::steady_clock::duration grace = kUnreadGrace);

}  // namespace sdk
