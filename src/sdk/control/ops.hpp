#pragma once
// The native operations behind NativeControlProtocol's awaitable methods; no Python in here.

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "rt/task.hpp"
#include "sdk/control/state.hpp"
#include "sdk/errors/error.hpp"

namespace sdk::control {

// What the object and its calls share. The object holds one; each call copies it.
struct Cells {
    std::shared_ptr<ControlState> state = std::make_shared<ControlState>();
    std::shared_ptr<TaskCell> tasks = std::make_shared<TaskCell>();
};

// Fresh queues and tasks on `stdin_fd` (written) and `stdout_fd` (read); tasks of this object that own
// one of these descriptors are stopped first. Descriptors that cannot be claimed end their task at once.
rt::Task<void> start(Cells cells, std::int64_t stdin_fd, std::int64_t stdout_fd);

// Clears `running`, drops the writer queue's sending end, stops both tasks and waits for their end.
rt::Task<void> stop(Cells cells);

rt::Task<bool> is_running(std::shared_ptr<ControlState> state);

// Sends a request with a fresh "sdk_N" id and waits up to 30 seconds for the agent's answer data.
rt::Task<SdkResult<std::string>> send_request(std::shared_ptr<ControlState> state, std::string subtype,
                                              std::string data);

// Queues a response to a request of the agent.
rt::Task<SdkResult<void>> send_response(std::shared_ptr<ControlState> state, std::string request_id,
                                        std::string subtype, std::string data);

// A line taken from the incoming queue, with the queue's turn still held until it is claimed. Dropped
// unclaimed (its caller's future was cancelled while the line was on its way), it puts the line back
// for the next `recv_message`, so that no line is lost to a cancelled call.
class ReceivedLine {
public:
    ReceivedLine() = default;  // none: never started (Asio also needs default-constructible results)
    ReceivedLine(std::shared_ptr<IncomingQueue> queue, rt::AsyncMutexGuard turn, std::optional<IncomingLine> line)
        : queue_(std::move(queue)), turn_(std::move(turn)), line_(std::move(line)) {}
    ReceivedLine(ReceivedLine&& o) noexcept
        : queue_(std::move(o.queue_)), turn_(std::move(o.turn_)), line_(std::move(o.line_)) {
        o.line_.reset();
    }
    ReceivedLine& operator=(ReceivedLine&&) = delete;
    ~ReceivedLine() {
        if (!queue_ || !line_) return;
        try {
            queue_->taken.push_front(std::move(*line_));  // before the turn goes with the members
        } catch (const std::bad_alloc&) {
            // Out of memory while giving the line back: it is lost.
        }
    }

    // The line; nothing when the reader is gone and the queue empty.
    const std::optional<IncomingLine>& text() const noexcept { return line_; }
    // The line, now delivered: it is no longer given back.
    std::optional<IncomingLine> claim() && noexcept { return std::exchange(line_, std::nullopt); }

private:
    std::shared_ptr<IncomingQueue> queue_;
    rt::AsyncMutexGuard turn_;
    std::optional<IncomingLine> line_;
};

// The next line from the agent; nothing when never started or once the reader is gone and the queue empty.
rt::Task<ReceivedLine> recv_message(std::shared_ptr<ControlState> state);

// The same without waiting, for the calling thread: empty when a line would have to be waited for (none is
// queued, or another call holds the queue's turn).
std::optional<ReceivedLine> try_recv_message(const std::shared_ptr<ControlState>& state);

// The Python object is gone: stops its tasks (also those of a `start` still under way). Any thread.
void drop(const Cells& cells);

}  // namespace sdk::control
