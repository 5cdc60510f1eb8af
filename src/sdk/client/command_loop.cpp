#include "sdk/client/command_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <deque>
#include <optional>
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

// The answer to a prompt, once its response is in: the turn's end for the update channel, then the reply.
struct TurnAnswer {
    std::uint64_t turn;
    std::optional<std::string> stop_reason;  // none when the request failed
    Reply<void> reply;
    std::optional<jsonrpc::Error> error;

    ClientUpdate end() const { return ClientUpdate{TurnEnd{stop_reason}, turn}; }
    void send_reply() {
        if (error)
            answer_error(reply, *error);
        else
            (void)reply.send(SdkResult<void>());
    }
};

// Passes on the answer of a turn whose command loop is being dropped, waiting for room on the update channel as
// the loop would have.
rt::Task<void> pass_on(std::optional<UpdateSender> updates, TurnAnswer answer) {
    if (updates) (void)co_await updates->send(answer.end());
    answer.send_reply();
}

class CommandLoop {
public:
    CommandLoop(jsonrpc::ConnectionCx cx, CommandLoopEnds ends)
        : cx_(std::move(cx)),
          commands_(std::move(ends.commands)),
          updates_(std::move(ends.updates)),
          turns_(std::move(ends.turns)),
          running_(std::move(ends.running)),
          permissions_(std::move(ends.permissions)) {}

    rt::Task<jsonrpc::Status> handshake(InitSender init) {
        auto response = co_await cx_.send_request(acp::client_initialize_request()).receive();
        if (!response) {
            end();
            if (response.error().connection_ending) co_return jsonrpc::Status();
            (void)init.send(std::unexpected(protocol_error(response.error())));
            co_return std::unexpected(std::move(response.error()));
        }
        (void)init.send(client_init(*response));
        co_return jsonrpc::Status();
    }

    rt::Task<void> serve() {
        for (;;) {
            auto command = co_await next();
            if (!command || std::holds_alternative<commands::Shutdown>(*command)) break;
            co_await serve(*command);
        }
        end();
    }

private:
    rt::Task<std::optional<ClientCommand>> next() {
        if (!set_aside_.empty()) {
            ClientCommand command = std::move(set_aside_.front());
            set_aside_.pop_front();
            co_return command;
        }
        if (!commands_) co_return std::nullopt;
        co_return co_await commands_->recv();
    }

    // Drops everything still queued or set aside with its reply channel: those callers see their reply dropped.
    void end() {
        updates_.reset();
        commands_.reset();
        set_aside_.clear();
    }

    rt::Task<void> serve(ClientCommand& command) {
        return std::visit([this](auto& c) { return serve(c); }, command);
    }

    rt::Task<void> serve(commands::Cancel& c) {
        cancel(c);
        co_return;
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

    // The agent learns of the cancellation first, then gets the answers it is owed: `cancelled` for each of the
    // session's permission requests still being decided.
    void cancel(const commands::Cancel& c) {
        (void)cx_.send_notification(acp::CancelNotification::make(c.session_id));
        permissions_->cancel(c.session_id);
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

    rt::Task<jsonrpc::Reply> untyped(std::string_view method, json::Value params) {
        return cx_.send_request(jsonrpc::UntypedMessage::make(method, std::move(params))).receive();
    }

    rt::Task<void> serve(commands::Prompt& c) {
        using namespace boost::asio::experimental::awaitable_operators;
        // Numbered before the request goes out, so that every update of the turn is tagged with it.
        const std::uint64_t turn = turns_->fetch_add(1, std::memory_order_relaxed) + 1;
        if (c.ticket) c.ticket->number.store(turn, std::memory_order_release);
        running_->store(turn, std::memory_order_relaxed);
        auto response_future = cx_.send_request(acp::PromptRequest::make(c.session_id, prompt_content(c)));
        auto response = std::move(response_future).receive();
        auto taking = take_during_turn();
        auto first = co_await (std::move(response) || std::move(taking));
        // `taking` never ends by itself: the response is always the first to end.
        auto& outcome = std::get<0>(first);

        TurnAnswer answer{turn, std::nullopt, std::move(c.reply), std::nullopt};
        if (outcome)
            answer.stop_reason = std::string(acp::display_name(outcome->stop_reason));
        else
            answer.error = outcome.error();
        try {
            // Ten yields before the turn's end, each letting the other ready tasks run first: whatever the agent
            // sent just before its reply and is still on its way (an update waiting for room on the channel, say)
            // is queued ahead of the end of its turn.
            for (int i = 0; i < 10; ++i) co_await rt::yield();
            // Updates handled from here on come after the turn's end.
            running_->store(0, std::memory_order_relaxed);
            if (updates_) (void)co_await updates_->send(answer.end());
        } catch (const boost::system::system_error&) {
            // The connection is being dropped (an agent whose output ended right after its reply): the answer
            // was read, so a task of its own passes it on.
            rt::spawn(pass_on(updates_, std::move(answer)));
            throw;
        }
        answer.send_reply();
    }

    // While a prompt's response is awaited: `Cancel` goes out at once, everything else is set aside for
    // after the turn. Once the queue is full or the channel closed, it only waits to be cancelled.
    rt::Task<void> take_during_turn() {
        while (commands_ && set_aside_.size() < kCommandChannelCapacity) {
            auto command = co_await commands_->recv();
            if (!command) break;
            if (auto* c = std::get_if<commands::Cancel>(&*command))
                cancel(*c);
            else
                set_aside_.push_back(std::move(*command));
        }
        rt::Notify never;
        co_await never.wait();
    }

    jsonrpc::ConnectionCx cx_;
    std::optional<CommandReceiver> commands_;
    std::optional<UpdateSender> updates_;
    std::deque<ClientCommand> set_aside_;
    std::shared_ptr<TurnCounter> turns_;
    std::shared_ptr<RunningTurn> running_;
    std::shared_ptr<PendingPermissions> permissions_;
};

}  // namespace

rt::Task<jsonrpc::Status> client_command_loop(jsonrpc::ConnectionCx cx, CommandLoopEnds ends) {
    InitSender init = std::move(ends.init);
    auto alive = std::move(ends.alive);
    CommandLoop loop(std::move(cx), std::move(ends));
    if (auto shaken = co_await loop.handshake(std::move(init)); !shaken) co_return shaken;
    co_await loop.serve();
    co_return jsonrpc::Status();
}

}  // namespace sdk
