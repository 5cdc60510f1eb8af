// The control line classifier and encoder: a line taken for a control message is encoded again from its
// parts and classified the same; any text sent as data arrives as its compact JSON (a JSON document) or as
// a JSON string of it (anything else).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "sdk/control/wire.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sdk::control;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The reader classifies only UTF-8 lines, trimmed.
    if (!text::is_valid_utf8(text)) return 0;
    if (auto line = parse_control_line(text::trim_white_space(text))) {
        auto again = parse_control_line(encode_control_line(request_type, line->request_id, line->subtype, line->data));
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(again->request_id == line->request_id);
        FUZZ_CHECK(again->subtype == line->subtype);
        FUZZ_CHECK(again->data == line->data);
    }

    auto sent = parse_control_line(encode_control_line(request_type, "sdk_1", "s", text));
    FUZZ_CHECK(sent.has_value());
    std::string expected;
    if (auto document = json::parse(text))
        json::write(expected, *document);
    else
        json::write_string(expected, text);
    FUZZ_CHECK(sent->data == expected);
    return 0;
}
