#pragma once
// Wake-up signal between tasks.
//
// `notify_one` wakes the longest waiting `wait`, or, when nobody waits, stores one permit that the next
// `wait` consumes at once (permits do not accumulate). A cancelled `wait` raises operation_aborted; a wake-up
// it had already been handed is passed on (to the next waiter, or stored as the permit), provided the
// cancellation is emitted from the waiting coroutine's strand as Asio requires. Thread-safe; must outlive its
// waits.

#include <memory>

#include "rt/task.hpp"

namespace rt {

class Notify {
public:
    Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;
    ~Notify();

    Task<void> wait();
    void notify_one();

    struct State;
    static void notify_one_on(State& s);

private:
    std::shared_ptr<State> s_;
};

}  // namespace rt
