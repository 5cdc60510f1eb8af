#pragma once
// NativeToolRegistry: Python callables invoked by tool name with JSON input.
#include "py/class_info.hpp"

namespace sdk {

struct NativeToolRegistry {};

}  // namespace sdk

template <>
struct py::ClassInfo<sdk::NativeToolRegistry> {
    static constexpr bool exposed = true;
    static const ClassDef& def();
};
