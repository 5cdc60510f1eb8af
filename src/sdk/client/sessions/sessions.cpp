#include "sdk/client/sessions/sessions.hpp"

#include <utility>

#include "rt/process.hpp"
#include "text/utf8.hpp"

namespace sdk {
namespace {

std::string cwd_or_current(std::optional<std::string> cwd) { return cwd ? std::move(*cwd) : current_dir_text(); }

SdkError not_connected() { return SdkError::connection("client not connected"); }

// Queues `command` built around a fresh reply channel and awaits the reply; `dropped` names the failure when
// the command loop drops the command unanswered. Queued under the state's lock, which calls take in the order they
// were made: the command's place is its call's.
template <class T, class Build>
rt::Task<SdkResult<T>> request(const StateSlot& state, Build build, const char* dropped) {
    auto [reply, answer] = rt::oneshot<SdkResult<T>>();
    {
        auto s = co_await state->lock();
        if (!s->connected) co_return std::unexpected(not_connected());
        if (auto queued = s->connected->commands.push(build(std::move(reply))); !queued)  // with its caller
            co_return std::unexpected(std::move(queued.error()));
    }
    auto received = co_await answer.recv();
    if (!received) co_return std::unexpected(SdkError::connection(dropped));
    co_return std::move(*received);
}

// The session a successful call produced becomes the default while the client is still connected.
rt::Task<SdkResult<std::string>> make_default(const StateSlot& state, SdkResult<std::string> id) {
    if (!id) co_return id;
    auto s = co_await state->lock();
    if (s->connected) s->connected->default_session = *id;
    co_return id;
}

}  // namespace

std::string current_dir_text() {
    auto dir = rt::current_directory();
    return dir ? text::lossy_utf8(*dir) : std::string();
}

rt::Task<SdkResult<std::string>> new_session(StateSlot state, CommandCaller caller, std::optional<std::string> cwd,
                                             std::optional<std::string> meta_json,
                                             std::optional<std::string> mcp_servers_json) {
    auto build = [&](Reply<std::string> reply) -> ClientCommand {
        return commands::NewSession{cwd_or_current(std::move(cwd)), std::move(meta_json), std::move(mcp_servers_json),
                                    std::move(reply), std::move(caller)};
    };
    auto id = co_await request<std::string>(state, build, "session reply dropped");
    co_return co_await make_default(state, std::move(id));
}

rt::Task<SdkResult<std::string>> load_session(StateSlot state, CommandCaller caller, std::string session_id,
                                              std::optional<std::string> cwd) {
    auto build = [&](Reply<std::string> reply) -> ClientCommand {
        return commands::LoadSession{std::move(session_id), cwd_or_current(std::move(cwd)), std::move(reply),
                                     std::move(caller)};
    };
    auto id = co_await request<std::string>(state, build, "load session reply dropped");
    co_return co_await make_default(state, std::move(id));
}

rt::Task<SdkResult<void>> set_session_mode(StateSlot state, CommandCaller caller, std::string session_id,
                                           std::string mode_id) {
    auto build = [&](Reply<void> reply) -> ClientCommand {
        return commands::SetSessionMode{std::move(session_id), std::move(mode_id), std::move(reply), std::move(caller)};
    };
    co_return co_await request<void>(state, build, "set mode reply dropped");
}

rt::Task<SdkResult<std::string>> set_config_option(StateSlot state, CommandCaller caller, std::string session_id,
                                                   std::string config_id, std::string value) {
    auto build = [&](Reply<std::string> reply) -> ClientCommand {
        return commands::SetConfigOption{std::move(session_id), std::move(config_id), std::move(value),
                                         std::move(reply), std::move(caller)};
    };
    co_return co_await request<std::string>(state, build, "set config reply dropped");
}

// Reaches what it reaches the moment it is called, in the order of the calls (CommandQueue::cancel), past the commands
// that wait, and returns once what it owes at once has been done (Desk::act), or the loop has gone without it: then
// there is nothing left to cancel.
rt::Task<SdkResult<void>> cancel_session(StateSlot state, std::string session_id) {
    std::optional<rt::OneshotReceiver<std::monostate>> taken;
    {
        auto s = co_await state->lock();
        if (!s->connected) co_return std::unexpected(not_connected());
        auto cancelled = s->connected->commands.cancel(session_id);
        if (!cancelled) co_return std::unexpected(std::move(cancelled.error()));
        taken.emplace(std::move(*cancelled));
    }
    (void)co_await taken->recv();
    co_return SdkResult<void>();
}

rt::Task<SdkResult<std::string>> fork_session(StateSlot state, CommandCaller caller, std::string session_id,
                                              std::optional<std::string> cwd) {
    auto build = [&](Reply<std::string> reply) -> ClientCommand {
        return commands::ForkSession{std::move(session_id), cwd_or_current(std::move(cwd)), std::move(reply),
                                     std::move(caller)};
    };
    co_return co_await request<std::string>(state, build, "fork session reply dropped");
}

rt::Task<SdkResult<std::string>> list_sessions(StateSlot state, CommandCaller caller, std::optional<std::string> cwd) {
    auto build = [&](Reply<std::string> reply) -> ClientCommand {
        return commands::ListSessions{std::move(cwd), std::move(reply), std::move(caller)};
    };
    co_return co_await request<std::string>(state, build, "list sessions reply dropped");
}

rt::Task<SdkResult<std::string>> resume_session(StateSlot state, CommandCaller caller, std::string session_id,
                                                std::optional<std::string> cwd) {
    auto build = [&](Reply<std::string> reply) -> ClientCommand {
        return commands::ResumeSession{std::move(session_id), cwd_or_current(std::move(cwd)), std::move(reply),
                                       std::move(caller)};
    };
    auto id = co_await request<std::string>(state, build, "resume session reply dropped");
    co_return co_await make_default(state, std::move(id));
}

}  // namespace sdk
