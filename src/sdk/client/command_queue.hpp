#pragma once
// The commands of one connection on their way to its command loop, in the order of their calls.
//
// A call never waits here: its command is queued at once, behind every command called before it, however many wait,
// and holds no more memory than its caller asked for. A caller that gives up takes its command out at once
// (rt::Caller::Watcher), and with it everything the command held: its reply channel, its place, and the bound it
// lifted (below).
//
// While a caller waits here for its command, the stream of updates holds the agent up no longer: each turn before the
// command, one read from the stream among them, must end for the command to be served, whether or not anybody reads
// that turn's updates yet, so they are kept in memory meanwhile. A `send_prompt` waits for nothing once its prompt is
// queued, so its prompt lifts nothing.
//
// The queue also knows what a cancel called now reaches (cancel): the session's prompts that are queued, its turn
// that runs, and, when it reaches neither, the place of its `session/cancel`: behind the commands called before it.
//
// Any thread. The mutex is held for a look-up or a change only; nothing is destroyed under it.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "rt/caller.hpp"
#include "rt/channel.hpp"
#include "rt/notify.hpp"
#include "rt/task.hpp"
#include "sdk/client/commands.hpp"
#include "sdk/client/updates/update.hpp"
#include "sdk/errors/error.hpp"

namespace sdk {

// A command as the loop takes it.
struct NextCommand {
    ClientCommand command;
    std::uint64_t id;  // its place in the order of calls; a prompt's turn is known by it while it runs
    // A prompt reached by a cancel called while it was queued: its turn is cancelled as soon as its request is out.
    bool cancel_owed = false;
};

class CommandQueue final : public rt::Caller::Watcher, public std::enable_shared_from_this<CommandQueue> {
public:
    explicit CommandQueue(rt::BoundControl<UpdateItem> stream) : stream_(std::move(stream)) {}
    ~CommandQueue() = default;

    // ---- callers, any thread

    // Queues `command` behind every command queued before it. Fails with "background task closed", dropping the
    // command, once the loop has gone. A command whose caller has given up already is dropped at once.
    SdkResult<void> push(ClientCommand command);

    // What a `cancel_session` of `session` reaches, called now: each of the session's prompts queued is marked (its
    // turn is cancelled right after its request), and the session's turn that runs is named. When it reaches
    // neither, its `session/cancel` takes its place in the queue. The notice goes to the loop (`taken` unset).
    SdkResult<CancelNotice> cancel(const std::string& session);

    // ---- the command loop, on the connection's strand

    // The next command, waiting for one; nullopt once every sender has gone and nothing is left. A prompt taken
    // runs its turn from then on, until `turn_over`.
    rt::Task<std::optional<NextCommand>> next();
    // The loop has gone: what is queued is dropped, with its reply channels, and nothing more is queued.
    void close();

    bool turn_runs(std::uint64_t id);
    // Marks the running turn `id` cancelled: whether it runs and was not cancelled before, so that the cancel goes
    // out.
    bool cancel_turn(std::uint64_t id);
    void turn_over(std::uint64_t id);
    // The `session/cancel` queued as `id`, when it may go out now, taken out of the queue: while a turn runs (it
    // would wait for that turn otherwise), or once nothing is queued before it.
    bool take_cancel_early(std::uint64_t id);

    // ---- whoever holds a sender

    // The last sender has gone: the loop ends once it has taken what is queued.
    void senders_gone();

private:
    struct Queued {
        ClientCommand command;
        CommandCaller caller;      // none: nobody gives it up
        bool waits = false;        // its caller waits for it: the stream's bound is lifted meanwhile
        bool cancel_owed = false;  // a prompt: a cancel called after it has reached it
    };
    struct Turn {
        std::uint64_t id;
        std::string session;
        bool cancelled = false;
    };
    using Queue = std::map<std::uint64_t, Queued>;

    void caller_gone(std::uint64_t key) noexcept override;
    // Under the lock: takes `it` out of the queue, dropping what it lifted.
    Queue::node_type extract(Queue::iterator it);

    std::mutex mutex_;
    Queue queued_;  // in the order of calls
    std::uint64_t next_id_ = 1;
    std::size_t waiting_ = 0;  // queued commands whose caller waits for them
    std::optional<Turn> turn_;
    bool senders_gone_ = false;
    bool closed_ = false;
    rt::Notify ready_;  // wakes the loop
    rt::BoundControl<UpdateItem> stream_;
};

// A way to queue commands; the loop takes commands until every copy of it has gone. Any thread.
class CommandSender {
public:
    explicit CommandSender(std::shared_ptr<CommandQueue> queue);

    SdkResult<void> push(ClientCommand command) const { return senders_->queue->push(std::move(command)); }
    SdkResult<CancelNotice> cancel(const std::string& session) const { return senders_->queue->cancel(session); }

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
std::pair<CommandSender, CommandReceiver> command_queue(rt::BoundControl<UpdateItem> stream);

}  // namespace sdk
