#include "tavo/line_transport.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "json/reader.hpp"
#include "rt/notify.hpp"
#include "tavo/trace.hpp"
#include "text/line_buffer.hpp"
#include "text/utf8.hpp"

namespace tavo::jsonrpc {
namespace {

constexpr std::string_view kTarget = "tavo::jsonrpc::actors";

// A line as it goes on the incoming channel, read into `item` where it waits to be sent; invalid UTF-8 is a
// failure of the stream, not of the line. The fast path validates the UTF-8 of every line it accepts, so the
// separate check runs only for the lines it refuses. What the message keeps is what the reader counted as it built
// the values.
Status take_line(json::Reader& reader, std::string_view line, const std::optional<DirectReading>& direct,
                 std::optional<IncomingItem>& item) {
    std::optional<std::expected<Message, std::string>> message;
    json::Tally tally;
    if (auto root = reader.fast_parse_view(line, /*padded=*/true)) {
        if (direct && !trace::active()) {
            if (auto notification = read_directly(*root, *direct)) {
                item.emplace(std::in_place_type<DirectLine>, std::move(notification), line.size());
                return {};
            }
        }
        message = read_message_fast(reader, *root, line, /*padded=*/true);
        tally = reader.tally();
    }
    if (!message && !text::is_valid_utf8(line)) {
        return std::unexpected(Error::from_io("stream did not contain valid UTF-8"));
    }
    trace::event(trace::Level::Trace, kTarget, "Received JSON-RPC message", [&] {
        return trace::Fields{{"message", std::string(line)}};
    });
    if (!message) message.emplace(read_message_exact(line, &tally));
    if (*message) {
        std::get<IncomingLine>(item.emplace(std::in_place_type<IncomingLine>, std::move(**message))).kept =
            tally.bytes();
    } else {
        item.emplace(std::in_place_type<IncomingLine>, std::unexpect, Error::parse_error());
    }
    return {};
}

void place(IncomingLine& line, LineEnd end) { line.end = end; }
void place(DirectLine& line, LineEnd end) { line.end = end; }
void place(EndOfInput&, LineEnd) {}

// Reads lines until the end of the input; each is parsed once, straight from the read buffer, by one parser that
// keeps its buffers for the whole connection. Only the end of the input is announced on the channel; a failure
// leaves it without that end and is this actor's result.
rt::Task<Status> incoming_line_actor(std::shared_ptr<ByteReader> reader, std::optional<DirectReading> direct,
                                     rt::Sender<IncomingItem> tx, std::size_t max_line,
                                     std::shared_ptr<LineClock> clock) {
    text::LineBuffer buffer(64 * 1024, json::read_padding, max_line);  // lines are parsed in place
    json::Reader parser;
    std::optional<IncomingItem> item;  // each line's message, built where it waits to be sent
    for (bool input_ended = false;;) {
        // Complete lines are taken as they come; once the input has ended, the unfinished last line too.
        auto line = input_ended ? buffer.take_last_line() : buffer.next_line();
        if (line) {
            if (line->too_long) {
                trace::event(trace::Level::Warn, kTarget, "Skipped a line beyond the length limit", [&] {
                    return trace::Fields{{"limit", std::to_string(max_line)}};
                });
                item.emplace(std::in_place_type<IncomingLine>, std::unexpect, Error::parse_error());
            } else if (auto taken = take_line(parser, line->text, direct, item); !taken) {
                co_return taken;
            }
            std::visit([end = clock->end_of_line(buffer.pending())](auto& i) { place(i, end); }, *item);
            // Without waiting while there is room: no task per line, and the lines of one read go in one run.
            auto queued = tx.try_send_from(*item);
            if (queued) continue;
            if (queued.error() == rt::TrySendError::Closed || !co_await tx.send(std::move(*item))) {
                co_return std::unexpected(Error::send_failed_receiver_gone());
            }
            continue;
        }
        if (input_ended) break;
        auto area = buffer.read_area();
        auto read = co_await reader->read_some(area);
        if (!read) co_return std::unexpected(Error::from_io(std::move(read.error())));
        if (*read == 0) {
            input_ended = true;
        } else {
            buffer.commit(*read);
            clock->read(*read);
        }
    }
    // A receiver already gone no longer waits for the end.
    IncomingItem end = EndOfInput{};
    (void)co_await tx.send(std::move(end));
    co_return Status{};
}

void append_line(std::string& out, const Message& message) {
    auto start = out.size();
    write_message(out, message);
    trace::event(trace::Level::Trace, kTarget, "Sending JSON-RPC message", [&] {
        return trace::Fields{{"message", out.substr(start)}};
    });
    out.push_back('\n');
}

// Writes each message as one compact line. Messages already queued behind the first go out in the same
// write (whole lines only), so a burst costs one system call rather than one per line; the buffer is reused.
// `input`: the stream the peer's lines come from, asked what waits in it before a message that waits for its stamp
// goes out (see LineClock); it is the reader's to keep.
rt::Task<Status> outgoing_line_actor(std::unique_ptr<ByteWriter> writer, rt::Receiver<Message> rx,
                                     std::shared_ptr<UnwrittenAnswers> unwritten, std::shared_ptr<LineClock> clock,
                                     std::weak_ptr<const ByteReader> input) {
    constexpr std::size_t kBatchBytes = 64 * 1024;
    std::string lines;
    lines.reserve(128);
    while (auto message = co_await rx.recv()) {
        lines.clear();
        std::size_t answers = message->is_request() ? 0 : 1;
        std::size_t messages = 1;
        append_line(lines, *message);
        for (; lines.size() < kBatchBytes; ++messages) {
            auto next = rx.try_recv();
            if (!next) break;
            answers += next->is_request() ? 0 : 1;
            append_line(lines, *next);
        }
        if (clock->stamp_due(messages)) {
            auto reader = input.lock();
            clock->writing(reader ? reader->available() : 0);
        }
        std::span<const char> rest(lines);
        while (!rest.empty()) {
            auto written = co_await writer->write_some(rest);
            if (!written) co_return std::unexpected(Error::from_io(std::move(written.error())));
            if (*written == 0) co_return std::unexpected(Error::from_io("write zero"));
            rest = rest.subspan(std::min(*written, rest.size()));
        }
        clock->written(messages);
        if (answers != 0) unwritten->written(answers);
    }
    co_return Status{};
}

// Both directions run until both have ended with success; the first failure ends the pair (and with it the
// other direction, at whatever point it was waiting).
rt::Task<Status> run_both(rt::Task<Status> incoming, rt::Task<Status> outgoing) {
    using namespace boost::asio::experimental::awaitable_operators;
    int succeeded = 0;
    rt::Notify never;
    auto until_both = [&](rt::Task<Status> direction) -> rt::Task<Status> {
        auto status = co_await std::move(direction);
        if (!status || ++succeeded == 2) co_return status;
        co_await never.wait();  // the other direction decides how the pair ends
        co_return status;
    };
    auto first = co_await (until_both(std::move(incoming)) || until_both(std::move(outgoing)));
    co_return std::visit([](Status& status) { return std::move(status); }, first);
}

}  // namespace

std::size_t incoming_weight(const IncomingItem& item) {
    std::size_t kept = 0;
    if (const auto* line = std::get_if<IncomingLine>(&item)) kept = line->kept;
    if (const auto* direct = std::get_if<DirectLine>(&item)) kept = direct->kept;
    return sizeof(IncomingItem) + kept;
}

TransportEnds LineTransport::into_future(std::optional<DirectReading> direct) && {
    auto [in_tx, in_rx] =
        rt::channel<IncomingItem>(kIncomingCapacity, rt::Budget<IncomingItem>{kIncomingBudget, &incoming_weight});
    auto [out_tx, out_rx] = rt::unbounded_channel<Message>();
    auto unwritten = std::make_shared<UnwrittenAnswers>();
    auto clock = std::make_shared<LineClock>();
    std::shared_ptr<ByteReader> reader = std::move(reader_);
    std::weak_ptr<const ByteReader> input = reader;
    auto future = run_both(incoming_line_actor(std::move(reader), direct, std::move(in_tx), max_line_, clock),
                           outgoing_line_actor(std::move(writer_), std::move(out_rx), unwritten, clock, input));
    return TransportEnds{std::move(in_rx), std::move(out_tx), std::move(future), std::move(unwritten),
                         std::move(clock)};
}

}  // namespace tavo::jsonrpc
