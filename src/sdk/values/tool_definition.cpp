#include "sdk/values/tool_definition.hpp"

#include "py/bind.hpp"
#include "sdk/values/quoted.hpp"

namespace sdk {
namespace {

constexpr auto new_sig = py::signature("ToolDefinition.__new__", 3, "name", "description", "input_schema");

py::Result<ToolDefinition> make(std::string name, std::string description, std::string input_schema) {
    return ToolDefinition{std::move(name), std::move(description), std::move(input_schema)};
}

std::string repr(const ToolDefinition& t) { return "ToolDefinition(name=" + quoted(t.name) + ")"; }

const PyGetSetDef getset[] = {
    py::readonly<&ToolDefinition::name>("name"),
    py::readonly<&ToolDefinition::description>("description"),
    py::readonly<&ToolDefinition::input_schema>("input_schema", "JSON Schema string for the tool's input parameters."),
    {},
};

}  // namespace
}  // namespace sdk

const py::ClassDef& py::ClassInfo<sdk::ToolDefinition>::def() {
    static const ClassDef d = value_class<sdk::ToolDefinition, sdk::make, sdk::new_sig, sdk::repr>(
        "ToolDefinition",
        "ToolDefinition(name, description, input_schema)\n--\n\nSchema definition for a tool exposed to the agent.",
        sdk::getset);
    return d;
}
