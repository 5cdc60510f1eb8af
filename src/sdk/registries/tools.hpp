#pragma once
// NativeToolRegistry: Python callables invoked by tool name with JSON input.
#include <memory>

#include "py/class_info.hpp"

namespace sdk {

struct ToolRegistryState;

// The Python object's payload: one share of the registry's state; running operations hold others.
struct NativeToolRegistry {
    std::shared_ptr<ToolRegistryState> state;
};

}  // namespace sdk

template <>
struct py::ClassInfo<sdk::NativeToolRegistry> {
    static constexpr bool exposed = true;
    static const ClassDef& def();
};
