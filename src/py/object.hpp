#pragma once
// Owned references to Python objects, without Python.h: headers of other layers can hold objects.
#include <utility>

struct _object;
using PyObject = _object;

namespace py {

namespace detail {
// Releases may run a finaliser, that is Python code: they are not noexcept (see entry.hpp).
void incref(PyObject* o) noexcept;  // both require the interpreter lock
void decref(PyObject* o);
void release_ref(PyObject* o);  // lock-safe: see Ref
}  // namespace detail

// One strong reference, used only while the interpreter lock is held (argument conversion, building
// results). Cheap: no lock bookkeeping. Anything that may be destroyed on another thread is a Ref.
class Object {
public:
    Object() noexcept = default;
    static Object steal(PyObject* o) noexcept { return Object(o); }
    static Object borrow(PyObject* o) noexcept {
        if (o) detail::incref(o);
        return Object(o);
    }
    Object(const Object& o) noexcept : p_(o.p_) {
        if (p_) detail::incref(p_);
    }
    Object(Object&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Object& operator=(Object o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Object() {
        if (p_) detail::decref(p_);
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }  // hands the reference over
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Object(PyObject* o) noexcept : p_(o) {}
    PyObject* p_ = nullptr;
};

// One strong reference that may be moved to and destroyed on any thread. Its destructor takes the
// interpreter lock when the thread lacks it, and once interpreter shutdown has begun it leaks the
// reference instead: a native thread must not touch Python then (see gil.hpp).
class Ref {
public:
    Ref() noexcept = default;
    Ref(Object o) noexcept : p_(o.release()) {}  // NOLINT: implicit on purpose, Object -> Ref is safe
    static Ref steal(PyObject* o) noexcept { return Ref(Object::steal(o)); }
    static Ref borrow(PyObject* o) noexcept { return Ref(Object::borrow(o)); }  // lock held
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;  // copying needs the lock: use object() or clone()
    Ref& operator=(const Ref&) = delete;
    ~Ref() { reset(); }

    void reset() {
        if (p_) detail::release_ref(std::exchange(p_, nullptr));
    }
    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    Object object() const noexcept { return Object::borrow(p_); }                 // lock held
    Ref clone() const noexcept { return Ref(object()); }                          // lock held
    Object take() noexcept { return Object::steal(std::exchange(p_, nullptr)); }  // lock held

private:
    PyObject* p_ = nullptr;
};

}  // namespace py
