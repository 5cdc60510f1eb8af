#pragma once
// The native operations behind NativeControlProtocol's awaitable methods; no Python in here.

#include <cstdint>
#include <memory>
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

// The next line from the agent; nothing when never started or once the reader is gone and the queue empty.
rt::Task<std::optional<std::string>> recv_message(std::shared_ptr<ControlState> state);

// The Python object is gone: stops its tasks (also those of a `start` still under way). Any thread.
void drop(const Cells& cells);

}  // namespace sdk::control
