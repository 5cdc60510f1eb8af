/*
 * Gathers one turn's answer text from update items taken one at a time and makes it into at most
 * one assistant `Message`. The first `TextDelta` sets `text_seen_`, and from then on
 * `ThoughtDelta` text is no longer added. `into_messages` moves the text and stop reason out, so
 * it belongs after the `TurnEnd`.
 */
#include "sdk/client/updates/turn_text.hpp"

#include <variant>

namespace sdk {

bool TurnText::take(UpdateItem&& item) {
    if (auto* delta = std::get_if<TextDelta>(&item)) {
        text_seen_ = true;
        // Text is empty only when no thought came first; after thoughts, the first message chunk
        // is appended behind them.
        if (text_.empty())
            text_ = std::move(delta->text);  // the common first chunk: no copy
        else
            text_ += delta->text;
    } else if (auto* thought = std::get_if<ThoughtDelta>(&item)) {
        if (!text_seen_) text_ += thought->text;
    } else if (auto* end = std::get_if<TurnEnd>(&item)) {
        stop_reason_ = std::move(end->stop_reason);
        return true;
    }
    return false;
}

std::vector<Message> TurnText::into_messages(std::string session_id) && {
    std::vector<Message> out;
    if (text_.empty()) return out;
    Message message;
    message.role = MessageRole::Assistant;
    message.content.push_back(
        ContentBlock{ContentType::Text, std::move(text_), std::nullopt, std::nullopt, std::nullopt});
    message.session_id = std::move(session_id);
    message.stop_reason = std::move(stop_reason_);
    out.push_back(std::move(message));
    return out;
}

}  // namespace sdk
