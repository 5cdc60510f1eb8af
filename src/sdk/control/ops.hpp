#pragma once
// The native operations behind NativeControlProtocol's awaitable methods; no Python in here.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rt/caller.hpp"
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

// Once every `start` called before it is done: clears `running` and drops the writer queue's sending end (later
// sends are refused); stops the reader; lets the writer write every line queued, by sends under way too, then
// close its descriptor; waits for both to end.
rt::Task<void> stop(Cells cells);

rt::Task<bool> is_running(std::shared_ptr<ControlState> state);

// Sends a request with a fresh "sdk_N" id and waits up to 30 seconds for the agent's answer data. Once `caller`
// (none: one that never gives up) has given up, a line not written yet is never written. While the agent's unread
// lines hold the reader up at the incoming queue's budget, no answer can come until they are read: once none has been
// read for no_read_limit, the requests that wait fail, and one made while nothing is read since fails at once, unsent.
rt::Task<SdkResult<std::string>> send_request(std::shared_ptr<ControlState> state, std::shared_ptr<rt::Caller> caller,
                                              std::string subtype, std::string data);

// Queues a response to a request of the agent.
rt::Task<SdkResult<void>> send_response(std::shared_ptr<ControlState> state, std::string request_id,
                                        std::string subtype, std::string data);

// A line taken from the incoming queue, with the queue's turn still held until it is delivered. Dropped before
// that (its caller's future was cancelled while the line was on its way), it gives the line back to the head of
// the queue for the next `recv_message` (rt::Taken), so that no line is lost to a cancelled call.
class ReceivedLine {
public:
    ReceivedLine() = default;  // none: never started (Asio also needs default-constructible results)
    ReceivedLine(rt::AsyncMutexGuard turn, rt::Taken<IncomingLine> line)
        : turn_(std::move(turn)), line_(std::move(line)) {}

    // The line; nullptr when the reader is gone and the queue empty.
    const IncomingLine* line() const noexcept { return line_ ? &*line_ : nullptr; }
    // The line has reached its caller: it is no longer given back, and the next call may take its turn.
    void delivered() noexcept {
        line_.delivered();
        turn_.unlock();
    }

private:
    rt::AsyncMutexGuard turn_;
    rt::Taken<IncomingLine> line_;  // destroyed first: given back while the turn is still held
};

// The next line from the agent; nothing when never started or once the reader is gone and the queue empty.
rt::Task<ReceivedLine> recv_message(std::shared_ptr<ControlState> state);

// The same without waiting, for the calling thread: empty when a line would have to be waited for (none is
// queued, or another call holds the queue's turn).
std::optional<ReceivedLine> try_recv_message(const std::shared_ptr<ControlState>& state);

// The Python object is gone: stops its tasks (also those of a `start` still under way). Any thread.
void drop(const Cells& cells);

// Cells for a process forked after `parent` were made. The parent's tasks, queues and waiting requests live on the
// parent's run time, which never runs in the child: they are left behind, never destroyed (see rt/fork.hpp), and
// the child goes on as with a protocol that was never started. Only the request counter carries on.
Cells after_fork(Cells parent);

}  // namespace sdk::control
