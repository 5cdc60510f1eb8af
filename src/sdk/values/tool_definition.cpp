/*
 * Exposes ToolDefinition to Python as an immutable value class. make stores the three strings
 * unchecked, repr names the tool only, the getters are read-only, and def joins them into one
 * class definition.
 */
#include "sdk/values/tool_definition.hpp"

#include "py/declare.hpp"
#include "sdk/values/quoted.hpp"

namespace sdk {
namespace {

py::Result<ToolDefinition> make(std::string name, std::string description, std::string input_schema) {
    return ToolDefinition{std::move(name), std::move(description), std::move(input_schema)};
}

constexpr auto new_ = py::constructor<make>("ToolDefinition(name, description, input_schema)",
                                            "Schema definition for a tool exposed to the agent.");

// The description and schema are left out of the text.
std::string repr(const ToolDefinition& t) { return "ToolDefinition(name=" + quoted(t.name) + ")"; }

// The empty entry ends the table, as the Python C API requires.
const PyGetSetDef getset[] = {
    py::readonly<&ToolDefinition::name>("name"),
    py::readonly<&ToolDefinition::description>("description"),
    py::readonly<&ToolDefinition::input_schema>("input_schema", "JSON Schema string for the tool's input parameters."),
    {},
};

}  // namespace
}  // namespace sdk

const py::ClassDef& py::ClassInfo<sdk::ToolDefinition>::def() {
    // Built on the first call; later calls share it.
    static const ClassDef d = value_class<sdk::new_, sdk::repr>(sdk::getset);
    return d;
}
