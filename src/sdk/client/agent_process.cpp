#include "sdk/client/agent_process.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "py/class.hpp"
#include "py/gil.hpp"
#include "rt/timeout.hpp"
#include "sdk/client/command_loop.hpp"
#include "sdk/client/connect_call.hpp"
#include "sdk/client/handlers.hpp"
#include "tavo/connection.hpp"

namespace sdk {
namespace {

namespace jsonrpc = tavo::jsonrpc;

std::string os_error_text(const std::error_code& e) {
    return e.message() + " (os error " + std::to_string(e.value()) + ")";
}

SdkError not_connected() { return SdkError::connection("client not connected"); }

// Runs the connection to its end. An error is reported on standard error, the one line this module writes
// itself; a run cut short by `disconnect` (cancellation), or one that fails as the agent is being stopped (a write
// refused by the agent killed meanwhile), ends quietly, like an agent whose output ended.
rt::Task<void> client_background_task(jsonrpc::ConnectionBuilder builder, jsonrpc::LineTransport transport,
                                      std::shared_ptr<const std::atomic<bool>> stopping,
                                      rt::OneshotSender<std::monostate> frame_alive) {
    auto connection = jsonrpc::Connection::make(std::move(builder), std::move(transport));
    // Not a conditional expression: GCC 12 destroys the temporaries of one holding co_await twice.
    jsonrpc::Status ended;
    if (connection)
        ended = co_await std::move(*connection).run();
    else
        ended = std::unexpected(std::move(connection.error()));
    // Cancelled: `disconnect` ended the connection after the agent had gone, which is no failure.
    auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
    if (!ended && cancelled == boost::asio::cancellation_type::none && !stopping->load()) {
        std::string line = "velotra-sdk: ACP background task error: " + ended.error().display() + "\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
    (void)frame_alive;
}

// Stops the agent of a connect that did not change the client, and hands the client's lifecycle turn on once it is
// reaped and its connection has ended: a later connect or disconnect finds nothing of it left.
rt::Task<void> retire(rt::Child child, std::optional<BackgroundTask> connection, rt::AsyncMutexGuard turn) {
    (void)co_await child.wait();
    if (connection) co_await connection->end();
    turn.unlock();
}

// The agent of a `connect` that has not changed the client (yet), with the client's lifecycle turn: if the call fails
// or is given up, the agent is killed at once, then reaped and its connection ended in the background, so that a call
// that reported failure leaves no process behind.
struct StartedAgent {
    std::optional<rt::Child> child;
    std::optional<BackgroundTask> connection;  // none once left to end by itself
    rt::AsyncMutexGuard turn;

    StartedAgent(rt::Child c, rt::AsyncMutexGuard t) : child(std::move(c)), turn(std::move(t)) {}
    StartedAgent(StartedAgent&&) = delete;
    ~StartedAgent() {
        if (!child) return;
        if (connection) connection->stopping->store(true);  // a connection left to end by itself reports how it ended
        (void)child->kill();
        if (connection) connection->handle.abort();
        try {
            rt::spawn(retire(std::move(*child), std::move(connection), std::move(turn)));
        } catch (...) {
            // Out of memory: the agent is reaped when it has gone, and the turn goes on now.
        }
    }
    // The connection ends by itself (it has, or its handshake failed): left to finish, and to report.
    void leave_connection() { connection.reset(); }
};

// Room of the pipe an agent writes to: four times a usual pipe's.
constexpr std::size_t kAgentOutputRoom = 256 * 1024;

rt::ProcessSpec process_spec(AgentLaunch launch) {
    rt::ProcessSpec spec;
    spec.program = std::move(launch.command.front());
    spec.args.assign(std::make_move_iterator(launch.command.begin() + 1),
                     std::make_move_iterator(launch.command.end()));
    spec.cwd = std::move(launch.cwd);
    for (auto& [name, value] : launch.env) spec.env.emplace_back(name, std::move(value));
    spec.inherited = std::move(launch.inherited_env);
    // What an agent writes in one go after a turn's reply (updates between turns) then waits in the pipe whole by the
    // time the next request goes out, where the connection tells it from what answers that request (LineClock).
    spec.output_room = kAgentOutputRoom;
    return spec;
}

}  // namespace

rt::Task<void> BackgroundTask::end() {
    handle.abort();
    (void)co_await ended.recv();
    // The connection drops its command loop as it ends; the loop's frame goes once it has unwound.
    (void)co_await loop_ended.recv();
}

AgentLaunch agent_launch(const ClientConfig& config) {
    return AgentLaunch{config.command, config.cwd, config.env, rt::environment_snapshot(), config.timeout_secs};
}

namespace {

// A started agent with its connection running, until the handshake is reported.
struct Launched {
    std::unique_ptr<StartedAgent> agent;
    CommandSender commands;
    UpdateReceiver update_rx;
    InitReceiver init_rx;
};

// Steps that do not wait: start the agent, build its connection and start the background task. The agent holds the
// lifecycle turn from here on.
SdkResult<Launched> launch(const ClientSlots& slots, AgentLaunch spec, py::LoopContext handler_loop,
                           rt::AsyncMutexGuard turn) {
    if (spec.command.empty()) return std::unexpected(SdkError::connection("agent command must not be empty"));
    auto spawned = rt::Child::spawn(process_spec(std::move(spec)));
    if (!spawned)
        return std::unexpected(SdkError::connection("failed to spawn agent: " + os_error_text(spawned.error())));
    auto agent = std::make_unique<StartedAgent>(std::move(*spawned), std::move(turn));

    auto in = agent->child->take_stdin();
    if (!in) return std::unexpected(SdkError::transport("agent stdin already taken"));
    auto out = agent->child->take_stdout();
    if (!out) return std::unexpected(SdkError::transport("agent stdout already taken"));
    auto writer = rt::FdStream::open(std::move(*in));
    if (!writer) return std::unexpected(SdkError::transport("agent stdin unusable: " + os_error_text(writer.error())));
    auto reader = rt::FdStream::open(std::move(*out));
    if (!reader) return std::unexpected(SdkError::transport("agent stdout unusable: " + os_error_text(reader.error())));

    auto [update_tx, update_rx] =
        rt::channel<StreamEntry>(kUpdateChannelCapacity, rt::Budget<StreamEntry>{kUpdateBudget, &stream_weight});
    auto [command_tx, command_rx] = command_queue(update_tx.bound_control());
    auto [init_tx, init_rx] = rt::oneshot<SdkResult<ClientInit>>();

    auto router =
        std::make_shared<TurnRouter>(std::move(update_tx), command_rx.shared(), command_rx.shared()->readers());
    auto permissions = std::make_shared<PendingPermissions>();
    jsonrpc::ConnectionBuilder builder;
    builder.name("velotra-sdk");
    add_client_handlers(builder,
                        ClientHandlers{router, slots.permission, std::move(handler_loop), permissions, slots.deciding});
    auto [loop_alive_tx, loop_alive_rx] = rt::oneshot<std::monostate>();
    auto ends = std::make_shared<std::optional<CommandLoopEnds>>(CommandLoopEnds{
        std::move(command_rx), std::move(router), std::move(init_tx), permissions, std::move(loop_alive_tx)});
    builder.spawn_on_start(
        [ends](jsonrpc::ConnectionCx cx) { return client_command_loop(std::move(cx), std::move(ends->value())); });
    jsonrpc::LineTransport transport(jsonrpc::fd_reader(std::move(*reader)), jsonrpc::fd_writer(std::move(*writer)));

    auto [alive_tx, alive_rx] = rt::oneshot<std::monostate>();
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    auto handle =
        rt::spawn(client_background_task(std::move(builder), std::move(transport), stopping, std::move(alive_tx)));
    agent->connection.emplace(
        BackgroundTask{std::move(handle), std::move(alive_rx), std::move(loop_alive_rx), std::move(stopping)});
    return Launched{std::move(agent), std::move(command_tx), std::move(update_rx), std::move(init_rx)};
}

// The handshake's report, or nullopt when `timeout_secs` (0: no bound) passed without one. A bound beyond what
// the clock can hold is no bound.
rt::Task<std::optional<std::expected<SdkResult<ClientInit>, rt::Closed>>> handshake_answer(InitReceiver& init,
                                                                                           std::uint64_t timeout_secs) {
    constexpr std::uint64_t kLongest = 100ull * 365 * 24 * 3600;
    if (timeout_secs == 0 || timeout_secs > kLongest) co_return co_await init.recv();
    co_return co_await rt::with_timeout(std::chrono::seconds(timeout_secs), init.recv());
}

SdkError superseded() { return SdkError::connection("connect superseded by a later connect or disconnect"); }

}  // namespace

rt::Task<SdkResult<void>> ConnectedState::stop() {
    (void)commands.push(commands::Shutdown{});
    connection.stopping->store(true);
    if (auto killed = child.kill(); !killed)
        co_return std::unexpected(SdkError::transport("failed to kill agent: " + os_error_text(killed.error())));
    auto waited = co_await child.wait();
    if (!waited)
        co_return std::unexpected(SdkError::transport("failed to kill agent: " + os_error_text(waited.error())));
    co_await connection.end();
    co_return SdkResult<void>();
}

ConnectedAgent::ConnectedAgent(Capabilities capabilities, std::shared_ptr<ConnectCall> call)
    : capabilities_(std::move(capabilities)), call_(std::move(call)) {}

ConnectedAgent::~ConnectedAgent() {
    if (call_) call_->undo();
}

ConnectedAgent::ConnectedAgent(ConnectedAgent&&) noexcept = default;

// A copy: the capabilities stay with the result until it is delivered.
py::Result<py::Object> ConnectedAgent::into_python() && { return py::wrap(Capabilities(capabilities_)); }

void ConnectedAgent::delivered() noexcept {
    if (auto call = std::exchange(call_, nullptr)) call->delivered();
}

rt::Task<SdkResult<ConnectedAgent>> connect(ClientSlots slots, AgentLaunch spec, const py::LoopContext& loop,
                                            std::shared_ptr<rt::Caller> caller) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Its place among the client's connects and disconnects, taken on the calling thread.
    auto call = ConnectCall::watching(*caller);
    slots.lifecycle->called(call);
    auto turn = co_await slots.lifecycle->turn();
    if (caller->has_gone()) co_return std::unexpected(SdkError::cancelled());
    if (slots.lifecycle->superseded(*call)) co_return std::unexpected(superseded());

