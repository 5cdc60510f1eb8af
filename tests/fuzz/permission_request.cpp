// The "session/request_permission" decoder, from the params of the request.
#include "acp/permission.hpp"
#include "record_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_record_round_trip<acp::RequestPermissionRequest>(data, size);
    return 0;
}
