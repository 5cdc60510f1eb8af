#pragma once
// NativeHookDispatcher: Python callbacks per hook type, run in priority order.
#include <memory>

#include "py/class_info.hpp"
#include "py/gc.hpp"

namespace sdk {

struct HookDispatcherState;

// The Python object's payload: one share of the dispatcher's state; running operations hold others.
struct NativeHookDispatcher {
    std::shared_ptr<HookDispatcherState> state;

    // The hooks' callables, while no operation holds the state (py/gc.hpp).
    void visit_owned(py::Visit& visit);
    void clear_owned();
};

}  // namespace sdk

template <>
struct py::ClassInfo<sdk::NativeHookDispatcher> {
    static constexpr bool exposed = true;
    static const ClassDef& def();
};
