#pragma once
// NativeToolRegistry: Python callables invoked by tool name with JSON input.
#include <memory>

#include "py/class_info.hpp"
#include "py/gc.hpp"

namespace sdk {

struct ToolRegistryState;

// The Python object's payload: one share of the registry's state; running operations hold others.
struct NativeToolRegistry {
    std::shared_ptr<ToolRegistryState> state;

    // The tools' callables, while no operation holds the state and no call holds the callable (py/gc.hpp).
    void visit_owned(py::Visit& visit);
    void clear_owned();
};

}  // namespace sdk

template <>
struct py::ClassInfo<sdk::NativeToolRegistry> {
    static constexpr bool exposed = true;
    static const ClassDef& def();
};
