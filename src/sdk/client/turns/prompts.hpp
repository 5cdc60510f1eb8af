#pragma once
// Prompts and the stream of updates: `prompt` awaits a whole turn, `send_prompt` starts one, and `recv_update` hands
// out the stream's updates one at a time.
//
// A `prompt`'s turn is collected where its updates are made (turn_router.hpp) and handed over whole at its end; a
// `send_prompt`'s turn goes to the stream, whose end of turn `recv_update` turns into Done, None, or the error of
// the latest `send_prompt`'s turn.
#include <optional>
#include <string>

#include "py/error.hpp"
#include "py/object.hpp"
#include "rt/channel.hpp"
#include "rt/task.hpp"
#include "sdk/client/state.hpp"
#include "sdk/client/updates/turn_text.hpp"
#include "sdk/errors/error.hpp"

namespace sdk {

// What `prompt` returns: the turn's collected text, which becomes the list of messages only once the interpreter
// lock is held (one Python result per turn).
struct PromptAnswer {
    TurnText text;
    std::string session_id;

    py::Result<py::Object> into_python() &&;
};

// What one `recv_update` took: an item, or the end of the stream, with the stream's slot still held. It is given
// up once delivered (py::TakesItem: the bridge says so once the result has reached its caller); dropped before that
// (the future was cancelled, or its result thrown away by a cancellation), it gives the item back to the head of
// the stream and settles nothing, so that no update and no turn's error is lost to a cancellation.
class ReceivedUpdate {
public:
    using Slot = rt::Mutex<std::optional<UpdateReceiver>>::Guard;

    ReceivedUpdate() = default;  // nothing taken (Asio also needs default-constructible results)
    // `item` empty: the stream has ended.
    ReceivedUpdate(Slot slot, rt::Taken<StreamEntry> item, std::shared_ptr<LatestStreamTurn> latest);
    ReceivedUpdate(ReceivedUpdate&&) noexcept = default;
    ReceivedUpdate& operator=(ReceivedUpdate&&) = delete;
    ~ReceivedUpdate();

    // The SessionUpdate, None, or the latest `send_prompt`'s error. What was taken stays here until delivered(),
    // so the result is built from a copy of the item.
    py::Result<py::Object> into_python() &&;
    // The same where the result cannot be thrown away (py::HandsItemOver): the item is moved into it, and
    // everything is delivered at once.
    py::Result<py::Object> into_python_delivered() &&;
    // The result has reached its caller: the item is kept, the latest turn settled, the slot let go.
    void delivered() noexcept;

private:
    Slot slot_;
    rt::Taken<StreamEntry> item_;  // destroyed first: given back before the slot is let go
    std::shared_ptr<LatestStreamTurn> latest_;
    std::shared_ptr<const StreamTurn> settles_;  // the turn whose end this is, or the latest when the stream ended
    std::optional<SdkError> error_;
};

// Once `caller` has given up, the prompt is never sent if it has not been yet, and its turn is cancelled if it has.
rt::Task<SdkResult<PromptAnswer>> prompt(ClientSlots slots, std::shared_ptr<TurnCaller> caller, std::string text,
                                         std::optional<std::string> session_id,
                                         std::optional<std::string> content_json);
// The same for the stream. `may_wait` false: called where it must not wait for the running turn (DecidingRequests), so
// it fails rather than make the client's first session.
rt::Task<SdkResult<void>> send_prompt(ClientSlots slots, std::shared_ptr<TurnCaller> caller, std::string text,
                                      std::optional<std::string> session_id, std::optional<std::string> content_json,
                                      bool may_wait = true);

// `recv_update` in two halves. Without waiting: the result when it is there at once (the slot free and an item
// waiting, or the stream over); nullopt when the call has to wait.
std::optional<SdkResult<ReceivedUpdate>> try_recv_update(const ClientSlots& slots);
// The whole call, waiting as long as it takes. `may_wait` false: called where nothing more can come while it waits
// (DecidingRequests), so it fails rather than wait when nothing is there at once.
rt::Task<SdkResult<ReceivedUpdate>> recv_update(ClientSlots slots, bool may_wait = true);

}  // namespace sdk
