#pragma once
// The agent process and its connection: `connect` starts the agent and runs the connection in a background
// task until the handshake is reported; `disconnect` stops the command loop and the agent; `capabilities`
// and `agent_info` read what `connect` stored.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "py/async_call.hpp"
#include "rt/task.hpp"
#include "sdk/client/state.hpp"
#include "sdk/errors/error.hpp"
#include "sdk/values/client_config.hpp"

namespace sdk {

// What `connect` copies on the calling thread: the configuration, and the environment, which only that
// thread may read (the interpreter writes it under its own lock).
struct AgentLaunch {
    std::vector<std::string> command;
    std::optional<std::string> cwd;
    EnvMap env;
    std::vector<std::string> inherited_env;
    std::uint64_t timeout_secs = 0;  // how long the handshake may take; 0: no bound
};

// The calling half's copy (interpreter lock held).
AgentLaunch agent_launch(const ClientConfig& config);

// `loop` is the caller's event loop and context; the connection keeps its own handle on them.
rt::Task<SdkResult<Capabilities>> connect(ClientSlots slots, AgentLaunch launch, const py::LoopContext& loop);
rt::Task<SdkResult<void>> disconnect(ClientSlots slots);
rt::Task<SdkResult<std::optional<Capabilities>>> capabilities(ClientSlots slots);
rt::Task<SdkResult<std::optional<std::string>>> agent_info(ClientSlots slots);

}  // namespace sdk
