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

struct ExitGate {
    std::mutex m;
    std::condition_variable idle;
    int inside = 0;                    // native threads between passing the gate and giving the lock back
    std::atomic<bool> closed = false;  // written under `m`, read without it by may_release
};

// Passes of the gate not yet given back on this thread.
thread_local int gate_depth = 0;

// Never destroyed: native threads may outlive static teardown. Locked across a fork; a forked child gets a gate of
// its own, in which only the forking thread can be inside (the parent's other threads do not exist there).
std::atomic<ExitGate*> current_gate{nullptr};

void gate_before_fork() { current_gate.load()->m.lock(); }
void gate_after_fork_in_parent() { current_gate.load()->m.unlock(); }
void gate_after_fork_in_child() {
    ExitGate* parent = current_gate.load();  // left behind
    parent->m.unlock();
    auto* g = new ExitGate;
    g->inside = gate_depth;
    g->closed.store(parent->closed.load());
    current_gate.store(g);
}

ExitGate& gate() {
    static const bool made =
        (current_gate.store(new ExitGate),
         rt::at_fork(&gate_before_fork, &gate_after_fork_in_parent, &gate_after_fork_in_child), true);
    (void)made;
    return *current_gate.load(std::memory_order_acquire);
}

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
