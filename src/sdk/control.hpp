#pragma once
// NativeControlProtocol: JSON control messages with an agent over two file descriptors.
#include "py/class_info.hpp"

namespace sdk {

struct NativeControlProtocol {};

}  // namespace sdk

template <>
struct py::ClassInfo<sdk::NativeControlProtocol> {
    static constexpr bool exposed = true;
    static const ClassDef& def();
};