    std::optional<py::LoopContext> handler_loop;
    if (!py::with_gil([&] { handler_loop.emplace(loop.clone()); }))
        co_return std::unexpected(SdkError::connection("interpreter shutting down"));
    const std::uint64_t timeout_secs = spec.timeout_secs;
    auto launched = launch(slots, std::move(spec), std::move(*handler_loop), std::move(turn));
    if (!launched) co_return std::unexpected(std::move(launched.error()));

    // Whatever ends the wait first: the answer, the time limit, a later call that supersedes this one, or the caller
    // giving up. Unless the answer came, the agent goes with `launched`: killed, reaped, and its connection ended.
    auto waited = co_await (handshake_answer(launched->init_rx, timeout_secs) || call->interrupted());
    if (waited.index() == 1) co_return std::unexpected(caller->has_gone() ? SdkError::cancelled() : superseded());
    auto& answered = std::get<0>(waited);
    if (!answered)
        co_return std::unexpected(
            SdkError::connection("agent did not answer initialize within " + std::to_string(timeout_secs) + " s"));
    auto& init = *answered;
    if (!init || !*init) launched->agent->leave_connection();
    if (!init)
        co_return std::unexpected(SdkError::connection("ACP background task dropped before sending capabilities"));
    if (!*init) co_return std::unexpected(std::move(init->error()));

