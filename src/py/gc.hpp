#pragma once
// Garbage collection of the active classes' instances (declare.hpp), without Python.h.
//
// An instance that keeps Python objects takes part in collection: a callable that refers back to the object
// holding the instance (a bound method of its owner, the usual case) would otherwise keep both alive for ever.
// Its payload says what it owns in two members, and active_class<> gives the class tp_traverse and tp_clear
// made from them (class.hpp):
//
//     void visit_owned(py::Visit& visit);  // visit(o) for each reference the instance owns (lock held)
//     void clear_owned();                  // drops them, each released after the payload's locks
//
// "Owns" is the whole contract. The collector subtracts every reported reference from its object's count and
// clears what is left with nothing outside; so report a reference only while nothing else can use the object
// through it. A native task that calls a callable through a reference it shares with the instance (a tool's
// callable held by a call, a hook list held by a dispatch) makes that reference not the instance's: reported, it
// would let the collector clear a callable that the task is about to call. It becomes the instance's again once
// the task has let go (sole_holder below). A task that takes a reference of its own, with the lock, for each use
// leaves the shared one the instance's: the collector sees the task's reference as one from outside. After
// clear_owned, nothing may reach what it dropped through the instance.
//
// The answer must not change during a collection, which runs no Python code between its passes (reported in
// one pass and not in the next, a kept reference would count as unreachable). Shares of a payload's state are
// made only by calls from Python, with the lock held, and by tasks that hold a share already; so once
// sole_holder() is true with the lock held, it stays true until Python code runs. A collection that runs
// finalisers in between looks at everything again.
#include <atomic>
#include <memory>

#include "py/object.hpp"

namespace py {

// The collector's visit function and its argument, with the first non-zero answer kept: the collector asks a
// traversal to stop with one.
class Visit {
public:
    using Fn = int (*)(PyObject*, void*);  // visitproc
    Visit(Fn fn, void* arg) noexcept : fn_(fn), arg_(arg) {}

    void operator()(PyObject* o) noexcept {
        if (o && result_ == 0) result_ = fn_(o, arg_);
    }
    void operator()(const Ref& r) noexcept { (*this)(r.get()); }
    int result() const noexcept { return result_; }

private:
    Fn fn_;
    void* arg_;
    int result_ = 0;
};

// Whether `p` is the only holder of what it points to, with whatever the holders gone before did to it visible.
template <class T>
bool sole_holder(const std::shared_ptr<T>& p) noexcept {
    if (p.use_count() != 1) return false;
    std::atomic_thread_fence(std::memory_order_acquire);  // pairs with the release of the last other share
    return true;
}

}  // namespace py
