#include "py/enum.hpp"

#include <string>

namespace py::detail {

PyObject* enum_repr(PyObject*, const EnumInfo& info, unsigned value) {
    return entry([&]() -> Result<Object> {
        std::string text(info.class_name);
        text += '.';
        text += value < info.members.size() ? info.members[value] : "?";
        return str(text);
    });
}

// Equality with members of the same enum and with anything the interpreter reads as a 64-bit int;
// everything else is NotImplemented, so Python falls back to identity (and orderings raise).
PyObject* enum_compare(PyObject*, PyObject* other, int op, PyTypeObject* cls, unsigned value) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    long long theirs = 0;
    if (PyObject_TypeCheck(other, cls)) {
        theirs = payload<unsigned char>(other);  // every enum holds one byte after the header
    } else {
        theirs = PyLong_AsLongLong(other);
        if (theirs == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            Py_RETURN_NOTIMPLEMENTED;
        }
    }
    bool equal = theirs == static_cast<long long>(value);
    return Py_NewRef((equal == (op == Py_EQ)) ? Py_True : Py_False);
}

PyObject* enum_int(unsigned value) noexcept { return PyLong_FromUnsignedLong(value); }

Status enum_add_members(PyObject* cls, const EnumInfo& info, Result<Object> (*make)(PyTypeObject*, unsigned)) {
    for (unsigned i = 0; i < info.members.size(); ++i) {
        auto member = make(reinterpret_cast<PyTypeObject*>(cls), i);
        if (!member) return fail(std::move(member.error()));
        if (PyObject_SetAttrString(cls, info.members[i], member->get()) < 0) return fetch_error();
    }
    return {};
}

}  // namespace py::detail
