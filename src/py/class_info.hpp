#pragma once
// The marker that exposes a native type as a Python class, without Python.h, so that headers of
// value types can declare it cheaply. Specialise it beside the type:
//   template <> struct py::ClassInfo<sdk::ToolDefinition> {
//       static constexpr bool exposed = true;
//       static const py::ClassDef& def();   // defined in a .cpp (class.hpp)
//   };
namespace py {

struct ClassDef;

template <class T>
struct ClassInfo {
    static constexpr bool exposed = false;
};

}  // namespace py
