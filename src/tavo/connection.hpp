#pragma once
// A JSON-RPC 2.0 connection over a line transport: describe it with a ConnectionBuilder, make it with
// Connection::make and drive it with Connection::run, which returns when the connection ends: with success
// when the peer's output ends, or with the error of a failed actor, handler or task.
//
// One connection runs on one strand: its actors, the handlers they call and its tasks never run at once,
// so none of them takes a lock.
//
//   ConnectionBuilder builder;
//   builder.name("velotra-sdk")
//       .on_notification<acp::SessionNotification>(on_update)       // offered first
//       .on_request<acp::RequestPermissionRequest>(on_permission)    // then this one
//       .spawn_on_start([state](ConnectionCx cx) { return command_loop(std::move(cx), state); });
//   auto connection = Connection::make(std::move(builder), LineTransport(fd_reader(out), fd_writer(in)));
//   Status ended = connection ? co_await std::move(*connection).run() : Status(std::unexpected(connection.error()));

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "rt/channel.hpp"
#include "rt/task.hpp"
#include "tavo/connection_cx.hpp"
#include "tavo/handler.hpp"
#include "tavo/line_transport.hpp"

namespace tavo::jsonrpc {

class ConnectionBuilder {
public:
    // Called with the connection's context when the connection is made; the task it returns runs among the
    // connection's tasks. The factory itself is kept, in place, for as long as the connection lives, so a task
    // written as a coroutine lambda may use its captures.
    using TaskFactory = std::move_only_function<rt::Task<Status>(ConnectionCx)>;

    // A named connection runs inside the INFO span "connection" with the field `name`.
    ConnectionBuilder& name(std::string name);
    // The location recorded here is the one the task's errors will report.
    ConnectionBuilder& spawn_on_start(TaskFactory factory,
                                      std::source_location where = std::source_location::current());

    // Handlers are offered each incoming message in the order they were added.
    ConnectionBuilder& add_handler(std::unique_ptr<Handler> handler);
    template <DecodableNotification N>
    ConnectionBuilder& on_notification(typename NotificationHandler<N>::Closure closure) {
        return add_handler(std::make_unique<NotificationHandler<N>>(std::move(closure)));
    }
    template <DecodableRequest R>
    ConnectionBuilder& on_request(typename RequestHandler<R>::Closure closure) {
        return add_handler(std::make_unique<RequestHandler<R>>(std::move(closure)));
    }

private:
    friend class Connection;
    struct StartTask {
        TaskFactory factory;
        std::source_location where;
    };
    std::vector<StartTask> tasks_;
    std::optional<std::string> name_;
    HandlerChain chain_;
};

class Connection {
public:
    // Queues the transport's work as the first task, then the builder's tasks in the order they were added.
    // Nothing runs until run().
    static std::expected<Connection, Error> make(ConnectionBuilder builder, LineTransport transport);
    static std::expected<Connection, Error> make(ConnectionBuilder builder, TransportEnds transport);

    // Serves the connection until it ends. When it ends, every actor and task is dropped where it waits, and
    // requests still waiting for a reply fail with the "never received" error.
    rt::Task<Status> run() && { return run(std::move(*this)); }

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

private:
    struct Parts;
    explicit Connection(std::unique_ptr<Parts> parts);
    static rt::Task<Status> run(Connection connection);
    static rt::Task<Status> run_on_strand(std::unique_ptr<Parts> parts);

    std::unique_ptr<Parts> parts_;
};

}  // namespace tavo::jsonrpc
