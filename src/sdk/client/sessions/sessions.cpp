#include "sdk/client/sessions/sessions.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace sdk {
namespace {

// Whole UTF-8 sequences are kept; every byte that starts none is replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto b = static_cast<unsigned char>(bytes[i]);
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        bool ok = len != 0 && i + len <= bytes.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 0x2;
        if (ok && len > 1) {
            auto b1 = static_cast<unsigned char>(bytes[i + 1]);
            std::uint32_t cp = len == 2   ? ((b & 0x1Fu) << 6) | (b1 & 0x3Fu)
                               : len == 3 ? ((b & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) |
                                                (static_cast<unsigned char>(bytes[i + 2]) & 0x3Fu)
                                          : ((b & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) |
                                                ((static_cast<unsigned char>(bytes[i + 2]) & 0x3Fu) << 6) |
                                                (static_cast<unsigned char>(bytes[i + 3]) & 0x3Fu);
            const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= min[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string cwd_or_current(std::optional<std::string> cwd) { return cwd ? std::move(*cwd) : current_dir_text(); }

// Sends `command` built around a fresh reply channel and awaits the reply; `dropped` names the failure when
// the command loop drops the command unanswered.
template <class T, class Build>
rt::Task<SdkResult<T>> request(const StateSlot& state, Build build, const char* dropped) {
    auto tx = co_await command_sender(state);
    if (!tx) co_return std::unexpected(std::move(tx.error()));
    auto [reply, answer] = rt::oneshot<SdkResult<T>>();
    ClientCommand command = build(std::move(reply));
    if (auto queued = co_await queue_command(*tx, std::move(command)); !queued)
        co_return std::unexpected(std::move(queued.error()));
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
    std::vector<char> buffer(256);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size())) return utf8_lossy(buffer.data());
        if (errno != ERANGE) return {};
        buffer.resize(buffer.size() * 2);
    }
}

rt::Task<SdkResult<CommandSender>> command_sender(const StateSlot& state) {
    auto s = co_await state->lock();
    if (!s->connected) co_return std::unexpected(SdkError::connection("client not connected"));
    co_return s->connected->command_tx;
}

rt::Task<SdkResult<void>> queue_command(const CommandSender& tx, ClientCommand command) {
    auto sent = co_await tx.send(std::move(command));
    if (!sent) co_return std::unexpected(SdkError::connection("background task closed"));
    co_return SdkResult<void>();
}

rt::Task<SdkResult<std::string>> new_session(StateSlot state, std::optional<std::string> cwd,
                                             std::optional<std::string> meta_json,
                                             std::optional<std::string> mcp_servers_json) {
    auto build = [&](Reply<std::string> reply) -> ClientCommand {
        return commands::NewSession{cwd_or_current(std::move(cwd)), std::move(meta_json), std::move(mcp_servers_json),
                                    std::move(reply)};
    };
    auto id = co_await request<std::string>(state, build, "session reply dropped");
    co_return co_await make_default(state, std::move(id));
}

rt::Task<SdkResult<std::string>> load_session(StateSlot state, std::string session_id, std::optional<std::string> cwd) {
    auto build = [&](Reply<std::string> reply) -> ClientCommand {
        return commands::LoadSession{std::move(session_id), cwd_or_current(std::move(cwd)), std::move(reply)};
    };
    auto id = co_await request<std::string>(state, build, "load session reply dropped");
    co_return co_await make_default(state, std::move(id));
}

rt::Task<SdkResult<void>> set_session_mode(StateSlot state, std::string session_id, std::string mode_id) {
    auto build = [&](Reply<void> reply) -> ClientCommand {
        return commands::SetSessionMode{std::move(session_id), std::move(mode_id), std::move(reply)};
    };
    co_return co_await request<void>(state, build, "set mode reply dropped");
}

rt::Task<SdkResult<std::string>> set_config_option(StateSlot state, std::string session_id, std::string config_id,
                                                   std::string value) {
    auto build = [&](Reply<std::string> reply) -> ClientCommand {
        return commands::SetConfigOption{std::move(session_id), std::move(config_id), std::move(value),
                                         std::move(reply)};
    };
    co_return co_await request<std::string>(state, build, "set config reply dropped");
}

rt::Task<SdkResult<void>> cancel_session(StateSlot state, std::string session_id) {
    auto tx = co_await command_sender(state);
    if (!tx) co_return std::unexpected(std::move(tx.error()));
    ClientCommand command = commands::Cancel{std::move(session_id)};
    co_return co_await queue_command(*tx, std::move(command));
}

rt::Task<SdkResult<std::string>> fork_session(StateSlot state, std::string session_id, std::optional<std::string> cwd) {
    auto build = [&](Reply<std::string> reply) -> ClientCommand {
        return commands::ForkSession{std::move(session_id), cwd_or_current(std::move(cwd)), std::move(reply)};
    };
    co_return co_await request<std::string>(state, build, "fork session reply dropped");
}

rt::Task<SdkResult<std::string>> list_sessions(StateSlot state, std::optional<std::string> cwd) {
    auto build = [&](Reply<std::string> reply) -> ClientCommand {
        return commands::ListSessions{std::move(cwd), std::move(reply)};
    };
    co_return co_await request<std::string>(state, build, "list sessions reply dropped");
}

rt::Task<SdkResult<std::string>> resume_session(StateSlot state, std::string session_id,
                                                std::optional<std::string> cwd) {
    auto build = [&](Reply<std::string> reply) -> ClientCommand {
        return commands::ResumeSession{std::move(session_id), cwd_or_current(std::move(cwd)), std::move(reply)};
    };
    auto id = co_await request<std::string>(state, build, "resume session reply dropped");
    co_return co_await make_default(state, std::move(id));
}

}  // namespace sdk
