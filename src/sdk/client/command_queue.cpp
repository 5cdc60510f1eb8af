#include "sdk/client/command_queue.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace sdk {
namespace {

SdkError closed() { return SdkError::connection("background task closed"); }

std::string mib(std::size_t bytes) {
    constexpr std::size_t kMiB = 1024 * 1024;
    return bytes < kMiB / 2 ? "less than 1 MiB" : std::to_string((bytes + kMiB / 2) / kMiB) + " MiB";
}

// A call that would wait on its own reader: the agent waits for the stream to be read, and the call for the agent.
// `sent`: its request had gone out, and the agent may have acted on it.
SdkError updates_wait_unread(const StreamControl::Load& load, std::chrono::steady_clock::duration grace, bool sent) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(grace).count();
    const std::string unread_for = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return SdkError::session(
        std::to_string(load.values) + " of the agent's updates (" + mib(load.weight) +
        ") wait unread, holding the agent up, and none was read for " + unread_for +
        ": read them with recv_update() while the call waits; " +
        (sent ? "its request had gone out, and the agent may have acted on it" : "its request was not sent"));
}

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

// The answer of a caller that waits for its command to be served: not a `send_prompt`'s (it has returned once its
// prompt is queued), and none of the loop's own (a cancel's notification, the end).
std::shared_ptr<FailableReply> waiter_of(const ClientCommand& command) {
    return std::visit(
        [](const auto& c) -> std::shared_ptr<FailableReply> {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, commands::Prompt>) {
                const auto* reader = std::get_if<PromptReader>(&c.reader);
                return reader ? reader->answer.failable() : nullptr;
            } else if constexpr (requires { c.reply; }) {
                return c.reply.failable();
            } else {
                return nullptr;
            }
        },
        command);
}

const std::string* prompt_session(const ClientCommand& command) {
    const auto* prompt = std::get_if<commands::Prompt>(&command);
    return prompt ? &prompt->session_id : nullptr;
}

const commands::Cancel* cancel_of(const ClientCommand& command) { return std::get_if<commands::Cancel>(&command); }

}  // namespace

void CommandQueue::count_waiter(bool came) {
    if (came ? waiting_++ == 0 : --waiting_ == 0) stream_.set_unbounded(came);
}

bool CommandQueue::unread() const { return unread_at_ && held_up_ != 0 && stream_.taken() == *unread_at_; }

bool CommandQueue::start_watch() {
    if (watching_ || held_up_ == 0 || waiting_ == 0 || closed_) return false;
    watching_ = true;
    return true;
}

rt::Task<void> CommandQueue::watch(std::weak_ptr<CommandQueue> queue, std::chrono::steady_clock::duration grace) {
    std::uint64_t taken = 0;
    std::uint64_t holds = 0;
    if (auto q = queue.lock()) {
        std::lock_guard lock(q->mutex_);
        taken = q->stream_.taken();
        holds = q->holds_;
    }
    for (;;) {
        co_await rt::sleep_for(grace);
        auto q = queue.lock();
        if (!q || !q->look(taken, holds)) co_return;
    }
}

bool CommandQueue::look(std::uint64_t& taken, std::uint64_t& holds) {
    std::vector<StreamEntry> gone;  // destroyed after the locks
    {
        std::lock_guard lock(mutex_);
        if (held_up_ == 0 || waiting_ == 0 || closed_) {
            watching_ = false;
            return false;
        }
        const std::uint64_t now = stream_.taken();
        if (now != taken || holds_ != holds) {  // read meanwhile, or held up afresh: the grace starts again
            taken = now;
            holds = holds_;
            return true;
        }
        readers_->nobody_reads(now);
        const bool still_held =
            stream_.give_way([&readers = *readers_](const StreamEntry& e) { return readers.may_go(e); }, gone);
        readers_->gave_way(gone.size());
        if (!still_held) return true;  // let in: the callers wait on
        unread_at_ = now;
    }
    fail_unread();
    return true;
}

