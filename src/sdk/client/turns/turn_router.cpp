#include "sdk/client/turns/turn_router.hpp"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace sdk {
namespace {

using Clock = std::chrono::steady_clock;

// A run of drops is reported once it has had a second to end, and never sooner than this after the last report.
constexpr auto kFirstReport = std::chrono::seconds(1);
constexpr auto kReportEvery = std::chrono::seconds(10);

std::string mib(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

SdkError answer_beyond_budget() {
    return SdkError::session("the turn's answer grew beyond " + mib(kUpdateBudget) + ": the prompt gives its turn up");
}

// The watcher is told, while a sender waits for room on the stream, that the agent is held up.
class HeldUp {
public:
    explicit HeldUp(StreamWatcher* watcher) : watcher_(watcher) {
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

void TurnRouter::begin(TurnReader reader, std::shared_ptr<const WrittenAt> written) {
    running_.written = std::move(written);
    if (auto* prompt = std::get_if<PromptReader>(&reader)) {
        running_.reader.emplace<Collecting>(TurnText(), std::move(*prompt));
    } else {
        running_.reader.emplace<StreamReader>(std::move(std::get<StreamReader>(reader)));
        stream_turns_ = true;
    }
}

void TurnRouter::begin_request(std::shared_ptr<const WrittenAt> written) {
    // Numbers that name no claim are skipped as the count wraps.
    if (++last_claim_ == StreamEntry::kKept) last_claim_ = StreamEntry::kBetween + 1;
    running_.written = std::move(written);
    running_.reader.emplace<Requested>(last_claim_);
    readers_->waiting_for(last_claim_);
}

void TurnRouter::end_request() {
    if (!std::holds_alternative<Requested>(running_.reader)) return;
    stop_running();
    readers_->waiting_for(StreamEntry::kKept);  // what it kept gives way from now on, unless somebody reads
}

void TurnRouter::stop_running() {
    running_.reader.emplace<std::monostate>();
    running_.written.reset();
}

std::optional<StreamEntry> TurnRouter::to_stream(StreamEntry entry) {
    std::vector<StreamEntry> gone;  // destroyed after the channel's lock
    auto offered = read() ? stream_.try_send(std::move(entry))
                          : stream_.try_send_making_room(std::move(entry), rt::Room::Bound, may_go(), gone);
    note_dropped(gone.size());
    if (!offered && offered.error().reason != rt::TrySendError::Closed) return std::move(offered.error().value);
    return std::nullopt;
}

void TurnRouter::to_stream_or_drop(StreamEntry entry) {
    std::vector<StreamEntry> gone;
    auto offered = stream_.try_send_making_room(std::move(entry), rt::Room::Budget, may_go(), gone);
    note_dropped(gone.size() + (!offered && offered.error().reason != rt::TrySendError::Closed ? 1 : 0));
}

void TurnRouter::collect(Collecting& collecting, UpdateItem item) {
    if (collecting.failed || collecting.reader.caller->has_gone()) return;
    collecting.text.take(std::move(item));
    if (collecting.text.text().size() <= kUpdateBudget) return;
    collecting.failed = true;
    collecting.text = TurnText();
    (void)collecting.reader.answer.send(std::unexpected(answer_beyond_budget()));
}

std::optional<StreamEntry> TurnRouter::offer(UpdateItem item, LineEnd line) {
    // The running turn's from the first line read after its request went out.
    if (running_.written && running_.written->before(line)) {
        if (auto* collecting = std::get_if<Collecting>(&running_.reader)) {
            collect(*collecting, std::move(item));
            return std::nullopt;
        }
        // Whatever comes after the end of a turn comes after it on the stream too.
        if (waiting_end_) return StreamEntry(std::move(item), StreamEntry::kKept);
        if (std::holds_alternative<StreamReader>(running_.reader))
            return to_stream(StreamEntry(std::move(item), StreamEntry::kKept));
        if (const auto* requested = std::get_if<Requested>(&running_.reader))
            return to_stream(StreamEntry(std::move(item), requested->claim));
    }
    // Between turns.
    if (waiting_end_) return StreamEntry(std::move(item), StreamEntry::kBetween);
    if (read()) return to_stream(StreamEntry(std::move(item), StreamEntry::kBetween));
    to_stream_or_drop(StreamEntry(std::move(item), StreamEntry::kBetween));
    return std::nullopt;
}

void TurnRouter::end(TurnOutcome outcome) {
    Running running(std::move(running_));
    stop_running();
    if (auto* collecting = std::get_if<Collecting>(&running.reader)) {
        auto& answer = collecting->reader.answer;
        if (outcome.error) {
            (void)answer.send(std::unexpected(std::move(*outcome.error)));
        } else if (outcome.stop_reason && !collecting->failed) {
            collecting->text.take(TurnEnd{std::move(outcome.stop_reason)});
            (void)answer.send(std::move(collecting->text));
        }
        // Neither: the answer goes unsent, which the prompt reads as its reply dropped.
    } else if (auto* reader = std::get_if<StreamReader>(&running.reader);
               reader && (outcome.stop_reason || outcome.error)) {
        // A reply lost with the connection puts nothing on the stream: its end tells the reader.
        TurnEnd end{std::move(outcome.stop_reason), std::move(outcome.error), std::move(reader->turn)};
        waiting_end_ = to_stream(StreamEntry(std::move(end), StreamEntry::kKept));
    }
}

rt::Task<void> TurnRouter::send_held(StreamEntry entry) {
    HeldUp held(watcher_.get());
    (void)co_await stream_.send(std::move(entry));  // a gone reader takes nothing: dropped
}

rt::Task<void> TurnRouter::send_waiting_end() {
    if (auto end = take_waiting_end()) co_await send_held(std::move(*end));
}

rt::Task<void> TurnRouter::send_waiting(StreamEntry entry) {
    co_await send_waiting_end();
    co_await send_held(std::move(entry));
}

std::optional<Clock::duration> TurnRouter::report_wanted() {
    dropped_ += readers_->take_gone();
    if (dropped_ == 0 || std::exchange(report_pending_, true)) return std::nullopt;
    Clock::duration wait = kFirstReport;
    if (last_report_) wait = std::max(wait, *last_report_ + kReportEvery - Clock::now());
    return wait;
}

void TurnRouter::report_dropped(bool late) {
    if (late) report_pending_ = false;
    dropped_ += readers_->take_gone();
    if (dropped_ == 0) return;
    last_report_ = Clock::now();
    std::string line = "velotra-sdk: dropped " + std::to_string(std::exchange(dropped_, 0)) +
                       " session updates that nobody has read, to keep the stream of updates within " +
                       mib(kUpdateBudget) + ": no call waited for them, and recv_update() has not been called\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace sdk
