/*
 * Walks the handler chain and writes the chain's trace events. offer tries the handlers in the
 * order they were added and returns the first answer that is not Declined, so an earlier handler
 * wins any message both could claim. Direct reading of notifications is tied to the first handler
 * that may take notifications, and claim_direct hands what that reading produced back to the same
 * handler. The detail functions emit the templated handlers' debug and trace events under one
 * shared target.
 */
#include "tavo/handler.hpp"

#include "tavo/trace.hpp"

namespace tavo::jsonrpc {
namespace {
// Target shared by every event in this file, so the handlers' events can be filtered together.
constexpr std::string_view kTarget = "tavo::jsonrpc::handlers";
}  // namespace

std::string HandlerChain::describe() const {
    // The text starts with "(null)" even for an empty chain; two handlers A and B give "(null), A,
    // B".
    std::string text = "(null)";
    for (const auto& handler : handlers_) {
        text += ", ";
        text += handler->type_name();
    }
    return text;
}

Handling HandlerChain::offer(IncomingMessage& message) {
    for (auto& handler : handlers_) {
        auto handling = handler->handle(message);
        // An Error ends the walk as well as a task, so no later handler is offered a message that
        // an earlier one failed on.
        if (!std::holds_alternative<Declined>(handling)) return handling;
    }
    return Declined{};
}

namespace {

// The first handler that may claim notifications: every notification is offered to it before any other handler
// could claim it.
Handler* first_taking_notifications(const std::vector<std::unique_ptr<Handler>>& handlers) {
    // Request handlers report false here and are skipped; the result is null when no handler may
    // take notifications.
    for (const auto& handler : handlers) {
        if (handler->takes_notifications()) return handler.get();
    }
    return nullptr;
}

}  // namespace

std::optional<DirectReading> HandlerChain::direct_reading() const {
    const Handler* first = first_taking_notifications(handlers_);
    return first ? first->direct_reading() : std::nullopt;
}

Handling HandlerChain::claim_direct(std::unique_ptr<DirectNotification> notification, ConnectionCx cx) {
    // Only call this after direct_reading() returned a reading, so a handler is found, and only
    // with a notification made by that reading, since the handler casts it to its own type.
    return first_taking_notifications(handlers_)->handle_direct(std::move(notification), std::move(cx));
}

void detail::note_notification_offered(std::string_view type_name, const UntypedMessage& message) {
    trace::event(trace::Level::Debug, kTarget, "NotificationHandler::handle_message", [&] {
        return trace::Fields{{"request_type", std::string(type_name)}, {"message", message.debug()}};
    });
}

void detail::note_request_offered(std::string_view type_name, const UntypedMessage& message) {
    trace::event(trace::Level::Debug, kTarget, "RequestHandler::handle_request", [&] {
        return trace::Fields{{"request_type", std::string(type_name)}, {"message", message.debug()}};
    });
}

void detail::note_parse_failed(bool request) {
    trace::event(trace::Level::Trace, kTarget,
                 request ? "RequestHandler::handle_request: parse failed"
                         : "NotificationHandler::handle_notification: parse failed");
}

void detail::note_parse_errored(bool request, const Error& error) {
    trace::event(trace::Level::Trace, kTarget,
                 request ? "RequestHandler::handle_request: parse errored"
                         : "NotificationHandler::handle_notification: parse errored",
                 [&] {
                     return trace::Fields{{"err", error.debug()}};
                 });
}

void detail::note_parse_completed(bool request, const std::function<std::string()>& describe) {
    // Returning before trace::event means describe, which formats the whole decoded value, is
    // never called while tracing is off.
    if (!trace::active()) return;
    trace::event(trace::Level::Trace, kTarget,
                 request ? "RequestHandler::handle_request: parse completed"
                         : "NotificationHandler::handle_notification: parse completed",
                 [&] {
                     return trace::Fields{{request ? "req" : "notif", describe()}};
                 });
}

}  // namespace tavo::jsonrpc