    auto state = co_await slots.state->lock();
    // The last steps before the client changes: a connect superseded by now, or whose caller has given up, leaves it
    // as it was, and the agent goes with `launched`. One whose caller gives up from now on has the change undone
    // (ConnectCall).
    if (!slots.lifecycle->take_effect(*call)) co_return std::unexpected(superseded());
    auto& agent = *launched->agent;
    const bool changed = call->change(*caller, [&] {
        ConnectedState connected{
            .child = std::move(*std::exchange(agent.child, std::nullopt)),
            .capabilities = (*init)->capabilities,
            .default_session = std::nullopt,
            .agent_info = std::move((*init)->agent_info),
            .commands = std::move(launched->commands),
            .initialized = true,
            .connection = std::move(*std::exchange(agent.connection, std::nullopt)),
        };
        auto previous = std::exchange(state->connected, std::move(connected));
        return ConnectCall::Change{slots, std::move(launched->update_rx), std::move(previous), std::move(agent.turn)};
    });
    if (!changed) co_return std::unexpected(SdkError::cancelled());
    co_return ConnectedAgent(std::move((*init)->capabilities), std::move(call));
}

// Takes its turn after the connects and disconnects called before it, superseding a connect that still waits for its
// handshake, so that it never waits on an agent that does not answer.
rt::Task<SdkResult<void>> disconnect(ClientSlots slots) {
    slots.lifecycle->called(nullptr);
    auto turn = co_await slots.lifecycle->turn();
    auto state = co_await slots.state->lock();
    if (!state->connected) co_return SdkResult<void>();
    co_return co_await state->connected->stop();
}

rt::Task<SdkResult<std::optional<Capabilities>>> capabilities(ClientSlots slots) {
    auto state = co_await slots.state->lock();
    if (!state->connected) co_return std::unexpected(not_connected());
    co_return state->connected->capabilities;
}

rt::Task<SdkResult<std::optional<std::string>>> agent_info(ClientSlots slots) {
    auto state = co_await slots.state->lock();
    if (!state->connected) co_return std::unexpected(not_connected());
    co_return state->connected->agent_info;
}

}  // namespace sdk
