/*
 * Thin wrappers over C API calls that turn a null result into the pending Python exception as an
 * Error, and a new reference into an owning Object; call_method and hasattr both go through
 * attribute lookup by name.
 */
#include "py/call.hpp"

namespace py {

Result<Object> call(PyObject* callable, std::initializer_list<PyObject*> args) {
    // Arguments stay borrowed: the initializer list's array is passed straight as the vector, with
    // no keyword names.
    PyObject* r = PyObject_Vectorcall(callable, const_cast<PyObject* const*>(args.begin()), args.size(), nullptr);
    if (!r) return fetch_error();
    return Object::steal(r);
}

Result<Object> call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args) {
    auto fn = getattr(obj, name);
    if (!fn) return fn;
    return call(fn->get(), args);
}

Result<Object> import(const char* module) {
    PyObject* m = PyImport_ImportModule(module);
    if (!m) return fetch_error();
    return Object::steal(m);
}

Result<Object> getattr(PyObject* obj, const char* name) {
    PyObject* a = PyObject_GetAttrString(obj, name);
    if (!a) return fetch_error();
    return Object::steal(a);
}

bool hasattr(PyObject* obj, const char* name) {
    PyObject* a = PyObject_GetAttrString(obj, name);
    if (!a) {
        // Any exception, not only AttributeError, is cleared, so no error is left pending after a
        // false answer.
        PyErr_Clear();
        return false;
    }
    Py_DECREF(a);
    return true;
}

Object none() noexcept { return Object::borrow(Py_None); }
Object boolean(bool b) noexcept { return Object::borrow(b ? Py_True : Py_False); }

}  // namespace py
