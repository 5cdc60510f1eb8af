#pragma once
// NativeControlProtocol: JSON control messages with an agent over two file descriptors.
#include <cstdint>
#include <memory>

#include "py/class_info.hpp"
#include "py/gc.hpp"
#include "py/object.hpp"

namespace sdk {

namespace control {
struct ControlState;
struct TaskCell;
}  // namespace control

struct NativeControlProtocol {
    NativeControlProtocol();
    NativeControlProtocol(NativeControlProtocol&&) noexcept = default;
    NativeControlProtocol& operator=(NativeControlProtocol&&) = delete;
    // Stops the object's tasks: nothing else could reach them any more.
    ~NativeControlProtocol();

    std::shared_ptr<control::ControlState> state;
    std::shared_ptr<control::TaskCell> tasks;
    std::uint64_t generation;  // the process generation (rt/fork.hpp) that `state` and `tasks` belong to
    // Kept, never called. The interpreter lock guards them: every access happens with it held.
    py::Ref permission_callback;
    py::Ref hook_callback;
    py::Ref mcp_callback;

    // The three callables are this object's alone (py/gc.hpp).
    void visit_owned(py::Visit& visit);
    void clear_owned();
};

}  // namespace sdk

template <>
struct py::ClassInfo<sdk::NativeControlProtocol> {
    static constexpr bool exposed = true;
    static const ClassDef& def();
};
