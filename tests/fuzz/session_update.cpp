// The "session/update" decoder, from the params of the notification; and its direct reading of the plainest
// chunk, which must read what the decoder reads.
#include "acp/session_notification.hpp"
#include "json/reader.hpp"
#include "record_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_record_round_trip<acp::SessionNotification>(data, size);

    static json::Reader reader;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    acp::SessionNotification direct;
    auto view = reader.fast_parse_view(text);
    if (view && acp::SessionNotification::read_plain_chunk(*view, direct)) {
        auto params = json::parse(text);
        FUZZ_CHECK(params.has_value());
        auto read = acp::SessionNotification::parse_params(*params);
        FUZZ_CHECK(read.has_value() && !read->unknown);
        FUZZ_CHECK(acp::to_value(direct) == acp::to_value(*read));
    }
    return 0;
}