void CommandQueue::fail_unread() {
    std::vector<Queue::node_type> failed;  // answered and destroyed after the lock
    std::shared_ptr<FailableReply> serving;
    bool sent = false;
    StreamControl::Load load;
    {
        std::lock_guard lock(mutex_);
        for (auto it = queued_.begin(); it != queued_.end();) {
            if (it->second.waiter)
                failed.push_back(extract(it++));
            else
                ++it;
        }
        sent = serving_ && serving_->sent;
        serving = release_serving_waiter();
        load = stream_.load();
    }
    for (auto& node : failed) node.mapped().waiter->fail(updates_wait_unread(load, grace_, false));
    if (serving) serving->fail(updates_wait_unread(load, grace_, sent));
    if (!failed.empty()) due_.notify_one();  // a `session/cancel` behind them may go now
}

CommandQueue::Queue::node_type CommandQueue::extract(Queue::iterator it) {
    if (it->second.waiter) count_waiter(false);
    return queued_.extract(it);
}

std::shared_ptr<FailableReply> CommandQueue::release_serving_waiter() {
    if (!serving_ || !serving_->waiter) return nullptr;
    count_waiter(false);
    return std::exchange(serving_->waiter, nullptr);
}

SdkResult<void> CommandQueue::push(ClientCommand command) {
    CommandCaller caller = caller_of(command);
    std::shared_ptr<FailableReply> waiter = waiter_of(command);
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return std::unexpected(closed());  // `command` goes after the lock
        if (waiter && unread()) return std::unexpected(updates_wait_unread(stream_.load(), grace_, false));
        const std::uint64_t id = next_id_++;
        // Watched before it is in the queue: a caller giving up meanwhile waits for the lock, then finds it there.
        if (caller && !caller->watch(weak_from_this(), id)) return {};  // given up already: never queued
        if (waiter) {
            count_waiter(true);
            start = start_watch();
        }
        queued_.emplace(id, Queued{std::move(command), std::move(caller), std::move(waiter)});
    }
    if (start) rt::spawn(CommandQueue::watch(weak_from_this(), grace_));
    ready_.notify_one();
    return {};
}

SdkResult<rt::OneshotReceiver<std::monostate>> CommandQueue::cancel(const std::string& session) {
    auto [taken_tx, taken_rx] = rt::oneshot<std::monostate>();
    {
        std::lock_guard lock(mutex_);
        if (closed_) return std::unexpected(closed());
        bool reached = false;
        for (auto& [id, queued] : queued_) {
            const std::string* of = prompt_session(queued.command);
            if (!of || *of != session) continue;
            queued.cancel_owed = reached = true;
        }
        if (serving_ && serving_->turn && *serving_->turn == session) serving_->cancel_due = reached = true;
        if (!reached) queued_.emplace(next_id_++, Queued{commands::Cancel{session}, nullptr, nullptr});
        called_.push_back(session);
        taken_.push_back(std::move(taken_tx));
    }
    due_.notify_one();
    return std::move(taken_rx);
}

void CommandQueue::caller_gone(std::uint64_t key) noexcept {
    Queue::node_type gone;                  // destroyed after the lock
    std::shared_ptr<FailableReply> waiter;  // likewise
    bool due = false;
    {
        std::lock_guard lock(mutex_);
        if (auto it = queued_.find(key); it != queued_.end()) {
            gone = extract(it);
            // A `session/cancel` that now has nothing called before it left may go.
            due = !queued_.empty() && cancel_of(queued_.begin()->second.command);
        } else if (serving_ && serving_->id == key) {
            waiter = release_serving_waiter();
            // Giving up on a prompt gives up its turn.
            if (serving_->turn && !serving_->cancelled) due = serving_->cancel_due = true;
        }
    }
    if (due) due_.notify_one();
}

