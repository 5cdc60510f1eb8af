#include "sdk/control/tasks.hpp"

#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "rt/fd_stream.hpp"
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
    std::optional<rt::OneshotSender<std::string>> waiter;
    {
        std::lock_guard lock(state.mutex);
        auto it = state.pending.find(*number);
        if (it == state.pending.end()) return;
        waiter.emplace(std::move(it->second));
        state.pending.erase(it);
    }
    (void)waiter->send(std::move(data));  // a request that has just given up drops the answer
}

class LineReader {
public:
    LineReader(std::shared_ptr<ControlState> state, rt::Sender<std::string> lines)
        : state_(std::move(state)), lines_(std::move(lines)) {}

    // False when reading must stop (the line is not UTF-8).
    rt::Task<bool> take(std::string_view line) {
        if (!text::is_valid_utf8(line)) co_return false;
        const std::string_view trimmed = text::trim_white_space(line);
        if (trimmed.empty()) co_return true;
        if (auto control = parse_control_line(trimmed))
            answer_pending(*state_, control->request_id, std::move(control->data));
        // Nobody left to read them (a later `start` replaced the queue): drop the line, read on.
        (void)co_await lines_.send(std::string(trimmed));
        co_return true;
    }

private:
    std::shared_ptr<ControlState> state_;
    rt::Sender<std::string> lines_;
};

}  // namespace

rt::Task<void> writer_task(rt::Descriptor fd, rt::Receiver<std::string> lines) {
    auto stream = rt::FdStream::open(std::move(fd));
    if (!stream) co_return;
    while (auto line = co_await lines.recv()) {
        // The encoder leaves room for the line feed: one write per line, flushed before the next is taken.
        line->push_back('\n');
        auto written = co_await stream->write_all(std::as_bytes(std::span(line->data(), line->size())));
        if (!written) co_return;
    }
}

rt::Task<void> reader_task(rt::Descriptor fd, std::shared_ptr<ControlState> state, rt::Sender<std::string> lines) {
    auto stream = rt::FdStream::open(std::move(fd));
    if (!stream) co_return;
    LineReader reader(std::move(state), std::move(lines));
    text::LineBuffer buffer(read_buffer_size);
    for (;;) {
        auto n = co_await stream->read_some(std::as_writable_bytes(buffer.read_area()));
        if (!n) co_return;
        if (*n == 0) {
            if (auto last = buffer.take_last_line()) co_await reader.take(*last);
            co_return;
        }
        buffer.commit(*n);
        while (auto line = buffer.next_line())
            if (!co_await reader.take(*line)) co_return;
    }
}

}  // namespace sdk::control
