#pragma once
// ToolDefinition: the name, description and input schema of a tool offered to the agent.
#include <string>

#include "py/class_info.hpp"

namespace sdk {

struct ToolDefinition {
    std::string name;
    std::string description;
    std::string input_schema;  // JSON Schema text, not validated
};

}  // namespace sdk

// Taking a ToolDefinition as a method parameter copies the three strings (an object of another
// class is refused with TypeError naming ToolDefinition).
template <>
struct py::ClassInfo<sdk::ToolDefinition> {
    static constexpr bool exposed = true;
    static const ClassDef& def();
};
