/*
 * Makes Python callables that run a native function. The type is built once from a slot table and
 * cached. native_callable allocates an instance and constructs the function inside it; Python
 * calls reach call_slot, which passes up to four positional arguments; dealloc_slot destroys the
 * function before freeing the object.
 */
#include "py/async_callable.hpp"

#include <new>

#include "py/class.hpp"
#include "py/entry.hpp"
#include "py/gil.hpp"
#include "py/python.hpp"

namespace py {
namespace {

// `head` must come first so that the object pointer can be cast to NativeCallable.
struct NativeCallable {
    PyObject head;
    NativeFn fn;
};

PyObject* call_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
    return entry([&]() -> Result<Object> {
        if (kwargs && PyDict_Size(kwargs) != 0) return type_error("native callback takes no keyword arguments");
        // A fixed buffer of four pointers, so a fifth argument is refused below; the pointers stay
        // valid while `args` lives.
        PyObject* items[4];
        Py_ssize_t n = PyTuple_Size(args);
        if (n < 0) return fetch_error();
        if (n > static_cast<Py_ssize_t>(std::size(items)))
            return type_error("native callback takes at most 4 arguments");
        for (Py_ssize_t i = 0; i < n; ++i) items[i] = PyTuple_GetItem(args, i);  // borrowed
        auto& fn = reinterpret_cast<NativeCallable*>(self)->fn;
        // An empty function makes the call return None.
        if (!fn) return Object::borrow(Py_None);
        return fn(std::span<PyObject* const>(items, static_cast<std::size_t>(n)));
    });
}

void dealloc_slot(PyObject* self) noexcept {
    EnteredFromPython mark;  // the function's captures may release references
    std::destroy_at(&reinterpret_cast<NativeCallable*>(self)->fn);
    free_instance(self);
}

Result<PyTypeObject*> callable_class() noexcept {
    // A failed PyType_FromSpec leaves this null, so the next call tries again.
    static PyTypeObject* cls = nullptr;  // written with the lock held
    if (cls) return cls;
    static PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void*>(&call_slot)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_slot)},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "velotra_sdk._NativeCallback", static_cast<int>(sizeof(NativeCallable)), 0, Py_TPFLAGS_DEFAULT, slots,
    };
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) return fetch_error();
    cls = reinterpret_cast<PyTypeObject*>(t);
    return cls;
}

}  // namespace

Result<Object> native_callable(NativeFn fn) noexcept {
    auto cls = callable_class();
    if (!cls) return fail(std::move(cls.error()));
    auto obj = allocate(*cls);
    if (!obj) return obj;
    // The freshly allocated memory holds no NativeFn yet, so it is built in place here and
    // destroyed by dealloc_slot.
    new (&reinterpret_cast<NativeCallable*>(obj->get())->fn) NativeFn(std::move(fn));
    return obj;
}

}  // namespace py