rt::Task<std::optional<NextCommand>> CommandQueue::next() {
    for (;;) {
        Queue::node_type taken;
        std::vector<Queue::node_type> passed;  // destroyed after the lock
        bool cancels = false;
        {
            std::lock_guard lock(mutex_);
            while (!queued_.empty()) {
                auto it = queued_.begin();
                // A `session/cancel` at the head goes by the cancels' way, before whatever comes after it.
                if (const auto* cancel = cancel_of(it->second.command)) {
                    cancels_due_.push_back(cancel->session_id);
                    passed.push_back(queued_.extract(it));
                    cancels = true;
                    continue;
                }
                // Its caller has given up and is on its way to take it out: it leaves here instead.
                if (it->second.caller && it->second.caller->has_gone()) {
                    passed.push_back(extract(it));
                    continue;
                }
                taken = queued_.extract(it);  // its caller, if it waits, waits on as it is served
                Queued& command = taken.mapped();
                const std::string* session = prompt_session(command.command);
                serving_.emplace(Serving{taken.key(), command.caller, std::move(command.waiter),
                                         session ? std::optional<std::string>(*session) : std::nullopt, false,
                                         command.cancel_owed});
                break;
            }
            if (!taken && senders_gone_) co_return std::nullopt;
        }
        if (cancels) due_.notify_one();
        if (taken) co_return NextCommand{std::move(taken.mapped().command), taken.key()};
        passed.clear();
        co_await ready_.wait();
    }
}

void CommandQueue::sent(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (serving_ && serving_->id == id) serving_->sent = true;
}

bool CommandQueue::turn_runs(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    return serving_ && serving_->id == id && serving_->turn;
}

void CommandQueue::turn_over(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (serving_ && serving_->id == id) serving_->turn.reset();
}

void CommandQueue::served(std::uint64_t id) {
    std::optional<Serving> done;  // destroyed after the lock
    std::shared_ptr<FailableReply> waiter;
    std::lock_guard lock(mutex_);
    if (!serving_ || serving_->id != id) return;
    waiter = release_serving_waiter();
    done = std::exchange(serving_, std::nullopt);
}

DueCancels CommandQueue::take_due() {
    DueCancels due;
    std::lock_guard lock(mutex_);
    due.called = std::exchange(called_, {});
    due.taken = std::exchange(taken_, {});
    const bool turn_runs = serving_ && serving_->turn && serving_->sent;
    if (turn_runs && serving_->cancel_due && !serving_->cancelled) {
        serving_->cancelled = true;
        due.turn = *serving_->turn;
    }
    due.cancels = std::exchange(cancels_due_, {});
    // Each `session/cancel` in its place goes once nothing called before it is still to be sent (a command whose caller
    // has gone is not; the one taken to be served is until its request is out), and every one while a turn runs.
    if (serving_ && !serving_->sent) return due;
    for (auto it = queued_.begin(); it != queued_.end();) {
        if (const auto* cancel = cancel_of(it->second.command)) {
            due.cancels.push_back(cancel->session_id);
            it = queued_.erase(it);
        } else if (turn_runs || (it->second.caller && it->second.caller->has_gone())) {
            ++it;
        } else {
            break;
        }
    }
    return due;
}

void CommandQueue::close() {
    Queue dropped;  // with their replies, after the lock
    std::optional<Serving> serving;
    std::vector<rt::OneshotSender<std::monostate>> taken;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(queued_);
        if (waiting_ != 0) stream_.set_unbounded(false);
        waiting_ = 0;
        serving = std::exchange(serving_, std::nullopt);
        taken = std::exchange(taken_, {});
    }
    due_.notify_one();
}

bool CommandQueue::is_closed() {
    std::lock_guard lock(mutex_);
    return closed_;
}

void CommandQueue::held_up() {
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        ++held_up_;
        ++holds_;
        start = start_watch();
    }
    if (start) rt::spawn(CommandQueue::watch(weak_from_this(), grace_));
}

void CommandQueue::let_in() {
    std::lock_guard lock(mutex_);
    if (--held_up_ == 0) unread_at_.reset();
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

std::pair<CommandSender, CommandReceiver> command_queue(StreamControl stream,
                                                        std::chrono::steady_clock::duration grace) {
    auto queue = std::make_shared<CommandQueue>(std::move(stream), grace);
    return {CommandSender(queue), CommandReceiver(queue)};
}

}  // namespace sdk
