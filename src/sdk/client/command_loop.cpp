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

// What the two halves of the loop share on the connection's strand: the command channel, the prompt turn whose reply
// is awaited, whether a command is being served, and the cancels that name no turn and wait for the commands before
// them.
class Desk {
public:
    Desk(jsonrpc::ConnectionCx cx, CommandReceiver commands, rt::RecvInterrupter<commands::Cancel> cancels,
         std::shared_ptr<PendingPermissions> permissions)
        : commands(std::move(commands)),
          cx_(std::move(cx)),
          cancels_(std::move(cancels)),
          permissions_(std::move(permissions)) {}

    std::optional<CommandReceiver> commands;  // read by the server; gone once it has ended

    // The server has ended (on `Shutdown`, or with the channel): the commands still queued go with the channel, and
    // with them their reply channels, and the receptionist takes no more cancels.
    void close() {
        commands.reset();
        cancels_.interrupt();
    }

    // The receptionist takes a cancel of `session`. It cancels the session's running turn at once; the prompts called
    // before it are marked (`reaches_called`: there are some). One that names no turn is sent all the same: at once,
    // unless no turn runs while commands wait to be served; then after those.
    void cancel(const std::string& session, bool reaches_called) {
        bool reached = reaches_called;
        if (running_ && running_->session == session) {
            // A marked prompt taken meanwhile had its cancel sent with its request: not twice.
            cancel_running(/*once=*/reaches_called);
            reached = true;
        }
        if (reached) return;
        // The server may have ended (and closed the channel) after this cancel was handed over: nothing waits then.
        const std::size_t before = (serving_ ? 1 : 0) + (commands ? commands->backlog() : 0);
        if (running_ || before == 0)
            send_cancel(session);
        else
            deferred_.push_back(Deferred{session, before});
    }

    // The server takes a command, and has served it (sent, answered, or dropped unsent).
    void serving() noexcept { serving_ = true; }
    void served() {
        serving_ = false;
        std::erase_if(deferred_, [this](Deferred& d) {
            if (--d.before != 0) return false;
            send_cancel(d.session);
            return true;
        });
    }
    // The server waits for a command. With none left in the channel, every command that waited before a cancel has
    // been served (or given up while it waited for room, which the count above cannot see).
    void waiting() {
        if (deferred_.empty() || commands->size() != 0) return;
        for (const Deferred& d : deferred_) send_cancel(d.session);
        deferred_.clear();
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
    // Sends `session/cancel`, then gives the agent the answers it is owed: `cancelled` for each of the session's
    // permission requests still being decided.
    void send_cancel(const std::string& session) {
        (void)cx_.send_notification(acp::CancelNotification::make(session));
        permissions_->cancel(session);
    }

    struct Running {
        std::string session;
        bool cancelled;
    };
    struct Deferred {
        std::string session;
        std::size_t before;  // commands still to be served before it
    };
    jsonrpc::ConnectionCx cx_;
    rt::RecvInterrupter<commands::Cancel> cancels_;
    std::shared_ptr<PendingPermissions> permissions_;
    std::optional<Running> running_;
    bool serving_ = false;
    std::vector<Deferred> deferred_;
};

// Whether the caller of `command` has given up: it is dropped unsent. (A prompt's own serving looks: its place as the
// latest stream turn has to be given back.)
bool given_up(const ClientCommand& command) {
    return std::visit(
        [](const auto& c) {
            if constexpr (requires { c.caller; } && !std::is_same_v<std::decay_t<decltype(c)>, commands::Prompt>)
                return c.caller && c.caller->has_gone();
            else
                return false;
        },
        command);
}

// The server: performs the handshake, then serves the commands of the channel, one at a time.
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

    // Ends on `Shutdown`, or once the command channel has closed and is empty. What is still queued then goes with
    // the channel, and with it the reply channels of those commands.
    rt::Task<void> serve() {
        for (;;) {
            desk_->waiting();
            auto command = co_await desk_->commands->recv();
            if (!command || std::holds_alternative<commands::Shutdown>(*command)) break;
            desk_->serving();
            if (!given_up(*command)) co_await serve(*command);
            desk_->served();
        }
        desk_->close();
    }

private:
    rt::Task<void> serve(ClientCommand& command) {
        return std::visit([this](auto& c) { return serve(c); }, command);
    }

    rt::Task<void> serve(commands::Shutdown&) { co_return; }  // taken by `serve()` before it gets here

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
        const bool cancel_owed = c.entry.take();
        if (c.caller->has_gone()) {  // given up before it was sent: never sent
            if (auto* stream = std::get_if<StreamReader>(&c.reader); stream && stream->claim) stream->claim->withdraw();
            co_return;
        }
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

// The receptionist: takes each cancel as it comes, however many commands wait to be served, and answers it once
// taken (see Desk::cancel). It ends with the server, or when the last way to send a cancel has gone.
rt::Task<jsonrpc::Status> receive_cancels(CancelReceiver cancels, std::shared_ptr<Desk> desk,
                                          std::shared_ptr<const void> alive) {
    while (auto c = co_await cancels.recv()) {
        desk->cancel(c->session_id, c->reaches_called);
        if (c->taken) answer(*c->taken, SdkResult<void>());
    }
    (void)alive;
    co_return jsonrpc::Status();
}

}  // namespace

rt::Task<jsonrpc::Status> client_command_loop(jsonrpc::ConnectionCx cx, CommandLoopEnds ends) {
    // Held by both halves: it closes once both frames are gone.
    std::shared_ptr<const void> alive = std::make_shared<decltype(ends.alive)>(std::move(ends.alive));
    auto desk =
        std::make_shared<Desk>(cx, std::move(ends.commands), ends.cancels.interrupter(), std::move(ends.permissions));
    CommandLoop loop(cx, ends.router, desk);
    if (auto shaken = co_await loop.handshake(std::move(ends.init)); !shaken) co_return shaken;
    auto receptionist = receive_cancels(std::move(ends.cancels), desk, alive);
    if (auto started = cx.spawn(std::move(receptionist)); !started) co_return started;
    co_await loop.serve();
    co_return jsonrpc::Status();
}

}  // namespace sdk
