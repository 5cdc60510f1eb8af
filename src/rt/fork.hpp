#pragma once
// Life across fork() (platform layer).
//
// Python programs fork (multiprocessing's "fork" start method), and only the forking thread lives on in the
// child: the run time's workers and pool threads do not, and a lock that one of them held stays held for good.
// Each process-wide object that has a lock or threads therefore registers handlers here: it takes its lock
// before the fork, lets it go again in the parent, and in the child starts afresh, leaving the parent's state
// behind untouched (leaked, never destroyed: it refers to threads, descriptors and reactors of the parent).
//
// What was made before a fork and is still reachable in the child (a connection's descriptors, an agent process)
// belongs to the parent. It records the generation it was made in, and the child leaves it alone: it neither
// uses nor destroys it.

#include <cstdint>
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
