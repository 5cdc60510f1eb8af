#include "sdk/client/agent_process.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

#include "py/class.hpp"
#include "py/gil.hpp"
#include "rt/timeout.hpp"
#include "sdk/client/command_loop.hpp"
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

// The agent of a `connect` that has not succeeded (yet): if the call fails or is cancelled, the agent is
// killed, its connection ended, and the process reaped in the background, so that a call that reported
// failure leaves no process behind.
struct StartedAgent {
    std::optional<rt::Child> child;
    rt::TaskHandle connection;
    std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);

    explicit StartedAgent(rt::Child c) : child(std::move(c)) {}
    StartedAgent(StartedAgent&&) = delete;
    ~StartedAgent() {
        if (!child) return;
        if (connection) stopping->store(true);  // a connection left to end by itself reports how it ended
        (void)child->kill();
        connection.abort();
    }
    // The connection ends by itself (it has, or its handshake failed): left to finish, and to report.
    void leave_connection() { connection = rt::TaskHandle(); }
    rt::Child release() {
        rt::Child c = std::move(*child);
        child.reset();
        return c;
    }
};

rt::ProcessSpec process_spec(AgentLaunch launch) {
    rt::ProcessSpec spec;
    spec.program = std::move(launch.command.front());
    spec.args.assign(std::make_move_iterator(launch.command.begin() + 1),
                     std::make_move_iterator(launch.command.end()));
    spec.cwd = std::move(launch.cwd);
    for (auto& [name, value] : launch.env) spec.env.emplace_back(name, std::move(value));
    spec.inherited = std::move(launch.inherited_env);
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
    rt::OneshotReceiver<std::monostate> connection_alive;
    rt::OneshotReceiver<std::monostate> loop_alive;
};

// Steps that do not wait: start the agent, build its connection and start the background task.
SdkResult<Launched> launch(const ClientSlots& slots, AgentLaunch spec, py::LoopContext handler_loop) {
    if (spec.command.empty()) return std::unexpected(SdkError::connection("agent command must not be empty"));
    auto spawned = rt::Child::spawn(process_spec(std::move(spec)));
    if (!spawned)
        return std::unexpected(SdkError::connection("failed to spawn agent: " + os_error_text(spawned.error())));
    auto agent = std::make_unique<StartedAgent>(std::move(*spawned));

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
    agent->connection = rt::spawn(
        client_background_task(std::move(builder), std::move(transport), agent->stopping, std::move(alive_tx)));
    return Launched{std::move(agent),   std::move(command_tx), std::move(update_rx),
                    std::move(init_rx), std::move(alive_rx),   std::move(loop_alive_rx)};
}

// The handshake's report, or nullopt when `timeout_secs` (0: no bound) passed without one. A bound beyond what
// the clock can hold is no bound.
rt::Task<std::optional<std::expected<SdkResult<ClientInit>, rt::Closed>>> handshake_answer(InitReceiver& init,
                                                                                           std::uint64_t timeout_secs) {
    constexpr std::uint64_t kLongest = 100ull * 365 * 24 * 3600;
    if (timeout_secs == 0 || timeout_secs > kLongest) co_return co_await init.recv();
    co_return co_await rt::with_timeout(std::chrono::seconds(timeout_secs), init.recv());
}

// Stops the agent of a connection: the command loop is told to end, the agent is killed and reaped, and the
// connection ended.
rt::Task<SdkResult<void>> stop(ConnectedState& c) {
    (void)c.commands.push(commands::Shutdown{});
    c.connection.stopping->store(true);
    if (auto killed = c.child.kill(); !killed)
        co_return std::unexpected(SdkError::transport("failed to kill agent: " + os_error_text(killed.error())));
    auto waited = co_await c.child.wait();
    if (!waited)
        co_return std::unexpected(SdkError::transport("failed to kill agent: " + os_error_text(waited.error())));
    co_await c.connection.end();
    co_return SdkResult<void>();
}

// Connections in the order this process made them.
std::atomic<std::uint64_t> last_serial{0};

}  // namespace

struct ConnectedAgent::Undo {
    ClientSlots slots;
    std::uint64_t serial;
    UpdateReceiver stream;
    std::optional<ConnectedState> previous;
};

