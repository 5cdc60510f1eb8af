#pragma once
// The interpreter lock, and the exit gate that keeps native threads out of a finalising interpreter.
//
// CPython ends any thread that waits for the lock once finalisation has begun; for a C++ thread that
// means std::terminate. So every acquisition by a native thread passes a gate that an `atexit`
// callback closes (the gate then waits, with the lock released, for the threads already inside, a few
// seconds at most: a thread blocked inside Python code is left behind, as Python leaves its daemon
// threads). After that the acquisition is refused and callers leak their references instead.
#include <optional>
#include <utility>

#include "py/error.hpp"

namespace py {

// True while the current thread holds the lock by way of this layer: inside an entry point called
// from Python, or inside a Gil scope.
bool holds_gil() noexcept;

// True once interpreter shutdown has begun (the gate is closed).
bool shutting_down() noexcept;

// False on a thread that must leak the references it drops: once the gate has closed, every thread but
// the finalising one. A daemon thread that the interpreter ends during finalisation unwinds its native
// frames (entry.hpp) without the lock, so their destructors must not touch reference counts.
bool may_release() noexcept;

// Registers the `atexit` callback that closes the gate (lock held; idempotent; module creation
// calls it).
Status install_exit_gate();

class Gil {
public:
    // Takes the lock (re-entrant). Empty once shutdown has begun on a thread that lacks the lock.
    [[nodiscard]] static std::optional<Gil> acquire() noexcept;

    Gil(Gil&& o) noexcept : state_(o.state_), nested_(o.nested_), active_(std::exchange(o.active_, false)) {}
    Gil(const Gil&) = delete;
    Gil& operator=(const Gil&) = delete;
    Gil& operator=(Gil&&) = delete;
    ~Gil();

private:
    Gil(int state, bool nested) noexcept : state_(state), nested_(nested), active_(true) {}
    int state_ = 0;        // PyGILState_STATE
    bool nested_ = false;  // the thread held the lock already
    bool active_ = false;
};

// Runs f with the lock held; returns false (and does not run f) once shutdown has begun.
template <class F>
bool with_gil(F&& f) {
    auto g = Gil::acquire();
    if (!g) return false;
    std::forward<F>(f)();
    return true;
}

// Releases the lock for a blocking wait on the current (Python) thread, and takes it back after.
class AllowThreads {
public:
    AllowThreads() noexcept;
    ~AllowThreads();
    AllowThreads(const AllowThreads&) = delete;
    AllowThreads& operator=(const AllowThreads&) = delete;

private:
    void* saved_;  // PyThreadState*
    int was_held_;
};

// Marks a scope entered from Python with the lock held (entry points do this; see entry.hpp).
class EnteredFromPython {
public:
    EnteredFromPython() noexcept;
    ~EnteredFromPython();
    EnteredFromPython(const EnteredFromPython&) = delete;
    EnteredFromPython& operator=(const EnteredFromPython&) = delete;

private:
    int was_held_;
};

}  // namespace py
