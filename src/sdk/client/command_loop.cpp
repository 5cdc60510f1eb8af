#include "sdk/client/command_loop.hpp"

#include <boost/system/system_error.hpp>
#include <cstddef>
#include <deque>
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

using PromptOutcome = std::expected<acp::PromptResponse, jsonrpc::Error>;

// The outcome of a turn's request, for its readers.
TurnOutcome turn_outcome(const PromptOutcome& response) {
    if (response) return TurnOutcome{std::string(acp::display_name(response->stop_reason)), std::nullopt};
    if (response.error().connection_ending) return TurnOutcome{};  // the reply was lost with the connection
    return TurnOutcome{std::nullopt, protocol_error(response.error())};
}

// The end of a turn on the stream of a command loop that is being dropped, sent by a task of its own, waiting for
// room as the loop would have.
rt::Task<void> send_later(UpdateSender stream, UpdateItem end) { (void)co_await stream.send(std::move(end)); }

// What the two halves of the loop share on the connection's strand: the prompt turn whose reply is awaited, the
// prompts handed to the server and not sent yet, and the cancels the client owes them. A cancel reaches every turn
// of its session that runs or was queued before it: the running one at once, a queued one right after its request.
class Desk {
public:
    Desk(jsonrpc::ConnectionCx cx, std::shared_ptr<PendingPermissions> permissions)
        : cx_(std::move(cx)), permissions_(std::move(permissions)) {}

    std::size_t waiting = 0;  // commands handed to the server that it has not taken yet

    // The receptionist hands a prompt to the server.
    void prompt_queued(const commands::Prompt& p) { queued_.push_back(Queued{p.session_id, false}); }

    // The receptionist takes a cancel of `session`: false when it names no turn, and commands handed on before it
    // have not been served yet, so that it waits behind them.
    bool cancel(const std::string& session) {
        bool reached = false;
        if (running_ && running_->session == session) {
            cancel_running();
            reached = true;
        }
        for (Queued& q : queued_) {
            if (q.session == session) q.cancel_owed = reached = true;
        }
        if (reached) return true;
        if (running_ || waiting == 0) {
            send_cancel(session);
            return true;
        }
        return false;
    }

    // Sends `session/cancel`, then gives the agent the answers it is owed: `cancelled` for each of the session's
    // permission requests still being decided.
    void send_cancel(const std::string& session) {
        (void)cx_.send_notification(acp::CancelNotification::make(session));
        permissions_->cancel(session);
    }

    // The server takes the oldest prompt handed to it (every prompt reaches it through prompt_queued): whether a
    // cancel is owed to its turn.
    bool take_queued() {
        const bool owed = queued_.front().cancel_owed;
        queued_.pop_front();
        return owed;
    }

    // The prompt's request is out; its turn runs until `turn_over`.
    void turn_running(std::string session) {
        permissions_->turn_began(session);
        running_.emplace(Running{std::move(session), false});
    }
    bool in_turn() const noexcept { return running_.has_value(); }

    // Cancels the running turn: `session/cancel`, and every permission request of the session answered `cancelled`
    // until the turn is over. `once`: not when the turn has been cancelled already.
    void cancel_running(bool once = false) {
        if (!running_ || (once && running_->cancelled)) return;
        running_->cancelled = true;
        (void)cx_.send_notification(acp::CancelNotification::make(running_->session));
        permissions_->cancel_turn(running_->session);
    }

    // The turn's reply has been read (or will never be).
    void turn_over() {
        if (!running_) return;
        permissions_->turn_ended(running_->session);
        running_.reset();
    }

private:
    struct Queued {
        std::string session;
        bool cancel_owed;
    };
    struct Running {
        std::string session;
        bool cancelled;
    };
    jsonrpc::ConnectionCx cx_;
    std::shared_ptr<PendingPermissions> permissions_;
    std::deque<Queued> queued_;
    std::optional<Running> running_;
};

// The server: performs the handshake, then serves the commands the receptionist hands on, one at a time.
class CommandLoop {
public:
    CommandLoop(jsonrpc::ConnectionCx cx, std::shared_ptr<TurnRouter> router, std::shared_ptr<Desk> desk)
        : cx_(std::move(cx)), router_(std::move(router)), desk_(std::move(desk)) {}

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

