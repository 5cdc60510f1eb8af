#pragma once
// The agent process and its connection: `connect` starts the agent and runs the connection in a background
// task until the handshake is reported; `disconnect` stops the command loop and the agent; `capabilities`
// and `agent_info` read what `connect` stored.
#include <cstdint>
#include <memory>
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

class ConnectCall;

// What a successful `connect` hands its caller: the agent's capabilities. Until they have reached the caller, the
// connect can be undone (ConnectCall): should its caller give up, or the result be dropped undelivered
// (py::TakesItem), the client's last connection comes back and the agent it started is stopped and reaped.
// Delivered, the new agent's stream of updates takes the place of the last one's, and the last connection is left to
// run on by itself.
class ConnectedAgent {
public:
    ConnectedAgent() = default;  // nothing to undo (Asio also needs default-constructible results)
    ConnectedAgent(Capabilities capabilities, std::shared_ptr<ConnectCall> call);
    ConnectedAgent(ConnectedAgent&&) noexcept;
    ConnectedAgent& operator=(ConnectedAgent&&) = delete;
    ~ConnectedAgent();

    py::Result<py::Object> into_python() &&;
    void delivered() noexcept;

private:
    Capabilities capabilities_;
    std::shared_ptr<ConnectCall> call_;
};

// `loop` is the caller's event loop and context; the connection keeps its own handle on them. Connects and disconnects
// take effect in the order of their calls (Lifecycle). The client changes only if `caller` still waits once the agent
// has answered the handshake, and no later call has superseded the connect by then.
rt::Task<SdkResult<ConnectedAgent>> connect(ClientSlots slots, AgentLaunch launch, const py::LoopContext& loop,
                                            std::shared_ptr<rt::Caller> caller);
rt::Task<SdkResult<void>> disconnect(ClientSlots slots);
rt::Task<SdkResult<std::optional<Capabilities>>> capabilities(ClientSlots slots);
rt::Task<SdkResult<std::optional<std::string>>> agent_info(ClientSlots slots);

}  // namespace sdk
