/*
 * Sends answers to incoming requests. Every path ends in detail::respond, which traces the id and
 * queues an OutgoingResponse through the connection's raw send. The untyped context converts with
 * pass_through, so a generic value goes out unchanged.
 */
#include "tavo/request_context.hpp"

#include "tavo/trace.hpp"

namespace tavo::jsonrpc {
namespace {
constexpr std::string_view kTarget = "tavo::jsonrpc";

std::expected<json::Value, Error> pass_through(json::Value&& value) { return std::move(value); }
}  // namespace

Status detail::respond(const ConnectionCx& cx, const Id& id, Reply reply) {
    trace::event(trace::Level::Debug, kTarget, "respond called", [&] { return trace::Fields{{"id", id.debug()}}; });
    return cx.send_raw_message(OutgoingMessage{OutgoingResponse{id, std::move(reply)}});
}

RequestContext<> untyped_context(std::string method, Id id, ConnectionCx cx) {
    return RequestContext<>(std::move(method), std::move(id), std::move(cx), &pass_through);
}

const UntypedMessage& IncomingMessage::message() const {
    if (auto* request = std::get_if<IncomingRequest>(&value_)) return request->message;
    return std::get<IncomingNotification>(value_).message;
}

Status IncomingMessage::respond_with_error(Error error) && {
    auto* request = std::get_if<IncomingRequest>(&value_);
    // A notification has no id to answer, so this returns success without sending anything.
    if (!request) return {};
    trace::event(trace::Level::Debug, kTarget, "respond_with_error called", [&] {
        return trace::Fields{{"id", request->context.id().debug()}, {"error", error.debug()}};
    });
    // The context is moved out, so this message can answer only once. An error reply skips the
    // context's conversion and goes out as given.
    return std::move(request->context).respond(std::unexpected(std::move(error)));
}

}  // namespace tavo::jsonrpc
