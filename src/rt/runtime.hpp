#pragma once
// The process-wide run time.
//
// Created by the first call of `rt::runtime()` (on the calling thread) and never torn down: its threads
// last until the process ends. A forked child makes a run time of its own on first use (see fork.hpp). It runs N worker
// threads, N being the processors available to this process (its CPU affinity), or the positive integer in the
// environment variable RT_WORKER_THREADS when set. Each worker runs an I/O context of its own; new work is placed on
// the calling worker's context, and from other threads on the workers in turn. Blocking work goes to a separate pool
// (see blocking.hpp).

#include <cstddef>
#include <memory>

#include "rt/task.hpp"

namespace rt {

class Runtime {
public:
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // An executor of the worker threads: the calling worker's own, else one of them in turn. Work posted to
    // two executors from it may run concurrently.
    Executor executor() const noexcept;
    // A fresh strand on the worker threads, placed as executor() is.
    Strand make_strand() const;
    std::size_t worker_count() const noexcept;

    struct Impl;

private:
    friend Runtime& runtime();
    explicit Runtime(Impl* impl) noexcept : impl_(impl) {}
    Impl* impl_;
};

// The run time, created on first use; in a forked child, a fresh one on the child's first use. Thread-safe.
Runtime& runtime();

// Shorthands for runtime().executor() / runtime().make_strand().
Executor executor();
Strand make_strand();

// The worker count the run time would use for this environment value (nullptr: unset) and processor
// count: a positive decimal integer wins, anything else falls back to `processors` (at least 1).
std::size_t worker_count_from(const char* env_value, std::size_t processors) noexcept;

// A handle on a spawned task. Copyable; dropping every copy detaches the task (it runs on).
class TaskHandle {
public:
    TaskHandle() = default;

    // Requests terminal cancellation: the task stops at its next suspension point (its pending wait
    // completes with operation_aborted). Thread-safe; a no-op once the task has finished or when empty.
    void abort() const;
    // True once the task has ended (normally, by exception or by abort). Thread-safe.
    bool finished() const noexcept;
    // Completes once the task has ended and its frame is gone (with whatever it owned); at once when it
    // already has, or when the handle is empty. A cancelled wait raises operation_aborted and leaves the
    // task running. Thread-safe; any number of tasks may wait.
    Task<void> join() const;
    explicit operator bool() const noexcept { return static_cast<bool>(state_); }

    struct State;

private:
    friend TaskHandle spawn_on(Executor, Strand, Task<void>);
    explicit TaskHandle(std::shared_ptr<State> s) noexcept : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

// Starts `task` on `strand` (or on a fresh strand of the run time). An exception that escapes the task is
// caught: cancellation ends it silently, anything else is reported on standard error.
TaskHandle spawn(Strand strand, Task<void> task);
TaskHandle spawn(Task<void> task);

// Starts `task` on a fresh strand, but runs it on the calling thread until it first waits or ends: what it
// does up to there is done when this returns, and from its first wait on it runs on the strand like any
// other task. For starting short operations without a hand-off to a worker; the first steps must not
// block.
TaskHandle spawn_here(Task<void> task);

// Whether the calling thread is one of the run time's workers.
bool on_worker_thread() noexcept;

// Continues the calling task on a worker thread: at once when it runs on one already; a task that
// spawn_here is still running on the thread that started it moves to its strand, and that thread goes
// on. For work that must not hold up the starting thread, such as calling into Python code.
Task<void> to_worker();

}  // namespace rt
