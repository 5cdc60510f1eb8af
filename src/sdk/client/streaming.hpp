#pragma once
// Prompts and the stream of updates: `prompt` awaits a whole turn, `send_prompt` starts one, and
// `recv_update` hands out its updates one at a time.
//
// Turns are matched: every item carries the turn it belongs to, `prompt` collects its own turn's text and
// leaves other turns' items to their readers, and `recv_update` settles the reply parked by `send_prompt`
// at the end of that reply's own turn only.
#include <optional>
#include <string>

#include "py/error.hpp"
#include "py/object.hpp"
#include "rt/task.hpp"
#include "sdk/client/plain/turn_text.hpp"
#include "sdk/client/state.hpp"
#include "sdk/errors/error.hpp"

namespace sdk {

struct PromptArgs {
    std::string text;
    std::optional<std::string> session_id;
    std::optional<std::string> content_json;
};

// What `prompt` returns: the turn's collected text, which becomes the list of messages only once the
// interpreter lock is held (one Python result per turn).
struct PromptAnswer {
    TurnText text;
    std::string session_id;

    py::Result<py::Object> into_python() &&;
};

// What one `recv_update` took: an item, or the end of the stream; and, at the end of a `send_prompt` turn or
// of the stream, the parked reply it settled. It holds the slots it took them from until it is delivered
// (py::TakesItem: the bridge says so once the result has reached its caller). Dropped before that (the
// future was cancelled, or its result thrown away by a cancellation), it gives everything back: the item to
// the head of the stream, the reply to its slot, so that no update and no reply is lost to a cancellation.
class ReceivedUpdate {
public:
    using UpdatesGuard = rt::Mutex<std::optional<UpdateSource>>::Guard;
    using ReplyGuard = PromptReplySlot::Guard;

    ReceivedUpdate() = default;  // nothing taken (Asio also needs default-constructible results)
    ReceivedUpdate(UpdatesGuard updates, std::optional<ClientUpdate> item, ReplyGuard reply_slot = {},
                   std::optional<ParkedReply> reply = std::nullopt, std::optional<SdkError> error = std::nullopt);
    ReceivedUpdate(ReceivedUpdate&& o) noexcept;
    ReceivedUpdate& operator=(ReceivedUpdate&&) = delete;
    ~ReceivedUpdate();

    // The SessionUpdate, None, or the settled reply's error. What was taken stays here until delivered(),
    // so the result is built from a copy of the item.
    py::Result<py::Object> into_python() &&;
    // The same where the result cannot be thrown away (py::HandsItemOver): the item is moved into it, and
    // everything is delivered at once.
    py::Result<py::Object> into_python_delivered() &&;
    // The result has reached its caller: the slots are let go and nothing is given back.
    void delivered() noexcept;

private:
    UpdatesGuard updates_;
    ReplyGuard reply_slot_;  // released before `updates_`: the slots are taken in the other order
    std::optional<ClientUpdate> item_;
    std::optional<ParkedReply> reply_;
    std::optional<SdkError> error_;
};

rt::Task<SdkResult<PromptAnswer>> prompt(ClientSlots slots, std::string text, std::optional<std::string> session_id,
                                         std::optional<std::string> content_json);
rt::Task<SdkResult<void>> send_prompt(ClientSlots slots, std::string text, std::optional<std::string> session_id,
                                      std::optional<std::string> content_json);

// `recv_update` in two halves. Without waiting: the result when it is there at once (the slot free, an item
// waiting, and at the end of a `send_prompt` turn its reply already sent); nullopt when the call has to wait.
std::optional<SdkResult<ReceivedUpdate>> try_recv_update(const ClientSlots& slots);
// The whole call, waiting as long as it takes; it tries the first half before it waits.
rt::Task<SdkResult<ReceivedUpdate>> recv_update(ClientSlots slots);

}  // namespace sdk
