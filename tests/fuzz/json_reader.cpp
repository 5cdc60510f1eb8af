// The JSON reader, both trees: they accept the same texts with the same errors, the ordered tree gives the
// generic one, and whatever is read, written and read again is the same value, written the same way.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json::parse(text);
    auto buffered = json::parse_buffered(text);
    FUZZ_CHECK(value.has_value() == buffered.has_value());
    if (!value) {
        FUZZ_CHECK(value.error().text() == buffered.error().text());
        return 0;
    }
    FUZZ_CHECK(buffered->to_value() == *value);

    const std::string written = json::to_string(*value);
    auto again = json::parse(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *value);
    FUZZ_CHECK(json::to_string(*again) == written);

    const std::string written_buffered = json::to_string(*buffered);
    auto buffered_again = json::parse_buffered(written_buffered);
    FUZZ_CHECK(buffered_again.has_value());
    FUZZ_CHECK(*buffered_again == *buffered);
    return 0;
}
