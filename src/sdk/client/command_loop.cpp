#include "sdk/client/command_loop.hpp"

#include <boost/system/system_error.hpp>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "acp/methods.hpp"
#include "json/json.hpp"
#include "rt/runtime.hpp"

namespace sdk {
namespace {

namespace jsonrpc = tavo::jsonrpc;

SdkError protocol_error(const jsonrpc::Error& e) { return SdkError::protocol(e.display()); }

// The reply's receiver may be gone (the caller stopped waiting): the answer is then dropped.
template <class T, class V>
void answer(Reply<T>& reply, V&& value) {
    (void)reply.send(SdkResult<T>(std::forward<V>(value)));
}
// A request that could not be queued, or whose reply can no longer come, means that the connection is ending,
// and the loop with it: the command's caller is told that its reply was dropped, as when the loop is dropped
// while it waits, rather than one error or another depending on which part of the connection ended first.
template <class T>
void answer_error(Reply<T>& reply, const jsonrpc::Error& e) {
    if (e.connection_ending) return;
    (void)reply.send(SdkResult<T>(std::unexpected(protocol_error(e))));
}

// The agent's identity as the client hands it on: name, title (null when absent) and version, in this order.
std::string agent_info_text(const acp::Implementation& info) {
    std::string out = "{\"name\":";
    json::write_string(out, info.name);
    out += ",\"title\":";
    if (info.title)
        json::write_string(out, *info.title);
    else
        out += "null";
    out += ",\"version\":";
    json::write_string(out, info.version);
    out += '}';
    return out;
}

ClientInit client_init(const acp::InitializeResponse& response) {
    ClientInit init;
    init.capabilities.sessions = response.agent_capabilities.load_session;
    init.capabilities.tools = true;
    if (response.agent_info) init.agent_info = agent_info_text(*response.agent_info);
    return init;
}

// Text the caller gave for a list of MCP servers, or for `_meta`: what does not read is left out.
std::vector<acp::McpServer> mcp_servers_of(const std::optional<std::string>& text) {
    if (!text) return {};
    auto servers = acp::parse_mcp_servers(*text);
    return servers ? std::move(*servers) : std::vector<acp::McpServer>{};
}
acp::Meta meta_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto value = json::parse(*text);
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(value->as_object());
}

std::vector<acp::ContentBlock> prompt_content(const commands::Prompt& c) {
    if (c.content_json) {
        if (auto blocks = acp::parse_content_json(*c.content_json)) return std::move(*blocks);
    }
    std::vector<acp::ContentBlock> blocks;
    blocks.push_back(acp::ContentBlock::text(c.text));
    return blocks;
}

// The forked session's id: "sessionId", or "session_id" from an agent that answers in the older form; "" when
// neither is a string.
std::string forked_session_id(const json::Value& result) {
    for (const char* key : {"sessionId", "session_id"}) {
        const json::Value* id = result.find(key);
        if (id && id->is_string()) return id->as_string();
    }
    return {};
}

json::Value string_members(std::initializer_list<std::pair<const char*, const std::string*>> members) {
    json::Object object;
    for (const auto& [key, value] : members) object.insert_or_assign(key, json::Value(*value));
    return json::Value(std::move(object));
}

// What the two halves of the loop share on the connection's strand.
struct Desk {
    bool in_turn = false;     // a prompt's response is awaited
    std::size_t waiting = 0;  // commands handed to the server that it has not taken yet
};

// The outcome of a turn's request, for its readers.
TurnOutcome turn_outcome(const std::expected<acp::PromptResponse, jsonrpc::Error>& response) {
    if (response) return TurnOutcome{std::string(acp::display_name(response->stop_reason)), std::nullopt};
    if (response.error().connection_ending) return TurnOutcome{};  // the reply was lost with the connection
    return TurnOutcome{std::nullopt, protocol_error(response.error())};
}

// The end of a turn on the stream of a command loop that is being dropped, sent by a task of its own, waiting for
// room as the loop would have.
rt::Task<void> send_later(UpdateSender stream, UpdateItem end) { (void)co_await stream.send(std::move(end)); }

// Sends `session/cancel`, then gives the agent the answers it is owed: `cancelled` for each of the session's
// permission requests still being decided.
void cancel(const jsonrpc::ConnectionCx& cx, PendingPermissions& permissions, const commands::Cancel& c) {
    (void)cx.send_notification(acp::CancelNotification::make(c.session_id));
    permissions.cancel(c.session_id);
}

// The server: performs the handshake, then serves the commands the receptionist hands on, one at a time.
class CommandLoop {
public:
    CommandLoop(jsonrpc::ConnectionCx cx, std::shared_ptr<TurnRouter> router,
                std::shared_ptr<PendingPermissions> permissions, std::shared_ptr<Desk> desk)
        : cx_(std::move(cx)),
          router_(std::move(router)),
          permissions_(std::move(permissions)),
          desk_(std::move(desk)) {}

