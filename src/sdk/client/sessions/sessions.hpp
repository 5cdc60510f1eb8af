#pragma once
// The session methods: each queues one command for the command loop and awaits its reply. `new_session`,
// `load_session` and `resume_session` also make the session they produced the client's default. A command carries
// its `caller`: once the caller has given up, the command leaves the queue unsent. `cancel_session` has a way of its
// own (CommandQueue::cancel), and is served whether or not its caller still waits.
#include <memory>
#include <optional>
#include <string>

#include "rt/mutex.hpp"
#include "rt/task.hpp"
#include "sdk/client/state.hpp"
#include "sdk/errors/error.hpp"

namespace sdk {

rt::Task<SdkResult<std::string>> new_session(StateSlot state, CommandCaller caller, std::optional<std::string> cwd,
                                             std::optional<std::string> meta_json,
                                             std::optional<std::string> mcp_servers_json);
rt::Task<SdkResult<std::string>> load_session(StateSlot state, CommandCaller caller, std::string session_id,
                                              std::optional<std::string> cwd);
rt::Task<SdkResult<void>> set_session_mode(StateSlot state, CommandCaller caller, std::string session_id,
                                           std::string mode_id);
rt::Task<SdkResult<std::string>> set_config_option(StateSlot state, CommandCaller caller, std::string session_id,
                                                   std::string config_id, std::string value);
rt::Task<SdkResult<void>> cancel_session(StateSlot state, std::string session_id);
rt::Task<SdkResult<std::string>> fork_session(StateSlot state, CommandCaller caller, std::string session_id,
                                              std::optional<std::string> cwd);
rt::Task<SdkResult<std::string>> list_sessions(StateSlot state, CommandCaller caller, std::optional<std::string> cwd);
rt::Task<SdkResult<std::string>> resume_session(StateSlot state, CommandCaller caller, std::string session_id,
                                                std::optional<std::string> cwd);

// This process's working directory as text (characters that are not UTF-8 replaced by U+FFFD), or the
// empty string when it cannot be read.
std::string current_dir_text();

}  // namespace sdk
