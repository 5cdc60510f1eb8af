#pragma once
// The connection context: the sending side of a running connection. Cheap to copy (the copies share one pair of
// senders); every copy keeps the connection's outgoing and task channels open. No operation waits: each queues
// one item and returns.

#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>

#include "json/value.hpp"
#include "rt/channel.hpp"
#include "rt/task.hpp"
#include "tavo/error.hpp"
#include "tavo/line_clock.hpp"
#include "tavo/outgoing_message.hpp"
#include "tavo/typed.hpp"
#include "tavo/untyped_message.hpp"

namespace tavo::jsonrpc {

// A task queued on a connection; its errors already carry the place that queued it.
struct SpawnedTask {
    rt::Task<Status> task;
};

template <class T>
class ResponseFuture;

class ConnectionCx {
public:
    ConnectionCx(rt::Sender<OutgoingMessage> outgoing, rt::Sender<SpawnedTask> tasks,
                 std::shared_ptr<LineClock> clock = nullptr)
        : senders_(std::make_shared<Senders>(std::move(outgoing), std::move(tasks), std::move(clock))) {}

    // Never fails itself: every failure arrives through the future. `written`, when given, is stamped once the
    // request's line has been written (see LineClock).
    ResponseFuture<json::Value> send_request(UntypedMessage message,
                                             std::shared_ptr<WrittenAt> written = nullptr) const;
    template <TypedRequest Req>
    ResponseFuture<typename RequestBinding<Req>::Response> send_request(
        const Req& request, std::shared_ptr<WrittenAt> written = nullptr) const;

    // Sends a request whose reply, read as Req's response, goes to `on_reply(std::expected<Response, Error>)` where
    // it is read (see ReplyHook). A request that cannot be queued fails here, and `on_reply` is dropped uncalled.
    template <TypedRequest Req, class OnReply>
    Status send_request_in_line(const Req& request, OnReply on_reply,
                                std::shared_ptr<WrittenAt> written = nullptr) const;

    // On the connection's strand, inside a handler: where the incoming line being handled ends in the peer's input.
    LineEnd incoming_line_end() const noexcept {
        return senders_->clock ? senders_->clock->handling() : kUnknownLineEnd;
    }

    template <TypedNotification Note>
    Status send_notification(const Note& notification) const;

    Status send_raw_message(OutgoingMessage message) const;
    Status send_error_reply(Error error) const;

    // Queues a task on the connection; an error it ends with ends the connection, marked with `where`.
    Status spawn(rt::Task<Status> task, std::source_location where = std::source_location::current()) const;

private:
    struct Queued;  // the method name and the reply receiver, or the failure to deliver at once
    Queued queue_request(std::string method, json::Value params, std::shared_ptr<WrittenAt> written) const;
    Status queue_request(std::string method, json::Value params, ReplyHook hook,
                         std::shared_ptr<WrittenAt> written) const;
    static Queued failed_request(std::string method, std::string_view prefix);

    // Sending through a channel does not change the context; the channel guards its own state. The channels
    // close when the last copy of the context goes, with the senders.
    struct Senders {
        Senders(rt::Sender<OutgoingMessage> o, rt::Sender<SpawnedTask> t, std::shared_ptr<LineClock> c)
            : outgoing(std::move(o)), tasks(std::move(t)), clock(std::move(c)) {}
        rt::Sender<OutgoingMessage> outgoing;
        rt::Sender<SpawnedTask> tasks;
        std::shared_ptr<LineClock> clock;  // read on the connection's strand only
    };
    std::shared_ptr<Senders> senders_;
};

// The pending reply to a sent request, without its mapping to a type.
class PendingReply {
public:
    PendingReply(std::string method, ReplyReceiver receiver, ConnectionCx cx)
        : method_(std::move(method)), receiver_(std::move(receiver)), cx_(std::move(cx)) {}
    PendingReply(std::string method, Error failure, ConnectionCx cx)
        : method_(std::move(method)), failure_(std::move(failure)), cx_(std::move(cx)) {}

