/*
 * Turns each queued outgoing message into a wire message and hands it to the transport, one at a
 * time in queue order. ToWire builds the message: a request gets a fresh id and its waiter is
 * subscribed in the reply table, a notification gets no id, and an answer becomes a success or
 * failure response. Before each message is handed on, it is counted on the clock and, if it is an
 * answer, on the unwritten counter. The actor ends with success once the queue yields nothing, and
 * with an error when a message cannot be built or the transport refuses it.
 */
#include "tavo/actors/actors.hpp"
#include "tavo/trace.hpp"

namespace tavo::jsonrpc::actors {
namespace {

constexpr std::string_view kTarget = "tavo::jsonrpc::actors";

// The wire message for one queued message.
struct ToWire {
    // Shared with the incoming actor on the strand; only requests write to it here.
    ReplyTable& replies;

    std::expected<Message, Error> operator()(OutgoingRequest& m) const {
        // Each request gets a new id, so a subscription never replaces a live one made here.
        Id id = new_request_id();
        // Subscribed before the request is handed on, so that even an instant reply finds its waiter.
        replies.subscribe(id, std::move(m.reply_to));
        return Request::make(std::move(m.method), std::move(m.params), std::move(id));
    }
    std::expected<Message, Error> operator()(OutgoingNotification& m) const {
        return Request::make(std::move(m.method), std::move(m.params), std::nullopt);
    }
    std::expected<Message, Error> operator()(OutgoingResponse& m) const {
        if (m.response) {
            trace::event(trace::Level::Debug, kTarget, "Sending success response", [&] {
                return trace::Fields{{"id", m.id.debug()}};
            });
            return Response::success(std::move(*m.response), std::move(m.id));
        }
        trace::event(trace::Level::Warn, kTarget, "Sending error response", [&] {
            return trace::Fields{{"id", m.id.debug()}, {"error", m.response.error().debug()}};
        });
        return Response::failure(std::move(m.response.error()), std::move(m.id));
    }
    std::expected<Message, Error> operator()(OutgoingError& m) const {
        return Response::failure(std::move(m.error), Id());  // JSON-RPC answers an unreadable id with null
    }
};

}  // namespace

rt::Task<Status> outgoing_protocol_actor(rt::Receiver<OutgoingMessage> outgoing, ReplyTable& replies,
                                         rt::Sender<Message> transport, std::shared_ptr<UnwrittenAnswers> unwritten,
                                         std::shared_ptr<LineClock> clock) {
    while (auto item = co_await outgoing.recv()) {
        trace::event(trace::Level::Debug, kTarget, "outgoing_protocol_actor", [&] {
            return trace::Fields{{"message", item->debug()}};
        });
        // Only a request carries a mark; every other message hands the clock an empty one.
        std::shared_ptr<WrittenAt> mark;
        if (auto* request = std::get_if<OutgoingRequest>(&item->value)) mark = std::move(request->written);
        const bool unasked = std::holds_alternative<OutgoingError>(item->value);
        auto wire = std::visit(ToWire{replies}, item->value);
        // A message that cannot be built ends this actor, and the connection with it, with that
        // error.
        if (!wire) co_return std::unexpected(std::move(wire.error()));
        if (clock) clock->handed(std::move(mark));
        // Answers to unreadable lines are counted apart. Answers to requests are counted with the
        // length of a string id: "abc" counts 3, and the number 7 counts 0.
        if (unwritten && unasked) {
            unwritten->queued_unasked();
        } else if (unwritten && !wire->is_request()) {
            const auto& id = wire->response().id;
            unwritten->queued(id && id->is_string() ? id->string().size() : 0);
        }
        // try_send does not wait; a refusal ends the actor with send_failed_receiver_gone.
        if (!transport.try_send(std::move(*wire))) co_return std::unexpected(Error::send_failed_receiver_gone());
    }
    co_return Status{};
}

}  // namespace tavo::jsonrpc::actors
