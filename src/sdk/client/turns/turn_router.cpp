#include "sdk/client/turns/turn_router.hpp"

#include <cstdio>
#include <string>
#include <utility>

namespace sdk {
namespace {

std::string mib(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

SdkError answer_beyond_budget() {
    return SdkError::session("the turn's answer grew beyond " + mib(kUpdateBudget) + ": the prompt gives its turn up");
}

// Whether the watcher has been told that the agent waits on the stream at its budget, until the wait ends.
class HeldUp {
public:
    HeldUp(StreamWatcher* watcher, bool held) : watcher_(held ? watcher : nullptr) {
        if (watcher_) watcher_->held_up();
    }
    HeldUp(const HeldUp&) = delete;
    HeldUp& operator=(const HeldUp&) = delete;
    ~HeldUp() {
        if (watcher_) watcher_->let_in();
    }

private:
    StreamWatcher* watcher_;
};

}  // namespace

TurnRouter::~TurnRouter() { report_dropped(); }

void TurnRouter::begin(TurnReader reader) {
    report_dropped();
    if (auto* prompt = std::get_if<PromptReader>(&reader)) {
        running_.emplace<Collecting>(TurnText(), std::move(*prompt));
    } else {
        running_.emplace<StreamReader>(std::move(std::get<StreamReader>(reader)));
        stream_turns_ = true;
    }
}

void TurnRouter::begin_request() {
    report_dropped();
    running_.emplace<Requested>();
}

void TurnRouter::end_request() {
    if (std::holds_alternative<Requested>(running_)) running_.emplace<std::monostate>();
}

std::optional<UpdateItem> TurnRouter::to_stream(UpdateItem item) {
    auto offered = stream_.try_send(std::move(item));
    if (!offered && offered.error().reason != rt::TrySendError::Closed) return std::move(offered.error().value);
    return std::nullopt;
}

void TurnRouter::collect(Collecting& collecting, UpdateItem item) {
    if (collecting.failed || collecting.reader.caller->has_gone()) return;
    collecting.text.take(std::move(item));
    if (collecting.text.text().size() <= kUpdateBudget) return;
    collecting.failed = true;
    collecting.text = TurnText();
    (void)collecting.reader.answer.send(std::unexpected(answer_beyond_budget()));
}

std::optional<UpdateItem> TurnRouter::offer(UpdateItem item) {
    if (auto* collecting = std::get_if<Collecting>(&running_)) {
        collect(*collecting, std::move(item));
        return std::nullopt;
    }
    // Whatever comes after the end of a turn comes after it on the stream too.
    if (waiting_end_) return item;
    if (!std::holds_alternative<std::monostate>(running_) || read()) return to_stream(std::move(item));
    // Between turns, and nobody has read the stream: kept within its budget, and dropped beyond it rather than hold
    // the agent up.
    auto offered = stream_.try_send(std::move(item), rt::Room::Budget);
    if (offered)
        report_dropped();
    else if (offered.error().reason != rt::TrySendError::Closed)
        ++dropped_;
    return std::nullopt;
}

void TurnRouter::end(TurnOutcome outcome) {
    auto running = std::exchange(running_, std::monostate());
    if (auto* collecting = std::get_if<Collecting>(&running)) {
        auto& answer = collecting->reader.answer;
        if (outcome.error) {
            (void)answer.send(std::unexpected(std::move(*outcome.error)));
        } else if (outcome.stop_reason && !collecting->failed) {
            collecting->text.take(TurnEnd{std::move(outcome.stop_reason)});
            (void)answer.send(std::move(collecting->text));
        }
        // Neither: the answer goes unsent, which the prompt reads as its reply dropped.
    } else if (auto* reader = std::get_if<StreamReader>(&running); reader && (outcome.stop_reason || outcome.error)) {
        // A reply lost with the connection puts nothing on the stream: its end tells the reader.
        TurnEnd end{std::move(outcome.stop_reason), std::move(outcome.error), std::move(reader->turn)};
        waiting_end_ = to_stream(std::move(end));
    }
}

rt::Task<void> TurnRouter::send_held(UpdateItem item) {
    HeldUp held(watcher_.get(), stream_.over_budget());
    (void)co_await stream_.send(std::move(item));  // a gone reader takes nothing: dropped
}

rt::Task<void> TurnRouter::send_waiting_end() {
    if (auto end = take_waiting_end()) co_await send_held(std::move(*end));
}

rt::Task<void> TurnRouter::send_waiting(UpdateItem item) {
    co_await send_waiting_end();
    co_await send_held(std::move(item));
}

void TurnRouter::report_dropped(bool late) {
    if (late) report_pending_ = false;
    if (dropped_ == 0) return;
    std::string line =
        "velotra-sdk: dropped " + std::to_string(std::exchange(dropped_, 0)) +
        " session updates that came between turns: nobody has read the stream of updates, and it holds " +
        mib(kUpdateBudget) + " unread\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace sdk