    // A cancel that had to wait behind the commands before it (one that names a turn never gets here).
    rt::Task<void> serve(commands::Cancel& c) {
        desk_->send_cancel(c.session_id);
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

    // The turn ends where its reply is read (the hook), in line order with the agent's updates; meanwhile the server
    // waits on the caller's wake-up, to cancel the turn of a caller that gives up.
    rt::Task<void> serve(commands::Prompt& c) {
        const bool cancel_owed = desk_->take_queued();
        if (std::holds_alternative<PromptReader>(c.reader)) router_->prompt_begun();
        if (c.caller->has_gone()) co_return;  // given up before it was sent: never sent
        // Routed to their reader from before the request goes out, so that every update of the turn reaches it.
        router_->begin(std::move(c.reader));
        desk_->turn_running(c.session_id);
        auto end_turn = [router = router_, desk = desk_, caller = c.caller](const PromptOutcome& response) {
            router->end(turn_outcome(response));
            desk->turn_over();
            caller->wake.notify_one();
        };
        auto request = acp::PromptRequest::make(c.session_id, prompt_content(c));
        if (auto sent = cx_.send_request_in_line(request, end_turn); !sent)
            end_turn(PromptOutcome(std::unexpect, std::move(sent.error())));
        else if (cancel_owed)
            desk_->cancel_running();
        try {
            while (desk_->in_turn()) {
                co_await c.caller->wake.wait();
                if (c.caller->has_gone()) desk_->cancel_running(/*once=*/true);
            }
            if (auto end = router_->take_waiting_end()) (void)co_await router_->stream().send(std::move(*end));
        } catch (const boost::system::system_error&) {
            // The connection is being dropped (an agent whose output ended right after its reply, say): a turn
            // whose reply was read is passed on all the same, the end of a turn on the stream by a task of its own;
            // one whose reply never came ends as lost.
            if (desk_->in_turn()) {
                router_->end(TurnOutcome{});
                desk_->turn_over();
            }
            if (auto end = router_->take_waiting_end()) rt::spawn(send_later(router_->stream(), std::move(*end)));
            throw;
        }
    }

    rt::Task<jsonrpc::Reply> untyped(std::string_view method, json::Value params) {
        return cx_.send_request(jsonrpc::UntypedMessage::make(method, std::move(params))).receive();
    }

    jsonrpc::ConnectionCx cx_;
    std::shared_ptr<TurnRouter> router_;
    std::shared_ptr<Desk> desk_;
};

// The receptionist: takes the client's commands as they come, so that a `Cancel` reaches its turn (see Desk), and
// hands the others to the server in order. It never waits for the server: the server's queue has no bound, so that
// a cancel is taken at once however many commands wait for a turn (each of them is a call that waits for its
// answer, so the queue is as long as the calls under way). It ends on `Shutdown` (handed on: the server ends there)
// or when the channel closes.
rt::Task<jsonrpc::Status> receive_commands(CommandReceiver commands, rt::Sender<ClientCommand> queue,
                                           std::shared_ptr<Desk> desk, std::shared_ptr<TurnRouter> router,
                                           std::shared_ptr<const void> alive) {
    while (auto command = co_await commands.recv()) {
        if (auto* c = std::get_if<commands::Cancel>(&*command)) {
            const bool done = desk->cancel(c->session_id);
            if (c->taken) answer(*c->taken, SdkResult<void>());  // one that waits its turn names no turn
            if (done) continue;
        }
        if (auto* p = std::get_if<commands::Prompt>(&*command)) {
            desk->prompt_queued(*p);
            if (std::holds_alternative<PromptReader>(p->reader)) router->prompt_queued();
        }
        const bool shutdown = std::holds_alternative<commands::Shutdown>(*command);
        ++desk->waiting;
        if (!queue.try_send(std::move(*command)) || shutdown) break;
    }
    (void)alive;
    co_return jsonrpc::Status();
}

}  // namespace

rt::Task<jsonrpc::Status> client_command_loop(jsonrpc::ConnectionCx cx, CommandLoopEnds ends) {
    // Held by both halves: it closes once both frames are gone.
    std::shared_ptr<const void> alive = std::make_shared<decltype(ends.alive)>(std::move(ends.alive));
    auto desk = std::make_shared<Desk>(cx, std::move(ends.permissions));
    CommandLoop loop(cx, ends.router, desk);
    if (auto shaken = co_await loop.handshake(std::move(ends.init)); !shaken) co_return shaken;
    auto [queue_tx, queue_rx] = rt::unbounded_channel<ClientCommand>();
    auto receptionist = receive_commands(std::move(ends.commands), std::move(queue_tx), desk, ends.router, alive);
    if (auto started = cx.spawn(std::move(receptionist)); !started) co_return started;
    co_await loop.serve(std::move(queue_rx));
    co_return jsonrpc::Status();
}

}  // namespace sdk
