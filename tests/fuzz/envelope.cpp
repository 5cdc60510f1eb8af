// The JSON-RPC envelope reader: the fast route reads what it accepts as the exact route does, and counts no more
// than the exact route of what the message was read from (it builds a repeated key's value once, the exact route
// every time); a message that reads is written, read back as the same message and written the same way again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "tavo/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::jsonrpc;
    static json::Reader reader;
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    auto message = read_message(line);
    json::Tally exact_tally;
    auto exact = read_message_exact(line, &exact_tally);
    FUZZ_CHECK(message.has_value() == exact.has_value());
    if (message) FUZZ_CHECK(*message == *exact);
    if (auto fast = read_message_fast(reader, line, false)) {
        FUZZ_CHECK(fast->has_value() == exact.has_value());
        if (*fast) FUZZ_CHECK(**fast == *exact);
        const json::Tally& tally = reader.tally();
        FUZZ_CHECK(tally.values >= 1 && tally.values <= exact_tally.values);
        FUZZ_CHECK(tally.keys <= exact_tally.keys && tally.text <= exact_tally.text);
    }
    if (!message) return 0;
    std::string written;
    write_message(written, *message);
    auto again = read_message(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *message);
    std::string rewritten;
    write_message(rewritten, *again);
    FUZZ_CHECK(rewritten == written);
    return 0;
}
