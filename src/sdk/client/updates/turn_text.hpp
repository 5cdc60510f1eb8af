#pragma once
// The answer text of one prompt turn, collected natively from the update items as `prompt` takes them,
// so that a turn costs one Python result, not one object per update.
//
// Message text is appended as it comes; thought text only until the first message text, so thoughts
// before the answer stand in front of it and later ones are dropped. Every other item is passed over.
#include <optional>
#include <string>
#include <vector>

#include "sdk/client/updates/update.hpp"
#include "sdk/values/message.hpp"

namespace sdk {

class TurnText {
public:
    // Takes one item; true when it was the turn's end, after which nothing more belongs to the turn.
    bool take(UpdateItem&& item);

    const std::string& text() const noexcept { return text_; }
    const std::optional<std::string>& stop_reason() const noexcept { return stop_reason_; }

    // What `prompt` returns: no message when no text was collected, else one assistant message with one
    // text block, the session and the stop reason (when the turn's end carried one).
    std::vector<Message> into_messages(std::string session_id) &&;

private:
    std::string text_;
    bool text_seen_ = false;
    std::optional<std::string> stop_reason_;
};

}  // namespace sdk
