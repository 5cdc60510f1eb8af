#include <limits>
#include <vector>

#include "rt/notify.hpp"
#include "tavo/actors/actors.hpp"
#include "tavo/dropped_answers.hpp"
#include "tavo/trace.hpp"

namespace tavo::jsonrpc::actors {
namespace {

constexpr std::string_view kTarget = "tavo::jsonrpc::actors";

// What the lines taken from the transport together may weigh (incoming_weight).
constexpr std::size_t kBatchWeight = 1024 * 1024;

std::string debug_id(const std::optional<Id>& id) { return id ? "Some(" + id->debug() + ")" : "None"; }

// A response goes to its waiter when it has an id and a result or an error (a result wins when it has both);
// anything else is dropped.
void dispatch_response(Response& response, ReplyTable& replies) {
    trace::event(trace::Level::Trace, kTarget, "Handling response", [&] {
        return trace::Fields{{"id", debug_id(response.id)},
                             {"has_result", trace::boolean(response.result.has_value())},
                             {"has_error", trace::boolean(response.error.has_value())}};
    });
    if (!response.id) return;
    if (response.result) {
        replies.dispatch(std::move(*response.id), std::move(*response.result));
    } else if (response.error) {
        replies.dispatch(std::move(*response.id), std::unexpected(std::move(*response.error)));
    }
}

Response* response_of(IncomingItem& item) {
    auto* line = std::get_if<IncomingLine>(&item);
    return line && *line && !(*line)->is_request() ? &(*line)->response() : nullptr;
}

LineEnd end_of(const IncomingLine& line) { return line.end; }
LineEnd end_of(const DirectLine& line) { return line.end; }
LineEnd end_of(const EndOfInput&) { return kUnknownLineEnd; }

}  // namespace

void deliver_read_replies(IncomingLines& lines, ReplyTable& replies) {
    if (lines.failed) return;
    for (; lines.next < lines.batch.size(); ++lines.next) {
        if (auto* response = response_of(lines.batch[lines.next])) dispatch_response(*response, replies);
    }
    lines.batch.clear();
    lines.next = 0;
    lines.channel.try_recv_many(lines.batch, std::numeric_limits<std::size_t>::max());
    for (auto& item : lines.batch) {
        if (auto* response = response_of(item)) dispatch_response(*response, replies);
    }
    lines.batch.clear();
}

rt::Task<Status> incoming_protocol_actor(IncomingLines& lines, ReplyTable& replies, HandlerChain chain, ConnectionCx cx,
                                         std::shared_ptr<UnwrittenAnswers> unwritten,
                                         std::shared_ptr<LineClock> clock) {
    // Lines already queued are taken together (one lock) and handled where they lie; only an empty channel is
    // waited on. `lines.next` moves past a line once its handling is over. Lines taken no longer count toward the
    // channel's budget while they wait here behind a handler that waits, so a batch takes at most kBatchWeight of
    // them (and one more line): the usual batch of small lines, and one line of those that weigh more.
    auto& queued = lines.batch;
    auto& transport = lines.channel;
    queued.reserve(LineTransport::kIncomingCapacity);
    DroppedAnswers dropped(UnwrittenAnswers::kUnaskedBound);
    for (std::size_t& next = lines.next;; ++next) {
        // A peer that does not read its answers is not read either, once they pile up.
        if (unwritten && unwritten->over()) co_await unwritten->room();
        if (next == queued.size()) {
            queued.clear();
            next = 0;
            if (transport.try_recv_many(queued, LineTransport::kIncomingCapacity, kBatchWeight) == 0) {
                auto waited = co_await transport.recv();
                if (!waited) {
                    // The transport stopped short of the end of the input (a read or a write failed). Its task
                    // reports the failure, marked with where it was queued, and that ends the connection; ending
                    // here as at the end of the input could report success first.
                    rt::Notify stopped;
                    co_await stopped.wait();  // ends only when the connection is dropped
                    co_return Status{};
                }
                queued.push_back(std::move(*waited));
            }
        }
        IncomingItem& received = queued[next];
        if (clock) clock->handling(std::visit([](const auto& i) { return end_of(i); }, received));
        if (auto* direct = std::get_if<DirectLine>(&received)) {
            // Read straight from its line for the handler that claims it: nothing else could claim it first.
            dropped.passed();
            auto handling = chain.claim_direct(std::move(direct->notification), cx);
            if (auto* error = std::get_if<Error>(&handling)) co_return std::unexpected(std::move(*error));
            if (auto* claimed = std::get_if<rt::Task<Status>>(&handling)) {
                if (auto status = co_await std::move(*claimed); !status) co_return status;
            }
            continue;
        }
        auto* item = std::get_if<IncomingLine>(&received);
        if (!item) co_return Status{};  // the end of the peer's output
        if (!*item) {
            // Nobody waits for this answer: it is dropped rather than wait behind a pile of its kind.
            if (unwritten && !unwritten->unasked_room()) {
                dropped.dropped();
                continue;
            }
            dropped.passed();
            trace::event(trace::Level::Warn, kTarget, "Transport parse error, sending error notification", [&] {
                return trace::Fields{{"error", item->error().debug()}};
            });
            if (auto sent = cx.send_error_reply(std::move(item->error())); !sent) co_return sent;
            continue;
        }
        dropped.passed();
        if (!(*item)->is_request()) {
            dispatch_response((*item)->response(), replies);
            continue;
        }
        auto& request = (*item)->request();
        trace::event(trace::Level::Trace, kTarget, "Handling request", [&] {
            return trace::Fields{{"method", trace::quoted(request.method)}, {"id", debug_id(request.id)}};
        });
        // Kept for the events after the chain has consumed the message.
        std::optional<std::string> method;
        std::optional<Id> id;
        if (trace::active()) {
            method = request.method;
            id = request.id;
        }

        UntypedMessage message(std::move(request.method),
                               request.params ? std::move(*request.params).into_value() : json::Value());
        std::optional<IncomingMessage> incoming;
        if (request.id) {
            auto context = untyped_context(message.method, std::move(*request.id), cx);
            incoming.emplace(IncomingRequest{std::move(message), std::move(context)});
        } else {
            incoming.emplace(IncomingNotification{std::move(message), cx});
        }

        // Deciding who claims the message never waits; only the claiming closure's task is awaited.
        auto handling = chain.offer(*incoming);
        if (auto* error = std::get_if<Error>(&handling)) co_return std::unexpected(std::move(*error));
        auto fields = [&] {
            return trace::Fields{{"method", trace::quoted(method.value_or(""))}, {"request.id", debug_id(id)}};
        };
        if (auto* claimed = std::get_if<rt::Task<Status>>(&handling)) {
            auto status = co_await std::move(*claimed);
            if (!status) co_return status;
            trace::event(trace::Level::Debug, kTarget, "Message handled", [&] {
                auto all = fields();
                all.push_back({"handler", chain.describe()});
                return all;
            });
            continue;
        }
        trace::event(trace::Level::Debug, kTarget, "No suitable handler found", fields);
        if (incoming->is_request()) {
            auto answered = std::move(incoming->request().context).respond(std::unexpected(Error::method_not_found()));
            if (!answered) co_return answered;
        }
    }
}

}  // namespace tavo::jsonrpc::actors
