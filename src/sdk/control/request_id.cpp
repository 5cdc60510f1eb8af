/*
 * Writes a counter as "sdk_" plus its decimal digits, and reads back only ids of exactly that
 * form, so the written and parsed forms match one to one.
 */
#include "sdk/control/request_id.hpp"

#include <charconv>

namespace sdk::control {
namespace {
constexpr std::string_view prefix = "sdk_";
}

std::string format_request_id(std::uint64_t number) {
    // Twenty characters hold any 64-bit value: the largest, 18446744073709551615, has 20 digits.
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    std::string id;
    id.reserve(prefix.size() + static_cast<std::size_t>(end - digits));
    id.append(prefix).append(digits, end);
    return id;
}

std::optional<std::uint64_t> parse_request_id(std::string_view id) noexcept {
    if (!id.starts_with(prefix)) return std::nullopt;
    id.remove_prefix(prefix.size());
    // from_chars would accept leading zeros; the written form has none (and never the number 0).
    if (id.empty() || id.front() < '1' || id.front() > '9') return std::nullopt;
    std::uint64_t number = 0;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), number);
    // Rejects a value too large for 64 bits (result_out_of_range) and any text after the digits,
    // e.g. "sdk_12x".
    if (ec != std::errc{} || end != id.data() + id.size()) return std::nullopt;
    return number;
}

}  // namespace sdk::control
