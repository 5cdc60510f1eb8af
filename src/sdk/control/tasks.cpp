#include "sdk/control/tasks.hpp"

#include <cstddef>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/fd_stream.hpp"
#include "rt/time.hpp"
#include "sdk/control/request_id.hpp"
#include "sdk/control/wire.hpp"
#include "text/line_buffer.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace sdk::control {
namespace {

constexpr std::size_t read_buffer_size = 64 * 1024;

// Hands `data` to the request whose id is `request_id`, if one waits for it.
void answer_pending(ControlState& state, std::string_view request_id, std::string data) {
    const auto number = parse_request_id(request_id);
    if (!number) return;
    auto waiter = state.take_pending(*number);
    if (!waiter) return;
    (void)waiter->send(std::move(data));  // a request that has just given up drops the answer
}

void report_skipped_line() {
    const std::string line = "velotra-sdk: skipped a control line longer than " +
                             std::to_string(max_incoming_line / (1024 * 1024)) + " MiB\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// What becomes of one line: a control answer goes to its request, and every line to the incoming queue, which may
// have no room for it.
enum class Taken { Handled, Waits, Invalid };

class LineReader {
public:
    LineReader(std::shared_ptr<ControlState> state, std::shared_ptr<Reading> reading, rt::Sender<IncomingLine> lines)
        : state_(std::move(state)), reading_(std::move(reading)), lines_(std::move(lines)) {}

    // Handles `line` of `buffer` without waiting; a line that finds no room in the queue waits in the reader, to be
    // sent with `send_waiting`. Nobody left to read the lines (a later `start` replaced the queue): the line is
    // dropped, and reading goes on. A line too long to keep is skipped, an answer in it with it.
    Taken take(text::LineBuffer& buffer, const text::Line& line) {
        if (line.too_long) {
            report_skipped_line();
            return Taken::Handled;
        }
        if (!text::is_valid_utf8(line.text)) return Taken::Invalid;
        const std::string_view trimmed = text::trim_white_space(line.text);
        if (trimmed.empty()) return Taken::Handled;
        if (auto control = parse_control_line(trimmed))
            answer_pending(*state_, control->request_id, std::move(control->data));
        const std::size_t weight = incoming_slot_weight + buffer.share_cost();
        waiting_ = IncomingLine{buffer.share(trimmed), weight};
        auto queued = lines_.try_send_from(waiting_);
        return queued || queued.error() == rt::TrySendError::Closed ? Taken::Handled : Taken::Waits;
    }

    // Waits for room for the line `take` kept. Whatever held it back (the count, the budget, or the budget reached
    // while it waits), no answer reaches a request until lines are read: the timer watches the wait.
    rt::Task<void> send_waiting() {
        reading_->holding_up();
        (void)co_await lines_.send(std::move(waiting_));
    }

private:
    std::shared_ptr<ControlState> state_;
    std::shared_ptr<Reading> reading_;
    rt::Sender<IncomingLine> lines_;
    IncomingLine waiting_;
};

// Ends a task with the frame that holds this.
class StopAtEnd {
public:
    explicit StopAtEnd(rt::TaskHandle task) noexcept : task_(std::move(task)) {}
    StopAtEnd(const StopAtEnd&) = delete;
    StopAtEnd& operator=(const StopAtEnd&) = delete;
    ~StopAtEnd() { task_.abort(); }

private:
    rt::TaskHandle task_;
};

// A second at a time while the reader is held up: a second through which the reader stayed held up and no line was
// taken fails the waiting requests (and makes later ones fail as they are made, until a line is read). A second that
// saw a read, or a new hold-up, starts the next; once the reader is let in, the timer sleeps until it is held up again.
// At most one wake-up a second while held up, nothing while the lines flow.
rt::Task<void> watch_reading(std::shared_ptr<ControlState> state, std::shared_ptr<Reading> reading,
                             rt::BoundControl<IncomingLine> queue) {
    std::vector<std::pair<ControlState::PendingSender, SdkError>> failed;
    for (;;) {
        co_await reading->hold_up_began.wait();
        for (bool held_up = true; held_up;) {
            const Reading::Counts seen = reading->counts();
            co_await rt::sleep_for(no_read_limit);
            held_up = state->take_unread(*reading, queue, seen, failed);
            for (auto& [sender, error] : failed) (void)sender.send(std::unexpected(std::move(error)));
            failed.clear();
        }
    }
}

}  // namespace

rt::Task<void> writer_task(std::shared_ptr<rt::FdStream> stream, rt::Receiver<OutgoingLine> lines) {
    struct CloseAtEnd {
        rt::FdStream& stream;
        ~CloseAtEnd() { stream.close(); }  // however the task ends: `stop` holds the stream too
    } closing{*stream};
    // A line that fails, and those still queued, go with the task unwritten: their requests fail (see AnswerClaim).
    while (auto line = co_await lines.recv()) {
        // A request whose caller has given up, or that has ended otherwise, is not sent: it goes here, its claim with
        // it.
        if (line->caller && line->caller->has_gone()) continue;
        if (!line->claim.begin_writing()) continue;
        // The encoder leaves room for the line feed: one write per line, flushed before the next is taken.
        std::string& text = line->text;
        text.push_back('\n');
        if (!co_await stream->write_all(std::as_bytes(std::span(text.data(), text.size())))) co_return;
        line->claim.written();
    }
}

rt::Task<void> reader_task(rt::Descriptor fd, std::shared_ptr<ControlState> state, std::shared_ptr<Reading> reading,
                           rt::Sender<IncomingLine> lines) {
    auto stream = rt::FdStream::open(std::move(fd));
    if (!stream) co_return;
    // The timer that fails the requests once nobody reads watches this reader's waits: it goes with the reader.
    const StopAtEnd timer(rt::spawn(watch_reading(state, reading, lines.bound_control())));
    LineReader reader(std::move(state), std::move(reading), std::move(lines));
    // Lines go on to the queue in the buffer they were read into: no copy, no allocation per line.
    text::LineBuffer buffer(read_buffer_size, 0, max_incoming_line);
    for (;;) {
        auto n = co_await stream->read_some(std::as_writable_bytes(buffer.read_area()));
        if (!n) co_return;
        const bool ended = *n == 0;
        if (!ended) buffer.commit(*n);
        for (;;) {
            auto line = ended ? buffer.take_last_line() : buffer.next_line();
            if (!line) break;
            const Taken taken = reader.take(buffer, *line);
            if (taken == Taken::Invalid) co_return;
            if (taken == Taken::Waits) co_await reader.send_waiting();
        }
        if (ended) co_return;
    }
}

}  // namespace sdk::control
