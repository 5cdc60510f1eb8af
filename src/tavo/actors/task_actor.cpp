#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <unordered_map>

#include "rt/notify.hpp"
#include "tavo/actors/actors.hpp"

namespace tavo::jsonrpc::actors {

namespace asio = boost::asio;

// What the actor knows of its tasks. Everything here is touched only on the connection's strand; the
// completion handlers of the tasks share it, since a dropped task finishes after the actor has gone.
class TaskSet {
public:
    std::deque<SpawnedTask> arrived;
    bool closed = false;  // every context is gone: no task can arrive any more
    std::unordered_map<std::uint64_t, std::shared_ptr<asio::cancellation_signal>> running;
    std::uint64_t next_number = 0;
    std::optional<Error> failure;  // the first task error met
    rt::Notify changed;

    void drop_running() {
        for (auto& [number, signal] : running) signal->emit(asio::cancellation_type::terminal);
        running.clear();
    }
};

namespace {

void start(const std::shared_ptr<TaskSet>& set, SpawnedTask task, const rt::Executor& ex) {
    auto number = set->next_number++;
    auto signal = std::make_shared<asio::cancellation_signal>();
    set->running.emplace(number, signal);
    auto finished = [set, number, signal](std::exception_ptr dropped, Status status) {
        // An exception here is the cancellation by which the set dropped the task; other faults became errors.
        if (!set->running.erase(number)) return;
        if (!dropped && !status && !set->failure) set->failure = std::move(status.error());
        set->changed.notify_one();
    };
    asio::co_spawn(ex, std::move(task.task),
                   asio::bind_cancellation_slot(signal->slot(), asio::bind_executor(ex, std::move(finished))));
}

// Moves tasks from the channel into the set, so that the actor waits on one thing only: a change of the set.
// (Waiting on the channel and on the set at once could lose a task handed to a receive that lost the race.)
rt::Task<Status> pump(rt::Receiver<SpawnedTask>& tasks, TaskSet& set) {
    while (auto task = co_await tasks.recv()) {
        set.arrived.push_back(std::move(*task));
        set.changed.notify_one();
    }
    set.closed = true;
    set.changed.notify_one();
    rt::Notify never;
    co_await never.wait();
    co_return Status{};
}

}  // namespace

std::shared_ptr<TaskSet> make_task_set() { return std::make_shared<TaskSet>(); }

void drop_tasks(TaskSet& set) { set.drop_running(); }

rt::Task<Status> task_actor(rt::Receiver<SpawnedTask> tasks, std::shared_ptr<TaskSet> set) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto run = [&]() -> rt::Task<Status> {
        for (;;) {
            while (!set->arrived.empty()) {
                auto task = std::move(set->arrived.front());
                set->arrived.pop_front();
                start(set, std::move(task), ex);
            }
            if (set->failure) co_return std::unexpected(std::move(*set->failure));
            if (set->closed && set->running.empty()) co_return Status{};
            co_await set->changed.wait();
        }
    };
    auto ended = co_await (pump(tasks, *set) || run());
    co_return std::visit([](Status& status) { return std::move(status); }, ended);
}

}  // namespace tavo::jsonrpc::actors
