#include "tavo/connection_cx.hpp"

#include "tavo/detail/guarded.hpp"
#include "tavo/trace.hpp"

namespace tavo::jsonrpc {
namespace {

constexpr std::string_view kTarget = "tavo::jsonrpc";

// A failure of the sending interface itself: the connection has ended, or the request could not be made. The text
// says which, with no data. The code is the internal error's: -32000 is what ACP agents answer when they want
// authentication, and a caller that acts on that code must not take a closed connection for such a demand.
Error local_failure(std::string text) { return Error(ErrorCode::InternalError, std::move(text)); }

// A failed send on the outgoing channel, with the channel's own text (an unbounded channel never reports "full").
Error send_failure() { return local_failure("send failed because receiver is gone"); }

std::optional<Params> params_or_none(json::Value value) {
    auto params = Params::from_value(std::move(value));
    if (!params) return std::nullopt;
    return std::move(*params);
}

}  // namespace

ConnectionCx::Queued ConnectionCx::failed_request(std::string method, std::string_view prefix) {
    Error failure = local_failure(std::string(prefix) + method);
    return Queued{std::move(method), std::nullopt, std::move(failure)};
}

ConnectionCx::Queued ConnectionCx::queue_request(std::string method, json::Value params,
                                                 std::shared_ptr<WrittenAt> written) const {
    auto [tx, rx] = rt::oneshot<Reply>();
    auto sent = senders_->outgoing.try_send(
        OutgoingMessage{OutgoingRequest{method, params_or_none(std::move(params)), std::move(tx), std::move(written)}});
    if (!sent) {
        Queued failed = failed_request(std::move(method), "failed to send outgoing request `");
        failed.failure = std::move(*failed.failure).ending_connection();
        return failed;
    }
    return Queued{std::move(method), std::move(rx), std::nullopt};
}

Status ConnectionCx::queue_request(std::string method, json::Value params, ReplyHook hook,
                                   std::shared_ptr<WrittenAt> written) const {
    auto sent = senders_->outgoing.try_send(OutgoingMessage{
        OutgoingRequest{method, params_or_none(std::move(params)), std::move(hook), std::move(written)}});
    if (!sent)
        return std::unexpected(
            std::move(*failed_request(std::move(method), "failed to send outgoing request `").failure)
                .ending_connection());
    return {};
}

ResponseFuture<json::Value> ConnectionCx::send_request(UntypedMessage message,
                                                       std::shared_ptr<WrittenAt> written) const {
    auto queued = queue_request(std::move(message.method), std::move(message.params), std::move(written));
    if (queued.receiver) {
        return ResponseFuture<json::Value>(PendingReply(std::move(queued.method), std::move(*queued.receiver), *this));
    }
    return ResponseFuture<json::Value>(PendingReply(std::move(queued.method), std::move(*queued.failure), *this));
}

Status ConnectionCx::send_raw_message(OutgoingMessage message) const {
    if (auto* response = std::get_if<OutgoingResponse>(&message.value)) {
        if (response->response) {
            trace::event(trace::Level::Debug, kTarget, "send_raw_message: queuing success response", [&] {
                return trace::Fields{{"id", response->id.debug()}};
            });
        } else {
            trace::event(trace::Level::Warn, kTarget, "send_raw_message: queuing error response", [&] {
                return trace::Fields{{"id", response->id.debug()}, {"e", response->response.error().debug()}};
            });
        }
    }
    if (!senders_->outgoing.try_send(std::move(message))) return std::unexpected(send_failure());
    return {};
}

Status ConnectionCx::send_error_reply(Error error) const {
    return send_raw_message(OutgoingMessage{OutgoingError{std::move(error)}});
}

namespace {

// Marks a failing task's error with the place that queued it: {"data": <old data or null>, "spawned_at": ...}.
Error with_spawn_location(Error error, const std::source_location& where) {
    std::string place = where.file_name();
    place += ':';
    place += std::to_string(where.line());
    place += ':';
    place += std::to_string(where.column());
    json::Value previous = error.data ? std::move(*error.data) : json::Value();
    error.data = json::Object{{"data", std::move(previous)}, {"spawned_at", std::move(place)}};
    return error;
}

rt::Task<Status> marked(rt::Task<Status> task, std::source_location where) {
    auto status = co_await detail::guarded(std::move(task));
    if (!status) co_return std::unexpected(with_spawn_location(std::move(status.error()), where));
    co_return status;
}

}  // namespace

Status ConnectionCx::spawn(rt::Task<Status> task, std::source_location where) const {
    if (!senders_->tasks.try_send(SpawnedTask{marked(std::move(task), where)})) {
        return std::unexpected(Error::send_failed_receiver_gone());
    }
    return {};
}

rt::Task<Reply> PendingReply::receive(PendingReply pending) {
    if (pending.failure_) co_return std::unexpected(std::move(*pending.failure_));
    auto reply = co_await pending.receiver_->recv();
    if (reply) co_return std::move(*reply);
    auto never = Error::internal_with_data("response to `" + pending.method_ + "` never received: oneshot canceled");
    co_return std::unexpected(std::move(never).ending_connection());
}

}  // namespace tavo::jsonrpc
