#include "sdk/client/streaming.hpp"

#include <utility>
#include <variant>

#include "py/python.hpp"
#include "sdk/client/sessions.hpp"
#include "sdk/client/update_python.hpp"
#include "sdk/errors/outcome.hpp"

namespace sdk {
namespace {

using UpdatesGuard = ReceivedUpdate::UpdatesGuard;
using ReplyGuard = ReceivedUpdate::ReplyGuard;

SdkError not_initialized() { return SdkError::connection("update channel not initialized"); }

bool is_turn_end(const ClientUpdate& update) { return std::holds_alternative<TurnEnd>(update.item); }

// ---- the start of a prompt, shared by `prompt` and `send_prompt` ---------------------------------------

struct StartedPrompt {
    std::string session_id;
    ReplyReceiver<void> reply;
};

// Chooses the session and queues the prompt; the command loop writes the turn's number into `ticket`.
rt::Task<SdkResult<StartedPrompt>> start_prompt(const ClientSlots& slots, PromptArgs args,
                                                std::shared_ptr<TurnTicket> ticket) {
    std::optional<CommandSender> tx;
    std::optional<std::string> session_id = std::move(args.session_id);
    {
        auto state = co_await slots.state->lock();
        if (!state->connected) co_return std::unexpected(SdkError::connection("client not connected"));
        if (!state->connected->initialized) co_return std::unexpected(SdkError::connection("client not initialized"));
        tx.emplace(state->connected->command_tx);
        if (!session_id) session_id = state->connected->default_session;
    }
    if (!session_id) {
        // A prompt that names no session while the client has none yet: a new one, which becomes the default.
        auto created = co_await new_session(slots.state, std::nullopt, std::nullopt, std::nullopt);
        if (!created) co_return std::unexpected(std::move(created.error()));
        session_id = std::move(*created);
    }
    auto [reply_tx, reply_rx] = rt::oneshot<SdkResult<void>>();
    ClientCommand command = commands::Prompt{*session_id, std::move(args.text), std::move(args.content_json),
                                             std::move(reply_tx), std::move(ticket)};
    if (auto queued = co_await queue_command(*tx, std::move(command)); !queued)
        co_return std::unexpected(std::move(queued.error()));
    co_return StartedPrompt{std::move(*session_id), std::move(reply_rx)};
}

// Marks a prompt's turn abandoned when the call goes before it has read the turn (it was cancelled), so that
// later prompts drop the rest of that turn rather than keep it for a reader that is gone.
class TurnClaim {
public:
    TurnClaim(std::shared_ptr<UpdateSlot> slot, std::shared_ptr<const TurnTicket> ticket)
        : slot_(std::move(slot)), ticket_(std::move(ticket)) {}
    TurnClaim(const TurnClaim&) = delete;
    TurnClaim& operator=(const TurnClaim&) = delete;
    ~TurnClaim() {
        if (ticket_) slot_->abandoned.add(std::move(ticket_));
    }
    void read() { ticket_.reset(); }

private:
    std::shared_ptr<UpdateSlot> slot_;
    std::shared_ptr<const TurnTicket> ticket_;
};

// ---- the parked reply --------------------------------------------------------------------------------

// Whether the end of `turn` settles the parked reply: the reply answers that turn (or one already over).
// A reply of a later turn, or of one not started yet, stays parked for its own turn's end.
bool settled_by(const ParkedReply& parked, std::uint64_t turn) {
    const std::uint64_t number = parked.ticket ? parked.ticket->number.load(std::memory_order_acquire) : 0;
    return number != 0 && number <= turn;
}

// Takes the reply if it has come (or its sender has gone); false while it may still come.
bool receive_now(ParkedReply& parked) {
    if (parked.received) return true;
    auto reply = parked.rx.try_recv();
    if (reply)
        parked.received.emplace(std::move(*reply));
    else if (reply.error() == rt::TryRecvError::Closed)
        parked.received.emplace(std::nullopt);
    return parked.received.has_value();
}

// Waits for the reply. The command loop sends it right after the turn's end, so this wait is short.
rt::Task<void> receive(ParkedReply& parked) {
    if (parked.received) co_return;
    auto reply = co_await parked.rx.recv();
    if (reply)
        parked.received.emplace(std::move(*reply));
    else
        parked.received.emplace(std::nullopt);
}

// At its turn's end: the reply's error, if it carries one. A reply dropped unsent is no error there.
std::optional<SdkError> turn_end_error(const ParkedReply& parked) {
    if (parked.received && *parked.received && !**parked.received) return (**parked.received).error();
    return std::nullopt;
}

// At the end of the stream (the agent or the connection is gone): the turn's error, and a reply that never
// came was lost with the connection.
std::optional<SdkError> stream_end_error(ParkedReply& parked) {
    if (!receive_now(parked) || !*parked.received) return SdkError::connection("prompt reply dropped");
    if (!**parked.received) return (**parked.received).error();
    return std::nullopt;
}

// The result at the end of the stream, with the reply slot held: None, or the parked turn's error once.
ReceivedUpdate at_stream_end(UpdatesGuard updates, ReplyGuard reply) {
    if (!*reply) return ReceivedUpdate(std::move(updates), std::nullopt);
    ParkedReply parked = std::move(**reply);
    reply->reset();
    auto error = stream_end_error(parked);
    return ReceivedUpdate(std::move(updates), std::nullopt, std::move(reply), std::move(parked), std::move(error));
}

// The result for a turn's end, with the reply slot held and a reply it settles received.
ReceivedUpdate at_turn_end(UpdatesGuard updates, ClientUpdate end, ReplyGuard reply) {
    if (!*reply || !settled_by(**reply, end.turn)) return ReceivedUpdate(std::move(updates), std::move(end));
    ParkedReply parked = std::move(**reply);
    reply->reset();
    auto error = turn_end_error(parked);
    return ReceivedUpdate(std::move(updates), std::move(end), std::move(reply), std::move(parked), std::move(error));
}

}  // namespace

// ---- results -------------------------------------------------------------------------------------------

py::Result<py::Object> PromptAnswer::into_python() && {
    return prompt_messages(std::move(text), std::move(session_id));
}

ReceivedUpdate::ReceivedUpdate(UpdatesGuard updates, std::optional<ClientUpdate> item, ReplyGuard reply_slot,
                               std::optional<ParkedReply> reply, std::optional<SdkError> error)
    : updates_(std::move(updates)),
      reply_slot_(std::move(reply_slot)),
      item_(std::move(item)),
      reply_(std::move(reply)),
      error_(std::move(error)) {}

ReceivedUpdate::ReceivedUpdate(ReceivedUpdate&& o) noexcept
    : updates_(std::move(o.updates_)),
      reply_slot_(std::move(o.reply_slot_)),
      item_(std::exchange(o.item_, std::nullopt)),
      reply_(std::exchange(o.reply_, std::nullopt)),
      error_(std::exchange(o.error_, std::nullopt)) {}

ReceivedUpdate::~ReceivedUpdate() {
    // Both slots are still held: the item goes back in front of everything, the reply back to its slot.
    if (item_) (*updates_)->held.push_front(std::move(*item_));
    if (reply_) *reply_slot_ = std::move(*reply_);
}

py::Result<py::Object> ReceivedUpdate::into_python() && {
    if (error_) return py::fail(into_py_err(SdkError(*error_)));
    if (!item_) return py::Object::borrow(Py_None);
    return session_update_object(UpdateItem(item_->item));
}

py::Result<py::Object> ReceivedUpdate::into_python_delivered() && {
    std::optional<ClientUpdate> item = std::exchange(item_, std::nullopt);
    std::optional<SdkError> error = std::exchange(error_, std::nullopt);
    delivered();
    if (error) return py::fail(into_py_err(std::move(*error)));
    if (!item) return py::Object::borrow(Py_None);
    return session_update_object(std::move(item->item));
}

void ReceivedUpdate::delivered() noexcept {
    item_.reset();
    reply_.reset();
    error_.reset();
    // The next call need not wait for anything more of this one.
    reply_slot_.unlock();
    updates_.unlock();
}

// ---- the three calls -----------------------------------------------------------------------------------

rt::Task<SdkResult<PromptAnswer>> prompt(ClientSlots slots, std::string text, std::optional<std::string> session_id,
                                         std::optional<std::string> content_json) {
    auto ticket = std::make_shared<TurnTicket>();
    PromptArgs args{std::move(text), std::move(session_id), std::move(content_json)};
    auto started = co_await start_prompt(slots, std::move(args), ticket);
    if (!started) co_return std::unexpected(std::move(started.error()));
    TurnClaim claim(slots.updates, ticket);
    PromptAnswer answer{TurnText(), std::move(started->session_id)};
    {
        auto updates = co_await slots.updates->receiver.lock();
        if (!*updates) co_return std::unexpected(not_initialized());
        (void)co_await read_turn_there(**updates, slots.updates->abandoned, *ticket, answer.text);
        claim.read();
    }
    auto reply = co_await started->reply.recv();
    if (!reply) co_return std::unexpected(SdkError::connection("prompt reply dropped"));
    if (!*reply) co_return std::unexpected(std::move(reply->error()));
    co_return std::move(answer);
}

rt::Task<SdkResult<void>> send_prompt(ClientSlots slots, std::string text, std::optional<std::string> session_id,
                                      std::optional<std::string> content_json) {
    auto ticket = std::make_shared<TurnTicket>();
    PromptArgs args{std::move(text), std::move(session_id), std::move(content_json)};
    auto started = co_await start_prompt(slots, std::move(args), ticket);
    if (!started) co_return std::unexpected(std::move(started.error()));
    ParkedReply parked{std::move(started->reply), std::move(ticket), std::nullopt};
    std::optional<ParkedReply> replaced;  // its turn's reply is then discarded when it comes
    {
        auto slot = co_await slots.prompt_reply->lock();
        replaced = std::exchange(*slot, std::move(parked));
    }
    co_return SdkResult<void>();
}

std::optional<SdkResult<ReceivedUpdate>> try_recv_update(const ClientSlots& slots) {
    auto updates = slots.updates->receiver.try_lock();
    if (!updates) return std::nullopt;
    if (!**updates) return SdkResult<ReceivedUpdate>(std::unexpected(not_initialized()));
    UpdateSource& source = ***updates;
    auto taken = take_update(source, slots.updates->abandoned);
    if (!taken && taken.error() == NoUpdate::Empty) return std::nullopt;
    if (taken && !is_turn_end(*taken))
        return SdkResult<ReceivedUpdate>(std::in_place, std::move(*updates), std::move(*taken));
    // The end of a turn or of the stream may settle the parked reply.
    auto reply = slots.prompt_reply->try_lock();
    if (!taken) {
        if (!reply) return std::nullopt;
        return SdkResult<ReceivedUpdate>(at_stream_end(std::move(*updates), std::move(*reply)));
    }
    if (!reply || (**reply && settled_by(***reply, taken->turn) && !receive_now(***reply))) {
        source.held.push_front(std::move(*taken));
        return std::nullopt;
    }
    return SdkResult<ReceivedUpdate>(at_turn_end(std::move(*updates), std::move(*taken), std::move(*reply)));
}

namespace {

rt::Task<SdkResult<ReceivedUpdate>> wait_update(ClientSlots slots) {
    auto updates = co_await slots.updates->receiver.lock();
    if (!*updates) co_return std::unexpected(not_initialized());
    UpdateSource& source = **updates;
    std::optional<ClientUpdate> update;
    if (auto taken = take_update(source, slots.updates->abandoned))
        update = std::move(*taken);
    else if (taken.error() == NoUpdate::Empty)
        update = co_await next_update(source);
    if (update && !is_turn_end(*update)) co_return ReceivedUpdate(std::move(updates), std::move(update));
    const bool stream_ended = !update;
    if (!stream_ended) note_taken(source, slots.updates->abandoned, *update);
    // The end of a turn stays at the head while the reply it settles is awaited: a cancellation loses nothing.
    const std::uint64_t turn = stream_ended ? 0 : update->turn;
    if (!stream_ended) source.held.push_front(std::move(*update));
    auto reply = co_await slots.prompt_reply->lock();
    if (stream_ended) co_return at_stream_end(std::move(updates), std::move(reply));
    if (*reply && settled_by(**reply, turn)) co_await receive(**reply);
    ClientUpdate end = std::move(source.held.front());
    source.held.pop_front();
    co_return at_turn_end(std::move(updates), std::move(end), std::move(reply));
}

rt::Task<SdkResult<ReceivedUpdate>> ready_update(SdkResult<ReceivedUpdate> ready) { co_return std::move(ready); }

}  // namespace

rt::Task<SdkResult<ReceivedUpdate>> recv_update(ClientSlots slots) {
    if (auto ready = try_recv_update(slots)) return ready_update(std::move(*ready));
    return wait_update(std::move(slots));
}

}  // namespace sdk
