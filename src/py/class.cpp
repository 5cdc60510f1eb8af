/*
 * Builds a heap type from a ClassDef by turning its non-null fields into a slot list, and supplies
 * the allocation and teardown steps that dealloc<T> calls in order: untrack, destroy the payload,
 * then free_instance. A class without a constructor gets a tp_new that raises TypeError naming it.
 * A failed build, whether inside the interpreter or in the def's finish hook, comes back as a
 * RuntimeError naming the class, with the original error as its cause.
 */
#include "py/class.hpp"

#include <string>
#include <vector>

#include "py/bind.hpp"

namespace py {
namespace {

PyObject* no_constructor(PyTypeObject* cls, PyObject*, PyObject*) {
    return entry([&]() -> Result<Object> {
        auto name = Object::steal(PyType_GetName(cls));
        if (!name) return fetch_error();
        auto text = utf8(name.get());
        if (!text) return fail(std::move(text.error()));
        return type_error("No constructor defined for " + std::string(*text));
    });
}

Error class_build_error(const ClassDef& def, Error cause) {
    Error e = Error::runtime_error("An error occurred while initializing class " + std::string(def.name));
    PyException_SetCause(e.get(), cause.object().release());  // steals the cause reference
    return e;
}

}  // namespace

Result<PyTypeObject*> build_class(const ClassDef& def) noexcept {
    std::vector<PyType_Slot> slots;
    // Adds a slot only for a non-null function pointer, so an absent field leaves the
    // interpreter's default in place.
    auto slot = [&](int id, auto* p) {
        if (p) slots.push_back({id, reinterpret_cast<void*>(p)});
    };
    if (def.doc) slots.push_back({Py_tp_doc, const_cast<char*>(def.doc)});
    slot(Py_tp_dealloc, def.dealloc);
    // tp_new is always set, so instantiating a class with no construct reaches no_constructor
    // instead of object's own tp_new.
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(def.construct ? def.construct : &no_constructor)});
    slot(Py_tp_repr, def.repr);
    slot(Py_tp_richcompare, def.richcompare);
    slot(Py_nb_int, def.to_int);
    if (def.methods) slots.push_back({Py_tp_methods, const_cast<PyMethodDef*>(def.methods)});
    if (def.getset) slots.push_back({Py_tp_getset, const_cast<PyGetSetDef*>(def.getset)});
    // Garbage collection is turned on only when both traverse and clear are given; either one
    // alone is dropped and the GC flag stays off.
    bool gc = def.traverse && def.clear;
    if (gc) {
        slot(Py_tp_traverse, def.traverse);
        slot(Py_tp_clear, def.clear);
    }
    slots.push_back({0, nullptr});

    // The interpreter copies the name; "builtins." makes __module__ read "builtins".
    std::string name = "builtins.";
    name += def.name;
    // Not a base type: cannot be subclassed. No dict or weakref offsets: no __dict__, no weak references.
    unsigned flags = Py_TPFLAGS_DEFAULT | (gc ? Py_TPFLAGS_HAVE_GC : 0u);
    PyType_Spec spec{name.c_str(), def.basicsize, 0, flags, slots.data()};
    PyObject* cls = PyType_FromSpec(&spec);
    if (!cls) return fail(class_build_error(def, Error::fetch()));
    if (def.finish) {
        if (auto ok = def.finish(cls); !ok) {
            // The new class is released, so a failed finish leaves no class behind; class_of
            // caches only a successful result and tries again next time.
            Py_DECREF(cls);
            return fail(class_build_error(def, std::move(ok.error())));
        }
    }
    return reinterpret_cast<PyTypeObject*>(cls);
}

Result<Object> allocate(PyTypeObject* cls) noexcept {
    PyObject* o = PyType_GenericAlloc(cls, 0);  // takes a reference to the (heap) class
    if (!o) return fetch_error();
    return Object::steal(o);
}

void untrack_instance(PyObject* o) noexcept {
    if (PyType_GetFlags(Py_TYPE(o)) & Py_TPFLAGS_HAVE_GC) PyObject_GC_UnTrack(o);
}

void free_instance(PyObject* o) noexcept {
    PyTypeObject* cls = Py_TYPE(o);
    // The free function comes from the instance's own class, so it matches how PyType_GenericAlloc
    // allocated it, with or without GC.
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(cls, Py_tp_free));
    free_fn(o);
    // This drops the class reference that PyType_GenericAlloc took; it comes last because tp_free
    // was read from the class before it could go.
    Py_DECREF(cls);
}

Error cannot_delete() noexcept { return Error::make(ErrorType::AttributeError, "can't delete attribute"); }

}  // namespace py
