#include "py/module.hpp"

#include <cstdint>
#include <mutex>

#include "py/call.hpp"
#include "py/entry.hpp"
#include "py/gil.hpp"

namespace py {

PyObject* create_module(PyModuleDef* def, Status (*init)(PyObject*)) {
    // Process-wide: the interpreter that may use the module, and the module it got. `m` is taken with the
    // interpreter lock held and never across a call into Python, so a fork (which the forking thread makes with
    // that lock) never finds it held.
    static std::mutex m;
    static std::int64_t owner = -1;
    static PyObject* cached = nullptr;

    return entry([&]() -> Result<Object> {
        std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (id == -1) return fetch_error();
        {
            std::lock_guard lock(m);
            if (owner == -1) owner = id;
            if (owner != id)
                return fail(
                    Error::make(ErrorType::ImportError, "this module can be used by one interpreter per process only"));
        }
        if (cached) return Object::borrow(cached);
        if (auto ok = install_exit_gate(); !ok) return fail(std::move(ok.error()));
        auto module = Object::steal(PyModule_Create(def));
        if (!module) return fetch_error();
        if (auto ok = init(module.get()); !ok) return fail(std::move(ok.error()));
        cached = Object(module).release();  // kept for the life of the process
        return module;
    });
}

Status add(PyObject* module, std::string_view name, Object value) {
    auto names = getattr(module, "__all__");
    if (!names) {
        if (!names.error().is(ErrorType::AttributeError)) return fail(std::move(names.error()));
        names = Object::steal(PyList_New(0));
        if (!*names) return fetch_error();
        if (PyObject_SetAttrString(module, "__all__", names->get()) < 0) return fetch_error();
    }
    auto key = str(name);
    if (!key) return fail(std::move(key.error()));
    if (PyList_Append(names->get(), key->get()) < 0) {
        // Anything but a list in __all__ means the module was tampered with: a fault, not an error.
        PyErr_Clear();
        return fail(fault_error("could not append '" + std::string(name) + "' to __all__"));
    }
    if (PyObject_SetAttr(module, key->get(), value.get()) < 0) return fetch_error();
    return {};
}

}  // namespace py