    rt::Task<jsonrpc::Status> handshake(InitSender init) {
        auto response = co_await cx_.send_request(acp::client_initialize_request()).receive();
        if (!response) {
            if (response.error().connection_ending) co_return jsonrpc::Status();
            (void)init.send(std::unexpected(protocol_error(response.error())));
            co_return std::unexpected(std::move(response.error()));
        }
        (void)init.send(client_init(*response));
        co_return jsonrpc::Status();
    }

    // Ends on `Shutdown`, or once the receptionist has gone and everything it handed on is served. What is still
    // queued then goes with the queue, and with it the reply channels of those commands.
    rt::Task<void> serve(rt::Receiver<ClientCommand> queue) {
        while (auto command = co_await queue.recv()) {
            --desk_->waiting;
            if (std::holds_alternative<commands::Shutdown>(*command)) break;
            co_await serve(*command);
        }
    }

private:
    rt::Task<void> serve(ClientCommand& command) {
        return std::visit([this](auto& c) { return serve(c); }, command);
    }

    rt::Task<void> serve(commands::Cancel& c) {
        cancel(cx_, *permissions_, c);
        co_return;
    }

    rt::Task<void> serve(commands::Shutdown&) { co_return; }  // taken by `serve(queue)` before it gets here

    rt::Task<void> serve(commands::NewSession& c) {
        acp::NewSessionRequest request{c.cwd, mcp_servers_of(c.mcp_servers_json), meta_of(c.meta_json)};
        auto response = co_await cx_.send_request(request).receive();
        if (!response) co_return answer_error(c.reply, response.error());
        answer(c.reply, std::string(response->session_id.str()));
    }

    rt::Task<void> serve(commands::LoadSession& c) {
        std::string session_id = c.session_id;
        auto response = co_await cx_.send_request(acp::LoadSessionRequest::make(c.session_id, c.cwd)).receive();
        if (!response) co_return answer_error(c.reply, response.error());
        answer(c.reply, std::move(session_id));
    }

    rt::Task<void> serve(commands::SetSessionMode& c) {
        auto request = acp::SetSessionModeRequest::make(c.session_id, c.mode_id);
        auto response = co_await cx_.send_request(request).receive();
        if (!response) co_return answer_error(c.reply, response.error());
        (void)c.reply.send(SdkResult<void>());
    }

    rt::Task<void> serve(commands::SetConfigOption& c) {
        auto params = string_members({{"configId", &c.config_id}, {"sessionId", &c.session_id}, {"value", &c.value}});
        auto result = co_await untyped(acp::methods::session_set_config_option, std::move(params));
        if (!result) co_return answer_error(c.reply, result.error());
        answer(c.reply, json::to_string(*result));
    }

    rt::Task<void> serve(commands::ForkSession& c) {
        auto params = string_members({{"cwd", &c.cwd}, {"sessionId", &c.session_id}});
        auto result = co_await untyped(acp::methods::session_fork, std::move(params));
        if (!result) co_return answer_error(c.reply, result.error());
        answer(c.reply, forked_session_id(*result));
    }

    rt::Task<void> serve(commands::ListSessions& c) {
        auto params = c.cwd ? string_members({{"cwd", &*c.cwd}}) : json::Value(json::Object());
        auto result = co_await untyped(acp::methods::session_list, std::move(params));
        if (!result) co_return answer_error(c.reply, result.error());
        answer(c.reply, json::to_string(*result));
    }

    rt::Task<void> serve(commands::ResumeSession& c) {
        std::string session_id = c.session_id;
        auto params = string_members({{"cwd", &c.cwd}, {"sessionId", &c.session_id}});
        auto result = co_await untyped(acp::methods::session_resume, std::move(params));
        if (!result) co_return answer_error(c.reply, result.error());
        answer(c.reply, std::move(session_id));
    }

