#include "sdk/client/turns/turn_router.hpp"

#include <utility>

namespace sdk {

void TurnRouter::begin(TurnReader reader) {
    if (auto* prompt = std::get_if<PromptReader>(&reader))
        running_.emplace<Collecting>(TurnText(), std::move(*prompt));
    else
        running_.emplace<StreamReader>(std::move(std::get<StreamReader>(reader)));
}

std::optional<UpdateItem> TurnRouter::to_stream(UpdateItem item, bool waits) {
    auto offered = waits ? stream_.try_send(std::move(item)) : stream_.try_send_within_bound(std::move(item));
    if (!offered && offered.error().reason == rt::TrySendError::Full && waits) return std::move(offered.error().value);
    return std::nullopt;
}

std::optional<UpdateItem> TurnRouter::offer(UpdateItem item) {
    if (auto* collecting = std::get_if<Collecting>(&running_)) {
        if (!collecting->reader.caller->has_gone()) collecting->text.take(std::move(item));
        return std::nullopt;
    }
    if (waiting_end_) return std::nullopt;  // between turns, and the stream is full
    return to_stream(std::move(item), std::holds_alternative<StreamReader>(running_));
}

void TurnRouter::end(TurnOutcome outcome) {
    auto running = std::exchange(running_, std::monostate());
    if (auto* collecting = std::get_if<Collecting>(&running)) {
        auto& answer = collecting->reader.answer;
        if (outcome.error) {
            (void)answer.send(std::unexpected(std::move(*outcome.error)));
        } else if (outcome.stop_reason) {
            collecting->text.take(TurnEnd{std::move(outcome.stop_reason)});
            (void)answer.send(std::move(collecting->text));
        }
        // Neither: the answer goes unsent, which the prompt reads as its reply dropped.
    } else if (auto* reader = std::get_if<StreamReader>(&running); reader && (outcome.stop_reason || outcome.error)) {
        // A reply lost with the connection puts nothing on the stream: its end tells the reader.
        TurnEnd end{std::move(outcome.stop_reason), std::move(outcome.error), std::move(reader->turn)};
        waiting_end_ = to_stream(std::move(end), /*waits=*/true);
    }
}

}  // namespace sdk
