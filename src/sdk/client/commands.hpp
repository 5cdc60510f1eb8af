#pragma once
// ClientCommand: what a Python-side method asks of the command loop, and the loop's report on the handshake to the
// waiting `connect`.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "rt/caller.hpp"
#include "rt/channel.hpp"
#include "rt/oneshot.hpp"
#include "sdk/client/reply.hpp"
#include "sdk/client/turn_readers.hpp"
#include "sdk/errors/error.hpp"
#include "sdk/values/capabilities.hpp"

namespace sdk {

// Whoever waits for a command's reply: once it has given up, the command leaves the queue at once, unsent (none: a
// caller that never gives up).
using CommandCaller = std::shared_ptr<rt::Caller>;

namespace commands {

struct NewSession {
    std::string cwd;
    std::optional<std::string> meta_json;
    std::optional<std::string> mcp_servers_json;
    Reply<std::string> reply;  // the new session's id
    CommandCaller caller = nullptr;
};
struct LoadSession {
    std::string session_id;
    std::string cwd;
    Reply<std::string> reply;  // the requested session id
    CommandCaller caller = nullptr;
};
struct SetSessionMode {
    std::string session_id;
    std::string mode_id;
    Reply<void> reply;
    CommandCaller caller = nullptr;
};
struct SetConfigOption {
    std::string session_id;
    std::string config_id;
    std::string value;
    Reply<std::string> reply;  // the agent's result as JSON text
    CommandCaller caller = nullptr;
};
struct ForkSession {
    std::string session_id;
    std::string cwd;
    Reply<std::string> reply;  // the forked session's id, or ""
    CommandCaller caller = nullptr;
};
struct ListSessions {
    std::optional<std::string> cwd;
    Reply<std::string> reply;  // the agent's result as JSON text
    CommandCaller caller = nullptr;
};
struct ResumeSession {
    std::string session_id;
    std::string cwd;
    Reply<std::string> reply;  // the requested session id
    CommandCaller caller = nullptr;
};
// The `session/cancel` of a `cancel_session` that reached no turn of its session, in its place among the commands:
// sent once the commands before it have been, or at once while a turn runs (see CommandQueue::cancel). It never
// reaches the loop as a command: the cancel's own way sends it (CommandQueue::take_due).
struct Cancel {
    std::string session_id;
};
struct Prompt {
    std::string session_id;
    std::string text;
    std::optional<std::string> content_json;
    TurnReader reader;  // who reads the turn: a `prompt` (answered with its text) or the stream (`send_prompt`)
    std::shared_ptr<TurnCaller> caller;
};
struct Shutdown {};

}  // namespace commands

// The variants in their fixed order: the index is the command's number.
using ClientCommand =
    std::variant<commands::NewSession, commands::LoadSession, commands::SetSessionMode, commands::SetConfigOption,
                 commands::Cancel, commands::ForkSession, commands::ListSessions, commands::ResumeSession,
                 commands::Prompt, commands::Shutdown>;

// What the handshake gave: the agent's capabilities and its identity as JSON text, when it sent one.
struct ClientInit {
    Capabilities capabilities;
    std::optional<std::string> agent_info;
};
using InitSender = rt::OneshotSender<SdkResult<ClientInit>>;
using InitReceiver = rt::OneshotReceiver<SdkResult<ClientInit>>;

}  // namespace sdk
