// The "session/update" decoder, from the params of the notification.
#include "acp/session_notification.hpp"
#include "record_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_record_round_trip<acp::SessionNotification>(data, size);
    return 0;
}
