#pragma once
// NativeHookDispatcher: Python callbacks per hook type, run in priority order.
#include "py/class_info.hpp"

namespace sdk {

struct NativeHookDispatcher {};

}  // namespace sdk

template <>
struct py::ClassInfo<sdk::NativeHookDispatcher> {
    static constexpr bool exposed = true;
    static const ClassDef& def();
};