    // The peer's result or error; a reply slot dropped unanswered is the "never received" internal error.
    static rt::Task<Reply> receive(PendingReply pending);

    const std::string& method() const { return method_; }

private:
    std::string method_;
    std::optional<ReplyReceiver> receiver_;
    std::optional<Error> failure_;  // settled before it was sent
    ConnectionCx cx_;               // keeps the connection's channels open while the caller waits
};

// Awaiting it (co_await std::move(future).receive()) yields the reply read as T, or an Error.
template <class T>
class ResponseFuture {
public:
    using Parse = std::expected<T, Error> (*)(const json::Value&);

    ResponseFuture(PendingReply pending, Parse parse) : pending_(std::move(pending)), parse_(parse) {}

    rt::Task<std::expected<T, Error>> receive() && { return await_reply(std::move(*this)); }

private:
    // Takes the future by value so that the coroutine frame owns it, whatever becomes of the caller's object.
    static rt::Task<std::expected<T, Error>> await_reply(ResponseFuture self) {
        auto reply = co_await PendingReply::receive(std::move(self.pending_));
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        co_return self.parse_(*reply);
    }

    PendingReply pending_;
    Parse parse_;
};

template <>
class ResponseFuture<json::Value> {
public:
    explicit ResponseFuture(PendingReply pending) : pending_(std::move(pending)) {}
    rt::Task<Reply> receive() && { return PendingReply::receive(std::move(pending_)); }

private:
    PendingReply pending_;
};

// --- templates ------------------------------------------------------------------------------------------

struct ConnectionCx::Queued {
    std::string method;
    std::optional<ReplyReceiver> receiver;
    std::optional<Error> failure;
};

template <TypedRequest Req>
ResponseFuture<typename RequestBinding<Req>::Response> ConnectionCx::send_request(
    const Req& request, std::shared_ptr<WrittenAt> written) const {
    using Binding = RequestBinding<Req>;
    std::string method(Binding::method);
    auto message = UntypedMessage::from_conversion(method, Binding::to_value(request));
    Queued queued = message ? queue_request(std::move(method), std::move(message->params), std::move(written))
                            : failed_request(std::move(method), "failed to create untyped request for `");
    auto pending = queued.receiver ? PendingReply(std::move(queued.method), std::move(*queued.receiver), *this)
                                   : PendingReply(std::move(queued.method), std::move(*queued.failure), *this);
    return ResponseFuture<typename Binding::Response>(std::move(pending), &Binding::parse_response);
}

template <TypedRequest Req, class OnReply>
Status ConnectionCx::send_request_in_line(const Req& request, OnReply on_reply,
                                          std::shared_ptr<WrittenAt> written) const {
    using Binding = RequestBinding<Req>;
    using Read = std::expected<typename Binding::Response, Error>;
    auto message = UntypedMessage::from_conversion(std::string(Binding::method), Binding::to_value(request));
    if (!message) return std::unexpected(std::move(message.error()));
    ReplyHook hook = [on_reply = std::move(on_reply)](Reply reply) mutable {
        on_reply(reply ? Binding::parse_response(*reply) : Read(std::unexpect, std::move(reply.error())));
    };
    return queue_request(std::move(message->method), std::move(message->params), std::move(hook), std::move(written));
}

template <TypedNotification Note>
Status ConnectionCx::send_notification(const Note& notification) const {
    using Binding = NotificationBinding<Note>;
    auto message = UntypedMessage::from_conversion(Binding::method, Binding::to_value(notification));
    if (!message) return std::unexpected(std::move(message.error()));
    auto params = Params::from_value(std::move(message->params));
    return send_raw_message(OutgoingMessage{OutgoingNotification{
        std::move(message->method), params ? std::optional<Params>(std::move(*params)) : std::nullopt}});
}

}  // namespace tavo::jsonrpc
