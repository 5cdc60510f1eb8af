#include "sdk/client/turns/prompts.hpp"

#include <utility>
#include <variant>

#include "py/python.hpp"
#include "sdk/client/sessions/sessions.hpp"
#include "sdk/client/updates/update_python.hpp"
#include "sdk/errors/outcome.hpp"

namespace sdk {
namespace {

SdkError not_initialized() { return SdkError::connection("update channel not initialized"); }

struct PromptArgs {
    std::string text;
    std::optional<std::string> session_id;
    std::optional<std::string> content_json;
};

// Chooses the session and queues the prompt for `reader` and `caller`; returns the session. The prompt is queued under
// the state's lock, which calls take in the order they were made, so that its place is its call's. Making the
// client's first session waits for the commands before it: `may_wait` false refuses that.
rt::Task<SdkResult<std::string>> start_prompt(const ClientSlots& slots, PromptArgs args, TurnReader reader,
                                              std::shared_ptr<TurnCaller> caller, bool may_wait = true) {
    std::optional<std::string> session_id = std::move(args.session_id);
    for (;;) {
        {
            auto state = co_await slots.state->lock();
            if (!state->connected) co_return std::unexpected(SdkError::connection("client not connected"));
            if (!state->connected->initialized)
                co_return std::unexpected(SdkError::connection("client not initialized"));
            if (!session_id) session_id = state->connected->default_session;
            if (session_id) {
                ClientCommand command = commands::Prompt{*session_id, std::move(args.text),
                                                         std::move(args.content_json), std::move(reader), caller};
                if (auto queued = state->connected->commands.push(std::move(command)); !queued)
                    co_return std::unexpected(std::move(queued.error()));
                co_return std::move(*session_id);
            }
        }
        // A prompt that names no session while the client has none yet: a new one, which becomes the default.
        if (!may_wait) co_return std::unexpected(waits_for_itself());
        auto created = co_await new_session(slots.state, caller, std::nullopt, std::nullopt, std::nullopt);
        if (!created) co_return std::unexpected(std::move(created.error()));
        session_id = std::move(*created);
    }
}

// Tells the command loop that a prompt has gone (its caller cancelled it, or it is over): a prompt not yet sent leaves
// the queue, the turn of one that was is cancelled, and the rest of its turn is dropped as it comes.
struct Leaving {
    std::shared_ptr<TurnCaller> caller;
    ~Leaving() { caller->give_up(); }
};

}  // namespace

// ---- results -------------------------------------------------------------------------------------------

py::Result<py::Object> PromptAnswer::into_python() && {
    return prompt_messages(std::move(text), std::move(session_id));
}

ReceivedUpdate::ReceivedUpdate(Slot slot, rt::Taken<StreamEntry> item, std::shared_ptr<LatestStreamTurn> latest)
    : slot_(std::move(slot)), item_(std::move(item)), latest_(std::move(latest)) {
    // The end of a turn settles that turn, and raises its error when it is the latest's; the end of the stream before
    // the latest turn's end means that its reply was lost.
    if (const auto* end = item_ ? item_->turn_end() : nullptr) {
        settles_ = end->turn;
        if (settles_ && settles_ == latest_->unsettled()) error_ = end->error;
    } else if (!item_) {
        settles_ = latest_->unsettled();
        if (settles_) error_ = SdkError::connection("prompt reply dropped");
    }
}

ReceivedUpdate::~ReceivedUpdate() = default;

py::Result<py::Object> ReceivedUpdate::into_python() && {
    if (error_) return py::fail(into_py_err(SdkError(*error_)));
    if (!item_) return py::Object::borrow(Py_None);
    return session_update_object(item_->copy());
}

py::Result<py::Object> ReceivedUpdate::into_python_delivered() && {
    std::optional<UpdateItem> item;
    if (item_) item.emplace(std::move(*item_).take());
    std::optional<SdkError> error = std::exchange(error_, std::nullopt);
    delivered();
    if (error) return py::fail(into_py_err(std::move(*error)));
    if (!item) return py::Object::borrow(Py_None);
    return session_update_object(std::move(*item));
}

void ReceivedUpdate::delivered() noexcept {
    item_.delivered();
    if (settles_) latest_->settle(std::exchange(settles_, nullptr));
    error_.reset();
    slot_.unlock();  // the next call need not wait for anything more of this one
}

// ---- the three calls -----------------------------------------------------------------------------------

rt::Task<SdkResult<PromptAnswer>> prompt(ClientSlots slots, std::shared_ptr<TurnCaller> caller, std::string text,
                                         std::optional<std::string> session_id,
                                         std::optional<std::string> content_json) {
    auto [answer_tx, answer_rx] = rt::oneshot<SdkResult<TurnText>>();
    Leaving leaving{std::move(caller)};
    PromptArgs args{std::move(text), std::move(session_id), std::move(content_json)};
    TurnReader reader = PromptReader{std::move(answer_tx), leaving.caller};  // named: see rt/task.hpp on g++ 12
    auto session = co_await start_prompt(slots, std::move(args), std::move(reader), leaving.caller);
    if (!session) co_return std::unexpected(std::move(session.error()));
    auto answer = co_await answer_rx.recv();
    if (!answer) co_return std::unexpected(SdkError::connection("prompt reply dropped"));
    if (!*answer) co_return std::unexpected(std::move(answer->error()));
    co_return PromptAnswer{std::move(**answer), std::move(*session)};
}

rt::Task<SdkResult<void>> send_prompt(ClientSlots slots, std::shared_ptr<TurnCaller> caller, std::string text,
                                      std::optional<std::string> session_id, std::optional<std::string> content_json,
                                      bool may_wait) {
    auto turn = std::make_shared<const StreamTurn>();
    // The latest from before the prompt is queued (its turn's end can come right after), given back with the command
    // if the prompt is never sent.
    LatestClaim claim(slots.latest, turn);
    PromptArgs args{std::move(text), std::move(session_id), std::move(content_json)};
    TurnReader reader = StreamReader{std::move(turn), std::move(claim)};  // named: see rt/task.hpp on g++ 12
    auto session = co_await start_prompt(slots, std::move(args), std::move(reader), std::move(caller), may_wait);
    if (!session) co_return std::unexpected(std::move(session.error()));
    co_return SdkResult<void>();
}

std::optional<SdkResult<ReceivedUpdate>> try_recv_update(const ClientSlots& slots) {
    auto slot = slots.updates->receiver.try_lock();
    if (!slot) return std::nullopt;
    slots.updates->adopt(**slot);
    if (!**slot) return SdkResult<ReceivedUpdate>(std::unexpected(not_initialized()));
    auto taken = (**slot)->try_take();
    if (!taken && taken.error() == rt::TryRecvError::Empty) return std::nullopt;
    rt::Taken<StreamEntry> item = taken ? std::move(*taken) : rt::Taken<StreamEntry>();
    return SdkResult<ReceivedUpdate>(std::in_place, std::move(*slot), std::move(item), slots.latest);
}

rt::Task<SdkResult<ReceivedUpdate>> recv_update(ClientSlots slots, bool may_wait) {
    if (!may_wait) {
        if (auto ready = try_recv_update(slots)) co_return std::move(*ready);
        co_return std::unexpected(waits_for_itself());
    }
    auto slot = co_await slots.updates->receiver.lock();
    slots.updates->adopt(*slot);
    if (!*slot) co_return std::unexpected(not_initialized());
    auto item = co_await (*slot)->take();
    co_return ReceivedUpdate(std::move(slot), std::move(item), std::move(slots.latest));
}

}  // namespace sdk
