#pragma once
// Enum classes: instances hold one member of a native `enum class E : std::uint8_t`. Members are
// class attributes made when the class is built; they print as "<Class>.<Member>", convert with
// int(), compare equal to members of the same enum and to integers, and are unhashable (comparison
// without a hash). Nothing else: no constructor, no ordering, no iteration.
//
//   template <> struct py::ClassInfo<sdk::HookType> {
//       static constexpr bool exposed = true;
//       static const py::ClassDef& def();   // = py::enum_class<sdk::HookType>(names, "doc")
//   };
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "py/class.hpp"
#include "py/python.hpp"

namespace py {

struct EnumInfo {
    std::string_view class_name;
    std::span<const char* const> members;  // names, by value 0, 1, ...
};

namespace detail {
PyObject* enum_repr(PyObject* self, const EnumInfo& info, unsigned value);
PyObject* enum_compare(PyObject* self, PyObject* other, int op, PyTypeObject* cls, unsigned value);
PyObject* enum_int(unsigned value) noexcept;
Status enum_add_members(PyObject* cls, const EnumInfo& info, Result<Object> (*make)(PyTypeObject*, unsigned));
}  // namespace detail

// Specialise for each exposed enum: `static const EnumInfo& info();`
template <class E>
struct EnumNames;

template <class E>
struct EnumSlots {
    static unsigned value_of(PyObject* o) noexcept { return static_cast<unsigned>(payload<E>(o)); }
    static PyObject* repr(PyObject* self) { return detail::enum_repr(self, EnumNames<E>::info(), value_of(self)); }
    static PyObject* compare(PyObject* self, PyObject* other, int op) {
        auto cls = class_of<E>();
        if (!cls || !PyObject_TypeCheck(self, *cls)) Py_RETURN_NOTIMPLEMENTED;
        return detail::enum_compare(self, other, op, *cls, value_of(self));
    }
    static PyObject* to_int(PyObject* self) noexcept { return detail::enum_int(value_of(self)); }
    static Result<Object> make(PyTypeObject* cls, unsigned v) { return wrap_as(cls, static_cast<E>(v)); }
    static Status finish(PyObject* cls) { return detail::enum_add_members(cls, EnumNames<E>::info(), &make); }
};

// The ClassDef of an enum class (no constructor, so instantiation raises TypeError).
template <class E>
ClassDef enum_class_def(const char* name, const char* doc) {
    static_assert(std::is_enum_v<E> && sizeof(E) == 1);
    return ClassDef{
        .name = name,
        .doc = doc,
        .basicsize = static_cast<int>(sizeof(Holder<E>)),
        .dealloc = &dealloc<E>,
        .repr = &EnumSlots<E>::repr,
        .richcompare = &EnumSlots<E>::compare,
        .to_int = &EnumSlots<E>::to_int,
        .finish = &EnumSlots<E>::finish,
    };
}

}  // namespace py
