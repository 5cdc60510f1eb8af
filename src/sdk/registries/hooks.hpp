#pragma once
// NativeHookDispatcher: Python callbacks per hook type, run in priority order.
#include <memory>

#include "py/class_info.hpp"

namespace sdk {

struct HookDispatcherState;

// The Python object's payload: one share of the dispatcher's state; running operations hold others.
struct NativeHookDispatcher {
    std::shared_ptr<HookDispatcherState> state;
};

}  // namespace sdk

template <>
struct py::ClassInfo<sdk::NativeHookDispatcher> {
    static constexpr bool exposed = true;
    static const ClassDef& def();
};
