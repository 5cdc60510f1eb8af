// The JSON-RPC envelope reader: a message that reads is written, read back as the same message and written
// the same way again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "tavo/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavo::jsonrpc;
    auto message = read_message(std::string_view(reinterpret_cast<const char*>(data), size));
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
