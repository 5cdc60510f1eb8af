#include "sdk/client/command_loop.hpp"

#include <boost/system/system_error.hpp>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "acp/methods.hpp"
#include "json/json.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"

namespace sdk {
namespace {

namespace jsonrpc = tavo::jsonrpc;

SdkError protocol_error(const jsonrpc::Error& e) { return SdkError::protocol(e.display()); }

// The reply's receiver may be gone (the caller stopped waiting): the answer is then dropped.
template <class T, class V>
void answer(const Reply<T>& reply, V&& value) {
    (void)reply.send(SdkResult<T>(std::forward<V>(value)));
}
// A request that could not be queued, or whose reply can no longer come, means that the connection is ending,
// and the loop with it: the command's caller is told that its reply was dropped, as when the loop is dropped
// while it waits, rather than one error or another depending on which part of the connection ended first.
template <class T>
void answer_error(const Reply<T>& reply, const jsonrpc::Error& e) {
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
rt::Task<void> send_later(UpdateSender stream, StreamEntry end) { (void)co_await stream.send(std::move(end)); }

// What the two halves of the loop share on the connection's strand: the queue of commands, and the one place where
// what a cancel owes is done.
class Desk {
public:
    Desk(jsonrpc::ConnectionCx cx, CommandReceiver commands, std::shared_ptr<PendingPermissions> permissions)
        : queue_(commands.shared()),
          commands_(std::move(commands)),
          cx_(std::move(cx)),
          permissions_(std::move(permissions)) {}

    CommandQueue& queue() const noexcept { return *queue_; }

    // The server has ended (on `Shutdown`, or with the queue): what is still queued goes, and with it the replies of
    // those commands; the cancels' way ends.
    void close() { commands_.reset(); }
    bool closed() const { return queue_->is_closed(); }

    // Does what the cancels owe now (CommandQueue::take_due): the permission requests being decided of each session
    // cancelled since are answered `cancelled`; a running turn that a cancel reached (or one called while it was
    // queued, or whose caller gave it up) is cancelled at the agent, and its session's permission requests are answered
    // `cancelled` until it ends; each `session/cancel` whose turn has come goes out; then each cancel called is told
    // that it has been taken, so that its effect on permission requests is there when `cancel_session` returns.
    void act() {
        auto due = queue_->take_due();
        for (const auto& session : due.called) permissions_->cancel(session);
        if (due.turn) {
            send_cancel(*due.turn);
            permissions_->cancel_turn(*due.turn);
        }
        for (const auto& session : due.cancels) send_cancel(session);
        for (auto& taken : due.taken) (void)taken.send(std::monostate{});
    }

    // The request of the command served as `id` has gone out: what became due with it goes right after it.
    void sent(std::uint64_t id) {
        queue_->sent(id);
        act();
    }

    // A prompt's request goes out: its turn runs, and the session's permission requests are the turn's.
    void turn_began(const std::string& session) { permissions_->turn_began(session); }
    bool turn_runs(std::uint64_t turn) const { return queue_->turn_runs(turn); }
    // The turn's reply has been read (or will never be).
    void turn_over(std::uint64_t turn, const std::string& session) {
        if (!queue_->turn_runs(turn)) return;
        queue_->turn_over(turn);
        permissions_->turn_ended(session);
        turn_ended_.notify_one();
    }
    rt::Task<void> turn_ended() { return turn_ended_.wait(); }

private:
    void send_cancel(const std::string& session) {
        (void)cx_.send_notification(acp::CancelNotification::make(session));
    }

    const std::shared_ptr<CommandQueue> queue_;
    std::optional<CommandReceiver> commands_;  // the server's end; gone once it has ended
    jsonrpc::ConnectionCx cx_;
    std::shared_ptr<PendingPermissions> permissions_;
    rt::Notify turn_ended_;  // wakes the server, which waits for the running turn's end
};

// The command being served is done with, however its serving ends.
class Serving {
public:
    Serving(CommandQueue& queue, std::uint64_t id) : queue_(queue), id_(id) {}
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
    ~Serving() { queue_.served(id_); }

private:
    CommandQueue& queue_;
    std::uint64_t id_;
};

// The server: performs the handshake, then serves the commands of the queue, one at a time.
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

    // Ends on `Shutdown`, or once every sender has gone and the queue is empty.
    rt::Task<void> serve() {
        while (auto next = co_await desk_->queue().next()) {
            Serving serving(desk_->queue(), next->id);
            desk_->act();  // the `session/cancel`s called before it go first
            if (std::holds_alternative<commands::Shutdown>(next->command)) break;
            co_await serve(*next);
        }
        desk_->close();
    }

private:
    rt::Task<void> serve(NextCommand& next) {
        return std::visit([&](auto& c) { return serve(c, next.id); }, next.command);
    }

    // Neither reaches the server: `serve()` takes the end, and a `session/cancel` takes the cancels' way.
    rt::Task<void> serve(commands::Shutdown&, std::uint64_t) { co_return; }
    rt::Task<void> serve(commands::Cancel&, std::uint64_t) { co_return; }

    // Sends a session method's request and awaits its answer: meanwhile what the agent writes once the request has
    // gone out is its caller's to read (the replay of a session it loads, say).
    template <class Request>
    auto answer_of(Request request, std::uint64_t id)
        -> decltype(std::declval<jsonrpc::ConnectionCx&>().send_request(std::move(request)).receive()) {
        auto written = std::make_shared<tavo::jsonrpc::WrittenAt>();
        auto future = cx_.send_request(std::move(request), written);
        desk_->sent(id);
        router_->begin_request(std::move(written));
        auto answer = co_await std::move(future).receive();
        router_->end_request();
        co_return answer;
    }

    rt::Task<void> serve(commands::NewSession& c, std::uint64_t id) {
        acp::NewSessionRequest request{c.cwd, mcp_servers_of(c.mcp_servers_json), meta_of(c.meta_json)};
        auto response = co_await answer_of(request, id);
        if (!response) co_return answer_error(c.reply, response.error());
        answer(c.reply, std::string(response->session_id.str()));
    }

    rt::Task<void> serve(commands::LoadSession& c, std::uint64_t id) {
        std::string session_id = c.session_id;
        auto request = acp::LoadSessionRequest::make(c.session_id, c.cwd);
        auto response = co_await answer_of(request, id);
        if (!response) co_return answer_error(c.reply, response.error());
        answer(c.reply, std::move(session_id));
    }

    rt::Task<void> serve(commands::SetSessionMode& c, std::uint64_t id) {
        auto request = acp::SetSessionModeRequest::make(c.session_id, c.mode_id);
        auto response = co_await answer_of(request, id);
        if (!response) co_return answer_error(c.reply, response.error());
        (void)c.reply.send(SdkResult<void>());
    }

    rt::Task<void> serve(commands::SetConfigOption& c, std::uint64_t id) {
        auto params = string_members({{"configId", &c.config_id}, {"sessionId", &c.session_id}, {"value", &c.value}});
        auto result = co_await untyped(acp::methods::session_set_config_option, std::move(params), id);
        if (!result) co_return answer_error(c.reply, result.error());
        answer(c.reply, json::to_string(*result));
    }

    rt::Task<void> serve(commands::ForkSession& c, std::uint64_t id) {
        auto params = string_members({{"cwd", &c.cwd}, {"sessionId", &c.session_id}});
        auto result = co_await untyped(acp::methods::session_fork, std::move(params), id);
        if (!result) co_return answer_error(c.reply, result.error());
        answer(c.reply, forked_session_id(*result));
    }

    rt::Task<void> serve(commands::ListSessions& c, std::uint64_t id) {
        auto params = c.cwd ? string_members({{"cwd", &*c.cwd}}) : json::Value(json::Object());
        auto result = co_await untyped(acp::methods::session_list, std::move(params), id);
        if (!result) co_return answer_error(c.reply, result.error());
        answer(c.reply, json::to_string(*result));
    }

    rt::Task<void> serve(commands::ResumeSession& c, std::uint64_t id) {
        std::string session_id = c.session_id;
        auto params = string_members({{"cwd", &c.cwd}, {"sessionId", &c.session_id}});
        auto result = co_await untyped(acp::methods::session_resume, std::move(params), id);
        if (!result) co_return answer_error(c.reply, result.error());
        answer(c.reply, std::move(session_id));
    }

    // The turn runs from its request on and ends where its reply is read (the hook), in line order with the agent's
    // updates; the server waits for that end. A caller that gives the turn up, and a cancel, reach it through the
    // cancels' way meanwhile.
    rt::Task<void> serve(commands::Prompt& c, std::uint64_t turn) {
        if (auto* stream = std::get_if<StreamReader>(&c.reader)) stream->claim.sent();
        // Its reader's from the first line read after the request was written, so that every update of the turn
        // reaches it, and nothing the agent wrote before.
        auto written = std::make_shared<tavo::jsonrpc::WrittenAt>();
        router_->begin(std::move(c.reader), written);
        desk_->turn_began(c.session_id);
        auto end_turn = [router = router_, desk = desk_, turn, session = c.session_id](const PromptOutcome& response) {
            router->end(turn_outcome(response));
            desk->turn_over(turn, session);
        };
        auto request = acp::PromptRequest::make(c.session_id, prompt_content(c));
        if (auto sent = cx_.send_request_in_line(request, end_turn, std::move(written)); !sent)
            end_turn(PromptOutcome(std::unexpect, std::move(sent.error())));
        else
            desk_->sent(turn);
        try {
            while (desk_->turn_runs(turn)) co_await desk_->turn_ended();
            co_await router_->send_waiting_end();
        } catch (const boost::system::system_error&) {
            // The connection is being dropped (an agent whose output ended right after its reply, say): a turn
            // whose reply was read is passed on all the same, the end of a turn on the stream by a task of its own;
            // one whose reply never came ends as lost.
            if (desk_->turn_runs(turn)) {
                router_->end(TurnOutcome{});
                desk_->turn_over(turn, c.session_id);
            }
            if (auto end = router_->take_waiting_end()) rt::spawn(send_later(router_->stream(), std::move(*end)));
            throw;
        }
    }

    rt::Task<jsonrpc::Reply> untyped(std::string_view method, json::Value params, std::uint64_t id) {
        return answer_of(jsonrpc::UntypedMessage::make(method, std::move(params)), id);
    }

    jsonrpc::ConnectionCx cx_;
    std::shared_ptr<TurnRouter> router_;
    std::shared_ptr<Desk> desk_;
};

// The cancels' way: does what the cancels owe as soon as the queue says something may be due, however many commands
// wait to be served (see Desk::act). It ends with the server.
rt::Task<jsonrpc::Status> act_on_cancels(std::shared_ptr<Desk> desk, std::shared_ptr<const void> alive) {
    while (!desk->closed()) {
        desk->act();
        co_await desk->queue().due();
    }
    (void)alive;
    co_return jsonrpc::Status();
}

}  // namespace

rt::Task<jsonrpc::Status> client_command_loop(jsonrpc::ConnectionCx cx, CommandLoopEnds ends) {
    // Held by both halves: it closes once both frames are gone.
    std::shared_ptr<const void> alive = std::make_shared<decltype(ends.alive)>(std::move(ends.alive));
    auto desk = std::make_shared<Desk>(cx, std::move(ends.commands), std::move(ends.permissions));
    CommandLoop loop(cx, ends.router, desk);
    if (auto shaken = co_await loop.handshake(std::move(ends.init)); !shaken) co_return shaken;
    if (auto started = cx.spawn(act_on_cancels(desk, alive)); !started) co_return started;
    co_await loop.serve();
    co_return jsonrpc::Status();
}

}  // namespace sdk
