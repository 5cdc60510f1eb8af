#pragma once
// The SessionUpdate value that `recv_update` hands Python for one update item, its strings moved out of
// the item. The end of a turn gives `Done` with its stop reason, or nothing when it carries none (the
// prompt request failed); what the caller does about the turn's reply comes before this.
#include <optional>
#include <string>
#include <string_view>

#include "sdk/client/updates/update.hpp"
#include "sdk/values/session_update.hpp"

namespace sdk {

std::optional<SessionUpdate> session_update_value(UpdateItem&& item);

// {"method":<method>,"params":<params parsed as JSON, or null when it does not parse>}
std::string rate_limit_json(std::string_view method, std::string_view params);

}  // namespace sdk
