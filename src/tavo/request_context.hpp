#pragma once
// Answering an incoming request, and the incoming message as the handler chain carries it.

#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "json/value.hpp"
#include "tavo/connection_cx.hpp"
#include "tavo/error.hpp"
#include "tavo/id.hpp"
#include "tavo/typed.hpp"
#include "tavo/untyped_message.hpp"

namespace tavo::jsonrpc {

namespace detail {
// Queues the answer to request `id` (emits "respond called").
Status respond(const ConnectionCx& cx, const Id& id, Reply reply);
}  // namespace detail

// The right to answer one incoming request, once. `Result` is the type its answer takes: the generic value
// for the context the incoming side makes, a typed record after into_typed. Dropping it unanswered sends
// nothing.
template <class Result = json::Value>
class RequestContext {
public:
    using Convert = std::expected<json::Value, Error> (*)(Result&&);

    RequestContext(std::string method, Id id, ConnectionCx cx, Convert convert)
        : method_(std::move(method)), id_(std::move(id)), cx_(std::move(cx)), convert_(convert) {}

    const std::string& method() const { return method_; }
    const Id& id() const { return id_; }
    const ConnectionCx& connection() const { return cx_; }

    // Sends a response with this request's id: the result in its JSON form (a failed conversion answers with
    // the conversion's error instead), or the error.
    Status respond(std::expected<Result, Error> reply) && {
        Reply json_reply = reply ? convert_(std::move(*reply)) : Reply(std::unexpected(std::move(reply.error())));
        return detail::respond(cx_, id_, std::move(json_reply));
    }

    // The same request, answered with R's response record.
    template <DecodableRequest R>
        requires std::same_as<Result, json::Value>
    RequestContext<typename RequestDecoding<R>::Response> into_typed() && {
        return {std::move(method_), std::move(id_), std::move(cx_), &RequestDecoding<R>::into_result};
    }

private:
    std::string method_;
    Id id_;
    ConnectionCx cx_;
    Convert convert_;
};

// The context the incoming side makes: answers are generic values, passed on unchanged.
RequestContext<> untyped_context(std::string method, Id id, ConnectionCx cx);

struct IncomingRequest {
    UntypedMessage message;
    RequestContext<> context;
};

struct IncomingNotification {
    UntypedMessage message;
    ConnectionCx connection;
};

// A request (with the means to answer it) or a notification, as offered to the handler chain.
class IncomingMessage {
public:
    IncomingMessage(IncomingRequest&& request) : value_(std::move(request)) {}
    IncomingMessage(IncomingNotification&& notification) : value_(std::move(notification)) {}

    bool is_request() const { return std::holds_alternative<IncomingRequest>(value_); }
    IncomingRequest& request() { return std::get<IncomingRequest>(value_); }
    IncomingNotification& notification() { return std::get<IncomingNotification>(value_); }
    const UntypedMessage& message() const;

    // A request is answered with the error; a notification is never answered, so nothing is sent for it.
    Status respond_with_error(Error error) &&;

private:
    std::variant<IncomingRequest, IncomingNotification> value_;
};

}  // namespace tavo::jsonrpc