    rt::Task<void> serve(commands::Prompt& c) {
        if (std::holds_alternative<PromptReader>(c.reader)) router_->prompt_begun();
        // Routed to their reader from before the request goes out, so that every update of the turn reaches it.
        router_->begin(std::move(c.reader));
        desk_->in_turn = true;
        auto response = co_await cx_.send_request(acp::PromptRequest::make(c.session_id, prompt_content(c))).receive();
        desk_->in_turn = false;
        TurnOutcome outcome = turn_outcome(response);
        bool ended = false;
        std::optional<UpdateItem> waiting;  // the end of a turn on the stream, while it waits for room
        try {
            // Ten yields before the turn's end, each letting the other ready tasks run first: whatever the agent
            // sent just before its reply and is still on its way (an update waiting for room on the stream, say)
            // is delivered ahead of the end of its turn. Each is a continuation on this worker, not a hand-off.
            for (int i = 0; i < 10; ++i) co_await rt::yield();
            waiting = router_->end(std::move(outcome));
            ended = true;
            if (waiting) (void)co_await router_->stream().send(UpdateItem(*waiting));
        } catch (const boost::system::system_error&) {
            // The connection is being dropped (an agent whose output ended right after its reply): the answer
            // was read, so it is passed on all the same, the end of a turn on the stream by a task of its own.
            if (!ended) waiting = router_->end(std::move(outcome));
            if (waiting) rt::spawn(send_later(router_->stream(), std::move(*waiting)));
            throw;
        }
    }

    rt::Task<jsonrpc::Reply> untyped(std::string_view method, json::Value params) {
        return cx_.send_request(jsonrpc::UntypedMessage::make(method, std::move(params))).receive();
    }

    jsonrpc::ConnectionCx cx_;
    std::shared_ptr<TurnRouter> router_;
    std::shared_ptr<PendingPermissions> permissions_;
    std::shared_ptr<Desk> desk_;
};

// The receptionist: takes the client's commands as they come, so that a `Cancel` reaches the agent at once while a
// turn runs (or when nothing is waiting to be served before it), and hands the others to the server in order. The
// server's queue holds as many commands as the command channel, and the receptionist waits for room there as the
// client's calls wait for room in the channel. It ends on `Shutdown` (handed on: the server ends there) or when the
// channel closes.
rt::Task<jsonrpc::Status> receive_commands(jsonrpc::ConnectionCx cx, CommandReceiver commands,
                                           rt::Sender<ClientCommand> queue, std::shared_ptr<Desk> desk,
                                           std::shared_ptr<TurnRouter> router,
                                           std::shared_ptr<PendingPermissions> permissions,
                                           std::shared_ptr<const void> alive) {
    while (auto command = co_await commands.recv()) {
        if (auto* c = std::get_if<commands::Cancel>(&*command); c && (desk->in_turn || desk->waiting == 0)) {
            cancel(cx, *permissions, *c);
            continue;
        }
        if (auto* p = std::get_if<commands::Prompt>(&*command); p && std::holds_alternative<PromptReader>(p->reader))
            router->prompt_queued();
        const bool shutdown = std::holds_alternative<commands::Shutdown>(*command);
        ++desk->waiting;
        if (!co_await queue.send(std::move(*command)) || shutdown) break;
    }
    (void)alive;
    co_return jsonrpc::Status();
}

}  // namespace

rt::Task<jsonrpc::Status> client_command_loop(jsonrpc::ConnectionCx cx, CommandLoopEnds ends) {
    // Held by both halves: it closes once both frames are gone.
    std::shared_ptr<const void> alive = std::make_shared<decltype(ends.alive)>(std::move(ends.alive));
    auto desk = std::make_shared<Desk>();
    CommandLoop loop(cx, ends.router, ends.permissions, desk);
    if (auto shaken = co_await loop.handshake(std::move(ends.init)); !shaken) co_return shaken;
    auto [queue_tx, queue_rx] = rt::channel<ClientCommand>(kCommandChannelCapacity);
    auto receptionist = receive_commands(cx, std::move(ends.commands), std::move(queue_tx), desk, ends.router,
                                         std::move(ends.permissions), alive);
    if (auto started = cx.spawn(std::move(receptionist)); !started) co_return started;
    co_await loop.serve(std::move(queue_rx));
    co_return jsonrpc::Status();
}

}  // namespace sdk
