#pragma once
// Calls into Python and the few object operations the native side needs (lock held throughout).
#include <initializer_list>
#include <string_view>

#include "py/error.hpp"
#include "py/object.hpp"
#include "py/python.hpp"

namespace py {

// callable(*args) with positional arguments only (borrowed).
Result<Object> call(PyObject* callable, std::initializer_list<PyObject*> args);
// obj.name(*args)
Result<Object> call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args);
Result<Object> import(const char* module);
Result<Object> getattr(PyObject* obj, const char* name);
bool hasattr(PyObject* obj, const char* name);  // errors count as absent
Object none() noexcept;
Object boolean(bool b) noexcept;

}  // namespace py
