#include "py/gil.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "py/call.hpp"
#include "py/entry.hpp"
#include "py/python.hpp"
#include "rt/fork.hpp"

namespace py {
namespace {

// Depth of lock ownership known to this layer on the current thread (entry points and Gil scopes).
thread_local int held_depth = 0;

// Set on the thread that closes the gate: the one that finalises the interpreter.
thread_local bool finalising_thread = false;

// Passes of the gate not yet given back on this thread.
thread_local int gate_depth = 0;

// What a forked child's gate starts from, recorded at the fork: the forking thread may be inside the parent's gate
// (it forked inside a call), the only thread that can be inside it in the child; and a gate closed stays closed. A
// child that forks again before it made a gate leaves them as they are: nothing has passed a gate there since.
int inside_at_fork = 0;
bool closed_at_fork = false;

// This process's (see rt::PerProcess): never destroyed, since native threads may outlive static teardown. Locked
// across a fork.
struct ExitGate {
    std::mutex m;
    std::condition_variable idle;
    int inside = inside_at_fork;                // native threads between passing the gate and giving the lock back
    std::atomic<bool> closed = closed_at_fork;  // written under `m`, read without it by may_release
    int forking_depth = 0;                      // the forking thread's `gate_depth`, read at the last fork

    // The forking thread's depth is read here, in the parent: a thread that never used the module before it forks
    // has no block of the module's thread-locals yet, and their first touch allocates one, which the child's handler
    // must not do.
    void lock_for_fork() {
        m.lock();
        forking_depth = gate_depth;
    }
    void unlock_after_fork() { m.unlock(); }
    void leave_behind_in_child() {
        inside_at_fork = forking_depth;
        closed_at_fork = closed.load();
        m.unlock();
    }
};

ExitGate& gate() { return rt::PerProcess<ExitGate>::get(); }

bool enter_gate() noexcept {
    auto& g = gate();
    std::lock_guard lock(g.m);
    if (g.closed) return false;
    ++g.inside;
    ++gate_depth;
    return true;
}

void leave_gate() noexcept {
    auto& g = gate();
    {
        std::lock_guard lock(g.m);
        --g.inside;
        --gate_depth;
    }
    g.idle.notify_all();
}

// How long exit waits for native threads inside Python. One blocked there for good (a tool's synchronous
// call waiting on something that never comes) would otherwise hold the exit up forever; Python treats its
// own daemon threads the same way: it goes on without them.
constexpr auto exit_wait = std::chrono::seconds(3);

// The atexit callback: runs on the finalising thread before the interpreter starts refusing threads.
PyObject* close_gate(PyObject*, PyObject*) noexcept {
    EnteredFromPython mark;
    finalising_thread = true;
    auto& g = gate();
    {
        std::lock_guard lock(g.m);
        g.closed = true;
    }
    // Threads that passed the gate may be waiting for the lock: let them finish their short work. Those
    // still inside afterwards are in Python code that blocks; the gate stays closed to them, so our code
    // never takes the lock for them again.
    AllowThreads released;
    std::unique_lock lock(g.m);
    g.idle.wait_for(lock, exit_wait, [&] { return g.inside == 0; });
    Py_RETURN_NONE;
}

PyMethodDef close_gate_def = {"_velotra_exit_gate", close_gate, METH_NOARGS, nullptr};

// A native thread keeps one Python thread state for its whole life: without it every acquisition
// would create and destroy a thread state, which costs far more than taking the lock. The state is
// made by a first PyGILState_Ensure whose count is never given back while the thread lives.
struct KeptThreadState {
    PyThreadState* state = nullptr;

    void keep() noexcept {
        if (state || PyGILState_GetThisThreadState()) return;  // kept already, or a Python thread
        PyGILState_Ensure();
        state = PyEval_SaveThread();
    }

    ~KeptThreadState() {
        if (!state || !enter_gate()) return;  // after shutdown began: leave it to the interpreter
        PyEval_RestoreThread(state);
        PyGILState_Release(PyGILState_UNLOCKED);  // the count reaches 0: the state is deleted
        leave_gate();
    }
};

thread_local KeptThreadState kept_state;

}  // namespace

bool holds_gil() noexcept { return held_depth > 0; }

bool shutting_down() noexcept {
    auto& g = gate();
    std::lock_guard lock(g.m);
    return g.closed;
}

// The gate first: it is open until exit, and this runs at every reference drop, where a thread-local costs more.
bool may_release() noexcept { return !gate().closed.load(std::memory_order_acquire) || finalising_thread; }

std::optional<Gil> Gil::acquire() noexcept {
    if (held_depth > 0) {
        ++held_depth;
        return Gil(0, true);
    }
    if (!enter_gate()) return std::nullopt;
    kept_state.keep();
    int state = static_cast<int>(PyGILState_Ensure());
    ++held_depth;
    return Gil(state, false);
}

Gil::~Gil() {
    if (!active_) return;
    --held_depth;
    if (nested_) return;
    PyGILState_Release(static_cast<PyGILState_STATE>(state_));
    leave_gate();
}

AllowThreads::AllowThreads() noexcept : saved_(PyEval_SaveThread()), was_held_(held_depth) { held_depth = 0; }

AllowThreads::~AllowThreads() {
    PyEval_RestoreThread(static_cast<PyThreadState*>(saved_));
    held_depth = was_held_;
}

EnteredFromPython::EnteredFromPython() noexcept : was_held_(held_depth) { ++held_depth; }
EnteredFromPython::~EnteredFromPython() { held_depth = was_held_; }

Status install_exit_gate() {
    static bool installed = false;  // written with the lock held
    if (installed) return {};
    auto atexit = import("atexit");
    if (!atexit) return fail(std::move(atexit.error()));
    auto fn = Object::steal(PyCFunction_New(&close_gate_def, nullptr));
    if (!fn) return fetch_error();
    auto r = call_method(atexit->get(), "register", {fn.get()});
    if (!r) return fail(std::move(r.error()));
    installed = true;
    return {};
}

}  // namespace py
