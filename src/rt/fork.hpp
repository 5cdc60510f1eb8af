#pragma once
// Life across fork() (platform layer).
//
// Python programs fork (multiprocessing's "fork" start method), and only the forking thread lives on in the
// child: the run time's workers and pool threads do not, and a lock that one of them held stays held for good.
// Each process-wide object that has a lock or threads therefore registers handlers here: it takes its lock
// before the fork, lets it go again in the parent, and in the child starts afresh, leaving the parent's state
// behind untouched (leaked, never destroyed: it refers to threads, descriptors and reactors of the parent). The
// child's handlers neither allocate nor free (see PerProcess): what the child needs is made at its first use, or
// before the fork.
//
// Nothing of the parent runs in the child. The forking thread may have been one of a pool's, forking inside its
// job (a tool's callable that forks): in the child its job returns to a pool that is the parent's, whose queue it
// must not take from (see end_forked_child).
//
// What was made before a fork and is still reachable in the child (a connection's descriptors, an agent process, a
// caller waiting for a completion) belongs to the parent. It records the generation it was made in, and the child
// leaves it alone: it neither uses nor destroys it, nor completes it. The child's copies of the descriptors that
// the parent owned are closed at the fork (see descriptor.hpp), so that what the parent closes ends for its peer.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

namespace rt {

// Registers the three handlers (pthread_atfork's rules: `prepare` runs in the forking thread before the fork,
// handlers registered later first; `parent` and `child` after it, in registration order). Each handler may be
// null. Registration is for the life of the process.
void at_fork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept;

// The number of forks between this process and the one that first asked: a value recorded by something that was
// made in an ancestor differs from the current one. Cheap (one atomic load).
std::uint64_t fork_generation() noexcept;

// Ends this process at once with status 0, running nothing more of it: no exit handlers, no destructors, no other
// thread. For a thread that a fork carried into a child while it ran work of the parent's (a pool thread whose job
// forked): once that work has returned in the child, nothing is left there for the thread to do (its pool and the
// pool's queue are the parent's), and the child ends as a child that a thread forked ends when the thread's function
// returns. At once, rather than with the thread: threads that the child started since (a run time of its own, whose
// workers last for good) would keep it alive, and exit handlers would run beside them.
[[noreturn]] void end_forked_child() noexcept;

// The one `T` of this process, made on first use and never destroyed (threads may use it while the process exits).
// A forked child leaves the parent's behind and makes its own at its first use. Nothing is made or released at the
// fork itself: in the child of a multi-threaded process a lock of the allocator's may be held for good, by a thread
// that did not come along, so a child handler neither allocates nor frees. `T` is default-constructible and has
//   lock_for_fork()          called before the fork, in the forking thread;
//   unlock_after_fork()      in the parent after it;
//   leave_behind_in_child()  in the child after it, on the parent's object, which the child never uses again: lets
//                            go of its lock, and of nothing that needs the allocator.
template <class T>
class PerProcess {
public:
    static T& get() {
        if (T* made = current_.load(std::memory_order_acquire)) [[likely]]
            return *made;
        return make();
    }

    // Whether `t` is this process's own: a thread that a fork carried into the child may still hold its parent's.
    static bool is_current(const T& t) noexcept { return &t == current_.load(std::memory_order_acquire); }

private:
    static T& make() {
        static const bool registered = (at_fork(&before_fork, &after_fork_in_parent, &after_fork_in_child), true);
        (void)registered;
        std::lock_guard lock(making_);
        T* made = current_.load(std::memory_order_relaxed);
        if (!made) current_.store(made = new T, std::memory_order_release);
        return *made;
    }

    // `making_` is held while one is made and across the fork: the object the handlers lock is the one they let go of.
    static void before_fork() {
        making_.lock();
        if (T* made = current_.load(std::memory_order_relaxed)) made->lock_for_fork();
    }
    static void after_fork_in_parent() {
        if (T* made = current_.load(std::memory_order_relaxed)) made->unlock_after_fork();
        making_.unlock();
    }
    static void after_fork_in_child() {
        if (T* parents = current_.exchange(nullptr, std::memory_order_relaxed)) parents->leave_behind_in_child();
        making_.unlock();
    }

    static inline std::atomic<T*> current_{nullptr};
    static inline std::mutex making_;
};

// Keeps what a parent process made out of this one's reach for good, never destroying it: its destructor would
// touch the parent's threads, locks and descriptors. (With no memory left even for that, it is released like any
// value; the parent's tasks still never run here.)
template <class T>
void leave_behind(T&& parents) noexcept {
    try {
        (void)new std::decay_t<T>(std::forward<T>(parents));
    } catch (const std::bad_alloc&) {}
}

}  // namespace rt
