/*
 * Declares ResultMessage, the plain value behind the Python class, whose counters and flag start
 * at zero or false and whose optionals start empty, and marks it as exposed to Python.
 */
#pragma once
// ResultMessage: the final result of a query.
#include <cstdint>
#include <optional>
#include <string>

#include "py/class_info.hpp"

namespace sdk {

struct ResultMessage {
    std::string subtype;
    std::uint64_t duration_ms = 0;
    bool is_error = false;
    std::uint32_t num_turns = 0;
    std::string session_id;
    std::optional<double> total_cost_usd;
    std::optional<std::string> result;
};

}  // namespace sdk

template <>
struct py::ClassInfo<sdk::ResultMessage> {
    static constexpr bool exposed = true;
    static const ClassDef& def();
};
