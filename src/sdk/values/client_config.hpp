#pragma once
// ClientConfig: how to start and reach one agent (the only value class with setters).
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "py/class_info.hpp"

namespace sdk {

using EnvMap = std::unordered_map<std::string, std::string>;

struct ClientConfig {
    std::vector<std::string> command;  // the program, then its arguments
    std::optional<std::string> cwd;
    EnvMap env;  // added to the inherited environment
    std::uint64_t timeout_secs = 30;
};

// The field of `config` that holds a NUL byte, which the system would take for the end of its text ("command[1]",
// "cwd", "env" for a name, "env['NAME']" for a value); none when no field does.
std::optional<std::string> field_with_nul(const ClientConfig& config);

}  // namespace sdk

// Taking a ClientConfig as a parameter copies the whole value (NativeClient keeps its own copy).
template <>
struct py::ClassInfo<sdk::ClientConfig> {
    static constexpr bool exposed = true;
    static const ClassDef& def();
};
