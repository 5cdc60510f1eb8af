#pragma once
// The items of the connection's outgoing channel.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "json/value.hpp"
#include "rt/oneshot.hpp"
#include "tavo/error.hpp"
#include "tavo/id.hpp"
#include "tavo/line_clock.hpp"
#include "tavo/params.hpp"

namespace tavo::jsonrpc {

// A reply as it reaches the waiting caller: the response's "result" or its error.
using Reply = std::expected<json::Value, Error>;
using ReplySender = rt::OneshotSender<Reply>;
using ReplyReceiver = rt::OneshotReceiver<Reply>;
// Takes a reply on the connection's strand, where it is read, before the next incoming message is handled: for a
// caller whose work must follow the order of the peer's lines (what the peer wrote after the reply comes after the
// hook). It must not wait; a reply that never comes (the connection ends first) drops it uncalled.
using ReplyHook = std::move_only_function<void(Reply)>;
// Where a request's reply goes.
using ReplyTo = std::variant<ReplySender, ReplyHook>;

struct OutgoingRequest {
    std::string method;
    std::optional<Params> params;
    ReplyTo reply_to;                              // the id is given by the outgoing protocol actor
    std::shared_ptr<WrittenAt> written = nullptr;  // stamped once its line is written, for a sender that asks
};

struct OutgoingNotification {
    std::string method;
    std::optional<Params> params;
};

struct OutgoingResponse {
    Id id;
    Reply response;
};

// An error reply whose id is null: the answer to a line whose id could not be read.
struct OutgoingError {
    Error error;
};

struct OutgoingMessage {
    std::variant<OutgoingRequest, OutgoingNotification, OutgoingResponse, OutgoingError> value;

    // Request { method: .., params: .., response_tx: .. } and so on, for trace fields.
    std::string debug() const;
};

}  // namespace tavo::jsonrpc
