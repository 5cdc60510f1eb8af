#pragma once
// The SDK's own control request ids: "sdk_" followed by a per-object counter in decimal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sdk::control {

std::string format_request_id(std::uint64_t number);

// The counter behind an id of exactly the form `format_request_id` writes; nothing for any other
// text ("sdk_01", "sdk_+1", "SDK_1", ...), so that looking an agent's id up by number is the same
// as comparing it with every pending id as text.
std::optional<std::uint64_t> parse_request_id(std::string_view id) noexcept;

}  // namespace sdk::control