ConnectedAgent::ConnectedAgent(Capabilities capabilities, ClientSlots slots, std::uint64_t serial,
                               UpdateReceiver stream, std::optional<ConnectedState> previous)
    : capabilities_(std::move(capabilities)),
      undo_(std::make_unique<Undo>(Undo{std::move(slots), serial, std::move(stream), std::move(previous)})) {}

namespace {

// The connect whose result never reached its caller: the client's last connection comes back, unless a later connect
// has replaced this one meanwhile, and its agent is stopped.
rt::Task<void> undo(std::unique_ptr<ConnectedAgent::Undo> undo) {
    std::optional<ConnectedState> made;
    {
        auto state = co_await undo->slots.state->lock();
        if (state->connected && state->connected->serial == undo->serial)
            made = std::exchange(state->connected, std::move(undo->previous));
    }
    if (made) (void)co_await stop(*made);
}

}  // namespace

ConnectedAgent::~ConnectedAgent() {
    if (!undo_) return;
    try {
        rt::spawn(undo(std::move(undo_)));
    } catch (...) {
        // Out of memory: the connect stands.
    }
}

ConnectedAgent::ConnectedAgent(ConnectedAgent&&) noexcept = default;

// A copy: the capabilities stay with the result until it is delivered.
py::Result<py::Object> ConnectedAgent::into_python() && { return py::wrap(Capabilities(capabilities_)); }

void ConnectedAgent::delivered() noexcept {
    auto done = std::move(undo_);  // the last connection goes with it, and runs on by itself
    if (!done) return;
    try {
        // The latest `send_prompt`'s turn was the last agent's.
        done->slots.latest->forget();
        done->slots.updates->replace(std::move(done->stream));
    } catch (...) {
        // Out of memory: the stream of the last connection stays.
    }
}

rt::Task<SdkResult<ConnectedAgent>> connect(ClientSlots slots, AgentLaunch spec, const py::LoopContext& loop,
                                            std::shared_ptr<rt::Caller> caller) {
    std::optional<py::LoopContext> handler_loop;
    if (!py::with_gil([&] { handler_loop.emplace(loop.clone()); }))
        co_return std::unexpected(SdkError::connection("interpreter shutting down"));
    const std::uint64_t timeout_secs = spec.timeout_secs;
    auto launched = launch(slots, std::move(spec), std::move(*handler_loop));
    if (!launched) co_return std::unexpected(std::move(launched.error()));

    auto answered = co_await handshake_answer(launched->init_rx, timeout_secs);
    // Unanswered in time: the agent is killed with its connection, and reaped, as the call fails.
    if (!answered)
        co_return std::unexpected(
            SdkError::connection("agent did not answer initialize within " + std::to_string(timeout_secs) + " s"));
    auto& init = *answered;
    if (!init || !*init) launched->agent->leave_connection();
    if (!init)
        co_return std::unexpected(SdkError::connection("ACP background task dropped before sending capabilities"));
    if (!*init) co_return std::unexpected(std::move(init->error()));

    auto state = co_await slots.state->lock();
    // The last step before the client changes: a caller who has given up by now leaves it as it was, and the agent goes
    // with `launched`. One who gives up from now on has the change undone (ConnectedAgent).
    if (caller->has_gone()) co_return std::unexpected(SdkError::cancelled());
    const std::uint64_t serial = ++last_serial;
    ConnectedState connected{
        .serial = serial,
        .child = launched->agent->release(),
        .capabilities = (*init)->capabilities,
        .default_session = std::nullopt,
        .agent_info = std::move((*init)->agent_info),
        .commands = std::move(launched->commands),
        .initialized = true,
        .connection = BackgroundTask{launched->agent->connection, std::move(launched->connection_alive),
                                     std::move(launched->loop_alive), launched->agent->stopping},
    };
    auto previous = std::exchange(state->connected, std::move(connected));
    co_return ConnectedAgent(std::move((*init)->capabilities), std::move(slots), serial, std::move(launched->update_rx),
                             std::move(previous));
}

rt::Task<SdkResult<void>> disconnect(ClientSlots slots) {
    auto state = co_await slots.state->lock();
    if (!state->connected) co_return SdkResult<void>();
    auto stopped = co_await stop(*state->connected);
    co_return stopped;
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
