#pragma once
// The handler chain: incoming requests and notifications are offered to each handler in the order the
// handlers were added; the first that claims a message ends the offer, a handler that fails ends the
// connection, and a message nobody claims stays with the incoming side.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rt/task.hpp"
#include "tavo/connection_cx.hpp"
#include "tavo/direct.hpp"
#include "tavo/request_context.hpp"
#include "tavo/typed.hpp"

namespace tavo::jsonrpc {

// What a handler makes of a message offered to it. Deciding never waits, so a message that a handler does not
// claim, or whose params fail to decode, costs no task; only a claim runs a task, the handler's closure.
struct Declined {};  // not this handler's: the message stays with the caller, unchanged
// Claimed: the closure's task, whose error (if it ends with one) ends the connection; or failed at once.
using Handling = std::variant<Declined, rt::Task<Status>, Error>;

class Handler {
public:
    virtual ~Handler() = default;
    // The full name of the handled type, for the chain's description.
    virtual std::string_view type_name() const = 0;
    // Takes from `message` only what a claim hands on to the closure.
    virtual Handling handle(IncomingMessage& message) = 0;

    // Whether it may claim a notification at all.
    virtual bool takes_notifications() const { return true; }
    // How its notifications may be read straight from their lines (tavo/direct.hpp), where it can read them so.
    virtual std::optional<DirectReading> direct_reading() const { return std::nullopt; }
    // Claims a notification that its own direct reading read.
    virtual Handling handle_direct(std::unique_ptr<DirectNotification>, ConnectionCx) { return Declined{}; }
};

class HandlerChain {
public:
    void add(std::unique_ptr<Handler> handler) { handlers_.push_back(std::move(handler)); }
    // "(null)" followed by ", <type name>" per handler, in the order they are offered messages.
    std::string describe() const;
    // Offers `message` to each handler in turn until one claims it or fails; Declined when none does.
    Handling offer(IncomingMessage& message);

    // How notifications may be read straight from their lines: the direct reading of the first handler that may
    // claim notifications, which is offered every notification before any other handler could claim it.
    std::optional<DirectReading> direct_reading() const;
    // Hands a notification read by that reading to that handler.
    Handling claim_direct(std::unique_ptr<DirectNotification> notification, ConnectionCx cx);

private:
    std::vector<std::unique_ptr<Handler>> handlers_;
};

namespace detail {
// Trace events of the two handler kinds, kept out of the templates.
void note_notification_offered(std::string_view type_name, const UntypedMessage& message);
void note_request_offered(std::string_view type_name, const UntypedMessage& message);
void note_parse_failed(bool request);
void note_parse_errored(bool request, const Error& error);
void note_parse_completed(bool request, const std::function<std::string()>& describe);
}  // namespace detail

// Claims the notifications that N's decoder recognises and hands the decoded value to the closure.
template <DecodableNotification N>
class NotificationHandler final : public Handler {
public:
    using Closure = std::move_only_function<rt::Task<Status>(N, ConnectionCx)>;
    explicit NotificationHandler(Closure closure) : closure_(std::move(closure)) {}

    std::string_view type_name() const override { return NotificationDecoding<N>::type_name; }

    Handling handle(IncomingMessage& message) override {
        if (message.is_request()) return Declined{};
        auto& notification = message.notification();
        detail::note_notification_offered(type_name(), notification.message);
        auto decoded = NotificationDecoding<N>::decode(notification.message.method, notification.message.params);
        if (std::holds_alternative<NotMine>(decoded)) {
            detail::note_parse_failed(false);
            return Declined{};
        }
        if (auto* error = std::get_if<Error>(&decoded)) {
            detail::note_parse_errored(false, *error);
            return std::move(*error);
        }
        auto& value = std::get<N>(decoded);
        detail::note_parse_completed(false, [&] { return NotificationDecoding<N>::debug(value); });
        return closure_(std::move(value), std::move(notification.connection));
    }

    std::optional<DirectReading> direct_reading() const override {
        if constexpr (DirectlyReadable<N>) {
            return DirectReading{NotificationDecoding<N>::direct_method, &read_direct};
        } else {
            return std::nullopt;
        }
    }

    Handling handle_direct(std::unique_ptr<DirectNotification> notification, ConnectionCx cx) override {
        return closure_(std::move(static_cast<Direct&>(*notification).value), std::move(cx));
    }

private:
    struct Direct final : DirectNotification {
        N value;
    };

    static std::unique_ptr<DirectNotification> read_direct(json::View params) {
        if constexpr (DirectlyReadable<N>) {
            auto read = std::make_unique<Direct>();
            if (NotificationDecoding<N>::read_direct(params, read->value)) return read;
        }
        return nullptr;
    }

    Closure closure_;
};

// Claims the requests whose method is exactly R's, reads their params as R and hands them to the closure
// with a context that answers with R's response record.
template <DecodableRequest R>
class RequestHandler final : public Handler {
public:
    using Context = RequestContext<typename RequestDecoding<R>::Response>;
    using Closure = std::move_only_function<rt::Task<Status>(R, Context)>;
    explicit RequestHandler(Closure closure) : closure_(std::move(closure)) {}

    std::string_view type_name() const override { return RequestDecoding<R>::type_name; }

    bool takes_notifications() const override { return false; }

    Handling handle(IncomingMessage& message) override {
        if (!message.is_request()) return Declined{};
        auto& request = message.request();
        detail::note_request_offered(type_name(), request.message);
        if (request.message.method != std::string_view(RequestDecoding<R>::method)) {
            detail::note_parse_failed(true);
            return Declined{};
        }
        auto parsed = RequestDecoding<R>::parse_params(request.message.params);
        if (!parsed) {
            detail::note_parse_errored(true, parsed.error());
            return std::move(parsed.error());
        }
        detail::note_parse_completed(true, [&] { return RequestDecoding<R>::debug(*parsed); });
        auto context = std::move(request.context).template into_typed<R>();
        return closure_(std::move(*parsed), std::move(context));
    }

private:
    Closure closure_;
};

}  // namespace tavo::jsonrpc
