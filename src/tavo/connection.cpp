#include "tavo/connection.hpp"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "rt/run_on.hpp"
#include "rt/runtime.hpp"
#include "tavo/actors/actors.hpp"
#include "tavo/detail/guarded.hpp"
#include "tavo/detail/span_executor.hpp"
#include "tavo/trace.hpp"

namespace tavo::jsonrpc {

namespace asio = boost::asio;

struct Connection::Parts {
    std::optional<std::string> name;
    HandlerChain chain;
    ConnectionCx cx;
    rt::Receiver<OutgoingMessage> outgoing;
    rt::Receiver<SpawnedTask> tasks;
    rt::Receiver<IncomingItem> transport_in;
    rt::Sender<Message> transport_out;
    std::shared_ptr<UnwrittenAnswers> unwritten;
    std::shared_ptr<LineClock> clock;
    // Kept, in place, while the connection lives, so that a task written as a coroutine lambda can still use its
    // captures (its frame points into the factory).
    std::vector<std::unique_ptr<ConnectionBuilder::TaskFactory>> factories;
};

ConnectionBuilder& ConnectionBuilder::name(std::string name) {
    name_ = std::move(name);
    return *this;
}

ConnectionBuilder& ConnectionBuilder::spawn_on_start(TaskFactory factory, std::source_location where) {
    tasks_.push_back(StartTask{std::move(factory), where});
    return *this;
}

ConnectionBuilder& ConnectionBuilder::add_handler(std::unique_ptr<Handler> handler) {
    chain_.add(std::move(handler));
    return *this;
}

Connection::Connection(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::expected<Connection, Error> Connection::make(ConnectionBuilder builder, LineTransport transport) {
    auto direct = builder.chain_.direct_reading();
    return make(std::move(builder), std::move(transport).into_future(direct));
}

std::expected<Connection, Error> Connection::make(ConnectionBuilder builder, TransportEnds transport) {
    auto [outgoing_tx, outgoing_rx] = rt::unbounded_channel<OutgoingMessage>();
    auto [tasks_tx, tasks_rx] = rt::unbounded_channel<SpawnedTask>();
    // A transport that does not say where it stands: every message counts as written when it is handed on.
    auto clock = transport.clock ? transport.clock : std::make_shared<LineClock>(/*writes=*/false);
    ConnectionCx cx(std::move(outgoing_tx), std::move(tasks_tx), clock);
    if (auto queued = cx.spawn(std::move(transport.future)); !queued) return std::unexpected(queued.error());
    std::vector<std::unique_ptr<ConnectionBuilder::TaskFactory>> factories;
    for (auto& start : builder.tasks_) {
        auto& factory =
            *factories.emplace_back(std::make_unique<ConnectionBuilder::TaskFactory>(std::move(start.factory)));
        if (auto queued = cx.spawn(factory(cx), start.where); !queued) return std::unexpected(queued.error());
    }
    return Connection(std::make_unique<Parts>(
        Parts{std::move(builder.name_), std::move(builder.chain_), std::move(cx), std::move(outgoing_rx),
              std::move(tasks_rx), std::move(transport.incoming), std::move(transport.outgoing),
              std::move(transport.unwritten), std::move(clock), std::move(factories)}));
}

rt::Task<Status> Connection::run(Connection connection) {
    auto ex = co_await asio::this_coro::executor;
    auto& parts = connection.parts_;
    const auto* running_on = ex.target<rt::Strand>();
    if (!parts->name && running_on) co_return co_await run_on_strand(std::move(parts));
    // The actors rely on never running at once: give them a strand of the caller's executor unless the caller
    // already runs on one.
    rt::Executor strand = running_on ? rt::Executor(*running_on) : rt::Executor(asio::make_strand(ex));
    rt::Executor connection_ex = strand;
    if (parts->name) {
        auto span = std::make_shared<const trace::Span>(
            trace::Span{"tavo::util", trace::Level::Info, "connection", {{"name", *parts->name}}});
        connection_ex = detail::SpanExecutor<rt::Executor>(strand, std::move(span));
    }
    co_return co_await rt::run_on(std::move(connection_ex), run_on_strand(std::move(parts)));
}

rt::Task<Status> Connection::run_on_strand(std::unique_ptr<Parts> parts) {
    using namespace asio::experimental::awaitable_operators;
    using detail::guarded;

    // Shared by the actors on this strand; they outlive the actors, for the ending below.
    actors::ReplyTable replies;
    actors::IncomingLines incoming_lines(std::move(parts->transport_in));
    auto task_set = actors::make_task_set();
    // However the connection ends (an actor that finished, or the run cancelled), the replies that were read are
    // handed to their waiters before the tasks waiting for them are dropped.
    struct Ending {
        actors::IncomingLines& lines;
        actors::ReplyTable& replies;
        actors::TaskSet& tasks;
        ~Ending() {
            actors::deliver_read_replies(lines, replies);
            actors::drop_tasks(tasks);
        }
    } ending{incoming_lines, replies, *task_set};

    auto outgoing = actors::outgoing_protocol_actor(std::move(parts->outgoing), replies,
                                                    std::move(parts->transport_out), parts->unwritten, parts->clock);
    auto incoming = actors::incoming_protocol_actor(incoming_lines, replies, std::move(parts->chain), parts->cx,
                                                    parts->unwritten, parts->clock);
    auto tasks = actors::task_actor(std::move(parts->tasks), task_set);
    auto main = actors::main_actor(std::move(parts->cx));
    // The first actor to finish ends the connection; the others are cancelled where they wait.
    auto ended = co_await (guarded(std::move(outgoing)) || guarded(std::move(incoming)) || guarded(std::move(tasks)) ||
                           guarded(std::move(main)));
    // A waiter that is dropped before it has taken its reply leaves it untaken (nothing is lost to a cancellation,
    // which here means that the reply is lost with the connection): the replies go to their waiters now, and the
    // waiters, woken before this step's continuation, take them before `ending` drops the tasks.
    constexpr std::size_t kIncoming = 1;
    incoming_lines.failed = ended.index() == kIncoming && !std::get<kIncoming>(ended);
    actors::deliver_read_replies(incoming_lines, replies);
    co_await rt::yield();
    static constexpr std::array<std::string_view, 4> kEnded{"outgoing protocol actor terminated",
                                                            "incoming protocol actor terminated",
                                                            "task actor terminated", "main actor terminated"};
    auto result = std::visit([](Status& status) { return std::move(status); }, ended);
    trace::event(trace::Level::Trace, "tavo::jsonrpc", kEnded[ended.index()], [&] {
        return trace::Fields{{"r", result ? std::string("Ok(())") : "Err(" + result.error().debug() + ")"}};
    });
    co_return result;
}

}  // namespace tavo::jsonrpc
