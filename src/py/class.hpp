#pragma once
// Class objects built from a declarative ClassDef, and the native payload inside their instances.
//
// Every class: type name "builtins.<name>" (so __module__ is "builtins"), derives from object only,
// not subclassable, no instance dict, no weak references, built lazily once per process and cached.
// A class without a constructor refuses instantiation with "No constructor defined for <name>".
//
// Exposing a native type T: specialise ClassInfo in T's header and define def() in a .cpp:
//   template <> struct py::ClassInfo<sdk::ToolDefinition> {
//       static constexpr bool exposed = true;
//       static const py::ClassDef& def();
//   };
// Instances then hold a T inline (Holder<T>); Convert<T> copies it in and out (convert.hpp).
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "py/class_info.hpp"
#include "py/convert.hpp"
#include "py/entry.hpp"
#include "py/error.hpp"
#include "py/gc.hpp"
#include "py/python.hpp"

namespace py {

struct ClassDef {
    const char* name;              // bare class name
    const char* doc = nullptr;     // "<name>(<signature>)\n--\n\n<docstring>", or the docstring alone
    int basicsize = 0;             // sizeof(Holder<T>)
    destructor dealloc = nullptr;  // dealloc<T>
    newfunc construct = nullptr;   // nullptr: "No constructor defined for <name>"
    reprfunc repr = nullptr;
    richcmpfunc richcompare = nullptr;     // set without a hash makes the class unhashable
    unaryfunc to_int = nullptr;            // nb_int
    const PyMethodDef* methods = nullptr;  // terminated by an entry with a null name
    const PyGetSetDef* getset = nullptr;   // terminated by an entry with a null name
    traverseproc traverse = nullptr;       // both set: instances take part in garbage collection (gc.hpp)
    inquiry clear = nullptr;
    Status (*finish)(PyObject* cls) = nullptr;  // runs once on the new class (enums add their members)
};

// Builds the class object. A failure is a RuntimeError naming the class, with the cause attached.
Result<PyTypeObject*> build_class(const ClassDef& def) noexcept;

template <class T>
struct Holder {
    PyObject head;
    T value;
};

// The class object of T, built on first use (lock held). Never freed: class objects are process-wide.
template <class T>
PyTypeObject*& class_cache() noexcept {
    static PyTypeObject* cached = nullptr;  // one per shared object, written with the lock held
    return cached;
}

template <class T>
Result<PyTypeObject*> class_of() noexcept {
    PyTypeObject*& cached = class_cache<T>();
    if (!cached) {
        auto t = build_class(ClassInfo<T>::def());
        if (!t) return t;
        cached = *t;
    }
    return cached;
}

// Makes `cls` the class of T in this shared object, before anything built its own. Only for another
// extension compiled from the same sources (the test-only one), so that both hand out and accept
// the same class objects; the payload layouts are then identical.
template <class T>
void adopt_class(PyTypeObject* cls) noexcept {
    Py_INCREF(reinterpret_cast<PyObject*>(cls));
    class_cache<T>() = cls;
}

template <class T>
T& payload(PyObject* o) noexcept {
    return reinterpret_cast<Holder<T>*>(o)->value;
}

// The payload of o, when o is an instance of T's class; else the wrong-class TypeError naming it.
template <class T>
Result<T*> unwrap(PyObject* o) noexcept {
    auto cls = class_of<T>();
    if (!cls) return fail(std::move(cls.error()));
    if (!PyObject_TypeCheck(o, *cls)) return fail(wrong_type(o, ClassInfo<T>::def().name));
    return &payload<T>(o);
}

Result<Object> allocate(PyTypeObject* cls) noexcept;

// A new instance of `cls` holding `value`.
template <class T>
Result<Object> wrap_as(PyTypeObject* cls, T&& value) {
    auto obj = allocate(cls);
    if (!obj) return obj;
    new (&payload<std::decay_t<T>>(obj->get())) std::decay_t<T>(std::forward<T>(value));
    return obj;
}

// A new Python object of T's class holding `value` (the native constructors: Capabilities::new etc.).
template <class T>
Result<Object> wrap(T&& value) {
    auto cls = class_of<std::decay_t<T>>();
    if (!cls) return fail(std::move(cls.error()));
    return wrap_as(*cls, std::forward<T>(value));
}

void untrack_instance(PyObject* o) noexcept;  // for classes with garbage collection; idempotent
void free_instance(PyObject* o) noexcept;     // frees, then drops the reference to the class

// A payload that says which Python objects it owns (gc.hpp); its class takes part in garbage collection.
template <class T>
concept Collectable = requires(T& t, Visit& visit) {
    t.visit_owned(visit);
    t.clear_owned();
};

// Drops what the payload owns (lock held, inside a call from Python).
template <Collectable T>
void clear_owned(PyObject* o) noexcept {
    try {
        payload<T>(o).clear_owned();
    } catch (...) {
        pass_thread_exit();
        report_fault(fault_text(std::current_exception()));
    }
}

template <class T>
void dealloc(PyObject* o) noexcept {
    EnteredFromPython mark;  // payload destructors may release references
    untrack_instance(o);     // no collection may visit a half-destroyed payload
    // An instance goes the same way whether the collector cleared it first or its last reference went: what it
    // owns may sit in state that outlives it (a client's connection), and must not be callable from there.
    if constexpr (Collectable<T>) clear_owned<T>(o);
    payload<T>(o).~T();
    free_instance(o);
}

template <Collectable T>
int traverse(PyObject* o, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(o));  // an instance of a heap type keeps its class
    Visit v(visit, arg);
    payload<T>(o).visit_owned(v);
    return v.result();
}

template <Collectable T>
int clear(PyObject* o) {
    EnteredFromPython mark;  // what it drops is released here, with the lock held
    clear_owned<T>(o);
    return 0;
}

template <class T>
struct Convert<T, std::enable_if_t<ClassInfo<T>::exposed>> {
    static Result<T> from(PyObject* o) {
        auto p = unwrap<T>(o);
        if (!p) return fail(std::move(p.error()));
        return T(**p);
    }
    static Result<Object> to(const T& v) { return wrap(T(v)); }
};

}  // namespace py
