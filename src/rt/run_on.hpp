#pragma once
// Awaiting a task that runs on a strand, with its cancellation kept on that strand.
//
// `co_await rt::run_on(strand, task)` runs `task` on `strand` and resumes the caller, on the caller's own
// executor, with its result or its exception. A cancellation of the caller reaches the task: it is emitted on
// `strand`, where the task also ends, so the two never meet on different threads. (Asio's cancellation
// signals and slots are not thread-safe, and co_spawn's own forwarding emits into the slot it installed from
// wherever the caller happens to be cancelled, while the task's end clears that slot on the task's strand: a
// use-after-free.) `strand` may be the caller's own: the task then runs beside it, cancellable on its own.
//
// The caller waits until the task has ended, also when it was cancelled, so the task may refer to the
// caller's frame. A caller already cancelled when it gets here raises operation_aborted without starting it.

#include <memory>
#include <optional>
#include <utility>

#include "rt/task.hpp"

namespace rt {

namespace detail {
struct Crossing;
}

// Lets a third party call off the task of one run_on, as the caller's own cancellation would (terminal).
// cancel() may be called from any thread; the cancellation is emitted on the task's strand, so it reaches a
// task started from that strand (or one that the caller started before the cancel could be queued there), and
// does nothing once the task has ended.
class Canceller {
public:
    explicit Canceller(Executor strand);
    void cancel() const;
    // Whether cancel() was called.
    bool requested() const noexcept;
    // Whether a cancellation (this one's or the caller's) reached the task before it ended.
    bool reached() const noexcept;

private:
    friend Task<void> run_on_strand(const Canceller&, Task<void>);
    std::shared_ptr<detail::Crossing> crossing_;
};

// Runs `work` on the canceller's strand and waits for its end, as described above; rethrows what it raised.
Task<void> run_on_strand(const Canceller& canceller, Task<void> work);

template <class T>
Task<T> run_on(const Canceller& canceller, Task<T> task) {
    if constexpr (std::is_void_v<T>) {
        co_await run_on_strand(canceller, std::move(task));
    } else {
        std::optional<T> result;
        auto keep = [](Task<T> t, std::optional<T>& out) -> Task<void> { out.emplace(co_await std::move(t)); };
        auto work = keep(std::move(task), result);
        co_await run_on_strand(canceller, std::move(work));
        co_return std::move(*result);
    }
}

// `strand` is a strand, or an executor over one.
template <class T>
Task<T> run_on(Executor strand, Task<T> task) {
    Canceller only_the_caller(std::move(strand));
    co_return co_await run_on(only_the_caller, std::move(task));
}

}  // namespace rt
