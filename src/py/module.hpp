#pragma once
// Module creation: one module object per process, made by the first import and handed out again by
// every later import in the same interpreter; another interpreter is refused with ImportError.
#include <string_view>

#include "py/class.hpp"
#include "py/error.hpp"
#include "py/object.hpp"
#include "py/python.hpp"

namespace py {

// The body of PyInit_<name>: returns a new reference, or nullptr with the exception set.
PyObject* create_module(PyModuleDef* def, Status (*init)(PyObject* module));

// Appends `name` to the module's __all__ (created when missing), then sets the attribute.
Status add(PyObject* module, std::string_view name, Object value);

template <class T>
Status add_class(PyObject* module) {
    auto cls = class_of<T>();
    if (!cls) return fail(std::move(cls.error()));
    return add(module, ClassInfo<T>::def().name, Object::borrow(reinterpret_cast<PyObject*>(*cls)));
}

}  // namespace py
