#include "sdk/client/command_queue.hpp"

#include <utility>
#include <variant>
#include <vector>

namespace sdk {
namespace {

SdkError closed() { return SdkError::connection("background task closed"); }

CommandCaller caller_of(const ClientCommand& command) {
    return std::visit(
        [](const auto& c) -> CommandCaller {
            if constexpr (requires { c.caller; })
                return c.caller;
            else
                return nullptr;
        },
        command);
}

// Whether the command's caller waits for it to be served: not a `send_prompt`'s (it has returned once its prompt is
// queued), and not the loop's own (a cancel's notification, the end).
bool caller_waits(const ClientCommand& command) {
    if (const auto* prompt = std::get_if<commands::Prompt>(&command))
        return std::holds_alternative<PromptReader>(prompt->reader);
    return !std::holds_alternative<commands::Cancel>(command) && !std::holds_alternative<commands::Shutdown>(command);
}

const std::string* prompt_session(const ClientCommand& command) {
    const auto* prompt = std::get_if<commands::Prompt>(&command);
    return prompt ? &prompt->session_id : nullptr;
}

}  // namespace

SdkResult<void> CommandQueue::push(ClientCommand command) {
    CommandCaller caller = caller_of(command);
    const bool waits = caller_waits(command);
    {
        std::lock_guard lock(mutex_);
        if (closed_) return std::unexpected(closed());  // `command` goes after the lock
        const std::uint64_t id = next_id_++;
        // Watched before it is in the queue: a caller giving up meanwhile waits for the lock, then finds it there.
        if (caller && !caller->watch(weak_from_this(), id)) return {};  // given up already: never queued
        queued_.emplace(id, Queued{std::move(command), std::move(caller), waits});
        if (waits && waiting_++ == 0) stream_.set_unbounded(true);
    }
    ready_.notify_one();
    return {};
}

SdkResult<CancelNotice> CommandQueue::cancel(const std::string& session) {
    CancelNotice notice{session, std::nullopt, std::nullopt};
    {
        std::lock_guard lock(mutex_);
        if (closed_) return std::unexpected(closed());
        bool reached = false;
        for (auto& [id, queued] : queued_) {
            const std::string* of = prompt_session(queued.command);
            if (!of || *of != session) continue;
            queued.cancel_owed = reached = true;
        }
        if (turn_ && turn_->session == session) {
            notice.turn = turn_->id;
            reached = true;
        }
        if (reached) return notice;
        const std::uint64_t id = next_id_++;
        queued_.emplace(id, Queued{commands::Cancel{session}, nullptr});
        notice.queued = id;
    }
    ready_.notify_one();
    return notice;
}

CommandQueue::Queue::node_type CommandQueue::extract(Queue::iterator it) {
    if (it->second.waits && --waiting_ == 0) stream_.set_unbounded(false);
    return queued_.extract(it);
}

void CommandQueue::caller_gone(std::uint64_t key) noexcept {
    Queue::node_type gone;  // destroyed after the lock
    std::lock_guard lock(mutex_);
    if (auto it = queued_.find(key); it != queued_.end()) gone = extract(it);
}

rt::Task<std::optional<NextCommand>> CommandQueue::next() {
    for (;;) {
        Queue::node_type taken;
        std::vector<Queue::node_type> given_up;  // destroyed after the lock
        {
            std::lock_guard lock(mutex_);
            while (!queued_.empty()) {
                auto node = extract(queued_.begin());
                // Its caller has given up and is on its way to take it out: it leaves here instead.
                if (node.mapped().caller && node.mapped().caller->has_gone()) {
                    given_up.push_back(std::move(node));
                    continue;
                }
                if (const std::string* session = prompt_session(node.mapped().command))
                    turn_.emplace(Turn{node.key(), *session});
                taken = std::move(node);
                break;
            }
            if (!taken && senders_gone_) co_return std::nullopt;
        }
        if (taken) co_return NextCommand{std::move(taken.mapped().command), taken.key(), taken.mapped().cancel_owed};
        given_up.clear();
        co_await ready_.wait();
    }
}

void CommandQueue::close() {
    Queue dropped;  // with their reply channels, after the lock
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(queued_);
        if (waiting_ != 0) stream_.set_unbounded(false);
        waiting_ = 0;
        turn_.reset();
    }
}

bool CommandQueue::turn_runs(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    return turn_ && turn_->id == id;
}

bool CommandQueue::cancel_turn(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (!turn_ || turn_->id != id || turn_->cancelled) return false;
    turn_->cancelled = true;
    return true;
}

void CommandQueue::turn_over(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (turn_ && turn_->id == id) turn_.reset();
}

bool CommandQueue::take_cancel_early(std::uint64_t id) {
    Queue::node_type taken;  // destroyed after the lock
    std::lock_guard lock(mutex_);
    auto it = queued_.find(id);
    if (it == queued_.end() || !(turn_ || it == queued_.begin())) return false;
    taken = extract(it);
    return true;
}

void CommandQueue::senders_gone() {
    {
        std::lock_guard lock(mutex_);
        senders_gone_ = true;
    }
    ready_.notify_one();
}

CommandSender::CommandSender(std::shared_ptr<CommandQueue> queue)
    : senders_(std::make_shared<Senders>(std::move(queue))) {}

std::pair<CommandSender, CommandReceiver> command_queue(rt::BoundControl<UpdateItem> stream) {
    auto queue = std::make_shared<CommandQueue>(std::move(stream));
    return {CommandSender(queue), CommandReceiver(queue)};
}

}  // namespace sdk
