/*
 * Builds the trace text for an item of the outgoing channel: OutgoingMessage::debug visits the
 * variant with Describe, whose overloads give each kind a struct-like form. Params are wrapped as
 * Some or None and replies as Ok or Err by the two helpers.
 */
#include "tavo/outgoing_message.hpp"

#include "tavo/trace.hpp"

namespace tavo::jsonrpc {
namespace {

std::string debug_params(const std::optional<Params>& params) {
    return params ? "Some(" + params->debug() + ")" : "None";
}

std::string debug_reply(const Reply& reply) {
    // A result is rendered through debug_value and an error through its own debug form.
    return reply ? "Ok(" + debug_value(*reply) + ")" : "Err(" + reply.error().debug() + ")";
}

struct Describe {
    // Only the kind of reply destination shows, Sender or Hook, never what it holds.
    std::string operator()(const OutgoingRequest& m) const {
        return "Request { method: " + trace::quoted(m.method) + ", params: " + debug_params(m.params) +
               (std::holds_alternative<ReplySender>(m.reply_to) ? ", response_tx: Sender }" : ", response_tx: Hook }");
    }
    std::string operator()(const OutgoingNotification& m) const {
        return "Notification { method: " + trace::quoted(m.method) + ", params: " + debug_params(m.params) + " }";
    }
    std::string operator()(const OutgoingResponse& m) const {
        return "Response { id: " + m.id.debug() + ", response: " + debug_reply(m.response) + " }";
    }
    std::string operator()(const OutgoingError& m) const { return "Error { error: " + m.error.debug() + " }"; }
};

}  // namespace

std::string OutgoingMessage::debug() const { return std::visit(Describe{}, value); }

}  // namespace tavo::jsonrpc
