#pragma once
// ClientCommand: what a Python-side method asks of the command loop, and the loop's report on the
// handshake to the waiting `connect`.
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "rt/channel.hpp"
#include "rt/oneshot.hpp"
#include "sdk/client/turn_readers.hpp"
#include "sdk/errors/error.hpp"
#include "sdk/values/capabilities.hpp"

namespace sdk {

// The answer to one command: its result or the error that took its place.
template <class T>
using Reply = rt::OneshotSender<SdkResult<T>>;
template <class T>
using ReplyReceiver = rt::OneshotReceiver<SdkResult<T>>;

namespace commands {

struct NewSession {
    std::string cwd;
    std::optional<std::string> meta_json;
    std::optional<std::string> mcp_servers_json;
    Reply<std::string> reply;  // the new session's id
};
struct LoadSession {
    std::string session_id;
    std::string cwd;
    Reply<std::string> reply;  // the requested session id
};
struct SetSessionMode {
    std::string session_id;
    std::string mode_id;
    Reply<void> reply;
};
struct SetConfigOption {
    std::string session_id;
    std::string config_id;
    std::string value;
    Reply<std::string> reply;  // the agent's result as JSON text
};
struct Cancel {
    std::string session_id;
    // Answered once the loop has taken the cancel: from then on it reaches the turns of the session that run or wait,
    // and their permission requests are refused without asking.
    std::optional<Reply<void>> taken = std::nullopt;
};
struct ForkSession {
    std::string session_id;
    std::string cwd;
    Reply<std::string> reply;  // the forked session's id, or ""
};
struct ListSessions {
    std::optional<std::string> cwd;
    Reply<std::string> reply;  // the agent's result as JSON text
};
struct ResumeSession {
    std::string session_id;
    std::string cwd;
    Reply<std::string> reply;  // the requested session id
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

inline constexpr std::size_t kCommandChannelCapacity = 32;
using CommandSender = rt::Sender<ClientCommand>;
using CommandReceiver = rt::Receiver<ClientCommand>;

// What the handshake gave: the agent's capabilities and its identity as JSON text, when it sent one.
struct ClientInit {
    Capabilities capabilities;
    std::optional<std::string> agent_info;
};
using InitSender = rt::OneshotSender<SdkResult<ClientInit>>;
using InitReceiver = rt::OneshotReceiver<SdkResult<ClientInit>>;

}  // namespace sdk
