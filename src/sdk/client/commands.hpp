#pragma once
// ClientCommand: what a Python-side method asks of the command loop, a Cancel, and the loop's report on the
// handshake to the waiting `connect`.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "rt/caller.hpp"
#include "rt/channel.hpp"
#include "rt/oneshot.hpp"
#include "sdk/client/prompt_book.hpp"
#include "sdk/client/turn_readers.hpp"
#include "sdk/errors/error.hpp"
#include "sdk/values/capabilities.hpp"

namespace sdk {

// The answer to one command: its result or the error that took its place.
template <class T>
using Reply = rt::OneshotSender<SdkResult<T>>;
template <class T>
using ReplyReceiver = rt::OneshotReceiver<SdkResult<T>>;

// Whoever waits for a command's reply: the loop drops the command unsent once its caller has given up (none: a
// caller that never gives up).
using CommandCaller = std::shared_ptr<const rt::Caller>;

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
struct Prompt {
    std::string session_id;
    std::string text;
    std::optional<std::string> content_json;
    TurnReader reader;  // who reads the turn: a `prompt` (answered with its text) or the stream (`send_prompt`)
    std::shared_ptr<TurnCaller> caller;
    PromptBook::Entry entry = {};  // its place among the prompts called (PromptBook)
};
struct Shutdown {};

// Not a command of the command channel: a cancel has a way of its own, past the commands that wait there.
struct Cancel {
    std::string session_id;
    // The session's prompts that were called before it and not taken by the loop yet, which the cancel has marked
    // (PromptBook::cancel): each is cancelled as soon as its request is out.
    bool reaches_called = false;
    // Answered once the loop has taken the cancel: from then on it reaches the turn of the session that runs, and
    // its permission requests are refused without asking.
    std::optional<Reply<void>> taken = std::nullopt;
};

}  // namespace commands

// The variants in their fixed order: the index is the command's number.
using ClientCommand = std::variant<commands::NewSession, commands::LoadSession, commands::SetSessionMode,
                                   commands::SetConfigOption, commands::ForkSession, commands::ListSessions,
                                   commands::ResumeSession, commands::Prompt, commands::Shutdown>;

// Callers wait for room once this many commands wait to be served.
inline constexpr std::size_t kCommandChannelCapacity = 32;
using CommandSender = rt::Sender<ClientCommand>;
using CommandReceiver = rt::Receiver<ClientCommand>;
// Cancels: the loop's receptionist takes each as it comes, so the lane holds only those sent since it last ran.
using CancelSender = rt::Sender<commands::Cancel>;
using CancelReceiver = rt::Receiver<commands::Cancel>;

// What the handshake gave: the agent's capabilities and its identity as JSON text, when it sent one.
struct ClientInit {
    Capabilities capabilities;
    std::optional<std::string> agent_info;
};
using InitSender = rt::OneshotSender<SdkResult<ClientInit>>;
using InitReceiver = rt::OneshotReceiver<SdkResult<ClientInit>>;

}  // namespace sdk
