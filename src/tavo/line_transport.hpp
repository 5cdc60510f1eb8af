#pragma once
// JSON-RPC over a pair of byte streams, one JSON document per line.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include "rt/channel.hpp"
#include "rt/task.hpp"
#include "tavo/byte_stream.hpp"
#include "tavo/direct.hpp"
#include "tavo/error.hpp"
#include "tavo/line_clock.hpp"
#include "tavo/message.hpp"
#include "tavo/unwritten_answers.hpp"

namespace tavo::jsonrpc {

// A parsed incoming line: a message, or the parse error for a line that is not one; and what it keeps while it waits
// for the connection beyond its own room: the values the message was read from (the line itself is not kept).
struct IncomingLine : std::expected<Message, Error> {
    using std::expected<Message, Error>::expected;
    std::size_t kept = 0;           // bytes, as json::Tally::bytes prices them
    LineEnd end = kUnknownLineEnd;  // where the line ends in the peer's input
};

// Sent once, after the last line, when the peer's output has ended. It is the only end of input: the incoming
// channel closing without it means the transport stopped on a failure (of either direction), which the
// transport's own future reports.
struct EndOfInput {};
// A notification read straight from its line (tavo/direct.hpp), for the handler whose reading read it.
struct DirectLine {
    std::unique_ptr<DirectNotification> notification;
    std::size_t kept = 0;  // bytes of its line, which bound the text it copied from there
    LineEnd end = kUnknownLineEnd;
};
using IncomingItem = std::variant<IncomingLine, DirectLine, EndOfInput>;

// What an item costs while it waits for the connection: what it keeps, and its room.
std::size_t incoming_weight(const IncomingItem& item);

// The ends a transport hands to its connection, and the work that moves lines between them and the streams.
struct TransportEnds {
    rt::Receiver<IncomingItem> incoming;
    rt::Sender<Message> outgoing;
    rt::Task<Status> future;
    // The answers among the messages handed to `outgoing` and not yet written (none: not counted).
    std::shared_ptr<UnwrittenAnswers> unwritten = nullptr;
    // Where the transport stands in the input, for lines and written messages (none: it does not say).
    std::shared_ptr<LineClock> clock = nullptr;
};

class LineTransport {
public:
    // Parsed lines waiting for the connection, at most this many and this much of what they keep (incoming_weight).
    // When they are not taken, the reader stops reading, and an agent that writes faster than its messages are
    // handled fills its pipe instead of this process's memory.
    static constexpr std::size_t kIncomingCapacity = 64;
    static constexpr std::size_t kIncomingBudget = 64 * 1024 * 1024;
    // The longest line read, in bytes before its line feed. A longer one is not kept: its bytes are thrown away as
    // they come, unparsed, and it is taken as a line that is not a JSON-RPC message (a parse error), after which the
    // connection goes on.
    static constexpr std::size_t kMaxLine = 64 * 1024 * 1024;

    LineTransport(std::unique_ptr<ByteReader> reader, std::unique_ptr<ByteWriter> writer,
                  std::size_t max_line = kMaxLine)
        : reader_(std::move(reader)), writer_(std::move(writer)), max_line_(max_line) {}

    // Nothing runs until the future is awaited. It ends with success once the input has ended and the outgoing
    // channel has closed, or with the first failure of either direction, which stops the other. `direct`: the
    // notifications to read straight from their lines (none while tracing, whose events name every message).
    TransportEnds into_future(std::optional<DirectReading> direct = std::nullopt) &&;

private:
    std::unique_ptr<ByteReader> reader_;
    std::unique_ptr<ByteWriter> writer_;
    std::size_t max_line_;
};

}  // namespace tavo::jsonrpc
