#include "sdk/control/ops.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "rt/descriptor.hpp"
#include "rt/fd_stream.hpp"
#include "rt/fork.hpp"
#include "rt/timeout.hpp"
#include "sdk/control/request_id.hpp"
#include "sdk/control/tasks.hpp"
#include "sdk/control/wire.hpp"

namespace sdk::control {
namespace {

using namespace std::chrono_literals;

// Fixed: nothing configures it.
constexpr auto answer_timeout = 30s;

// Removes a request's pending entry however its call ends (answer, time-out, cancellation, failed
// queueing), so that entries never pile up.
class PendingEntry {
public:
    PendingEntry(std::shared_ptr<ControlState> state, std::uint64_t number) noexcept
        : state_(std::move(state)), number_(number) {}
    PendingEntry(const PendingEntry&) = delete;
    PendingEntry& operator=(const PendingEntry&) = delete;
    ~PendingEntry() { state_->take_pending(number_); }

private:
    std::shared_ptr<ControlState> state_;
    std::uint64_t number_;
};

std::optional<rt::Sender<OutgoingLine>> writer_queue(ControlState& state) {
    std::lock_guard lock(state.mutex);
    return state.writer_tx;
}

// Queues `line` for the writer; whether it was taken (a line refused goes with this call, its claim with it). The
// sending end goes with this call: the writer ends only once no end is left (see finish_writer), so none may outlive
// the send.
rt::Task<bool> queue_line(rt::Sender<OutgoingLine> queue, OutgoingLine line) {
    co_return (co_await queue.send(std::move(line))).has_value();
}

// Requests the task's end and waits for its frame to be gone (its descriptor released with it).
rt::Task<void> stop_task(TaskSlot& slot) {
    slot.handle.abort();
    co_await slot.handle.join();
    slot = TaskSlot{};
}

// Lets the writer write every line queued, then waits for its end; the state's sending end must be gone. The
// writer ends once its queue is closed and empty, and it closes when the last sending end goes; each send holds
// its own only until its line is in. So a send under way either has its line queued before the writer's last look
// or, having come after the state's end went, fails at once. (An end mark queued behind the lines would leave a
// moment, between the writer's last look and its end, in which a send could queue a line that nobody writes.) A
// peer that takes no bytes for the stall limit ends the writer early, so that `stop` always returns.
rt::Task<void> finish_writer(TaskSlot& slot) {
    if (slot.stream) slot.stream->bound_writes();
    co_await slot.handle.join();
    slot = TaskSlot{};
}

// Empties `slot`; a task recorded there that may still run is kept among the replaced ones.
void set_aside(TaskSlots& slots, TaskSlot& slot) {
    if (slot.handle && !slot.handle.finished()) slots.replaced.push_back(std::move(slot));
    slot = TaskSlot{};
}

// Starts `task` and records it in the (empty) `slot`.
void launch(TaskSlot& slot, int fd, rt::Task<void> task) { slot = TaskSlot{rt::spawn(std::move(task)), fd, nullptr}; }

bool owns_one_of(const TaskSlot& slot, int a, int b) noexcept {
    return slot.handle && slot.fd >= 0 && (slot.fd == a || slot.fd == b);
}

// Stops every task of the object that owns descriptor `a` or `b`, so that two readers never split one
// stream nor two writers interleave on one.
rt::Task<void> stop_owners(TaskSlots& slots, int a, int b) {
    std::erase_if(slots.replaced, [](const TaskSlot& slot) { return slot.handle.finished(); });
    for (TaskSlot* slot : {&slots.reader, &slots.writer})
        if (owns_one_of(*slot, a, b)) co_await stop_task(*slot);
    for (TaskSlot& slot : slots.replaced)
        if (owns_one_of(slot, a, b)) co_await stop_task(slot);
}

void abort_all(TaskSlots& slots) {
    slots.reader.handle.abort();
    slots.writer.handle.abort();
    for (TaskSlot& slot : slots.replaced) slot.handle.abort();
}

rt::Task<void> stop_for_drop(std::shared_ptr<TaskCell> tasks) {
    auto slots = co_await tasks->slots.lock();
    slots->dropped = true;
    abort_all(*slots);
}

}  // namespace

rt::Task<void> start(Cells cells, std::int64_t stdin_fd, std::int64_t stdout_fd) {
    auto [writer_tx, writer_rx] = rt::channel<OutgoingLine>(queue_capacity);
    auto [incoming_tx, incoming_rx] =
        rt::channel<IncomingLine>(queue_capacity, rt::Budget<IncomingLine>{incoming_budget, incoming_weight});
    auto reading = std::make_shared<Reading>();
    // Claimed before earlier tasks are stopped: a descriptor they own stays open, handed on to the new
    // tasks (a claim of an owned number joins its owner), instead of being closed under our feet.
    auto input = rt::Descriptor::claim(stdin_fd);
    auto output = rt::Descriptor::claim(stdout_fd);
    const int input_fd = input ? input->native() : -1;
    const int output_fd = output ? output->native() : -1;

    auto slots = co_await cells.tasks->slots.lock();
    co_await stop_owners(*slots, input_fd, output_fd);

    std::optional<rt::Sender<OutgoingLine>> old_tx;  // released after the lock
    std::shared_ptr<IncomingQueue> old_incoming;
    {
        auto incoming = std::make_shared<IncomingQueue>(std::move(incoming_rx), reading);
        std::lock_guard lock(cells.state->mutex);
        cells.state->queued_requests = std::make_shared<QueuedRequests>(writer_tx.recall_handle());
        old_tx = std::exchange(cells.state->writer_tx, std::move(writer_tx));
        old_incoming = cells.state->incoming;
        cells.state->set_incoming(std::move(incoming), incoming_tx.bound_control());
        cells.state->running = true;
    }
    // Nobody can reach the earlier queue's lines any more: a `recv_message` still waiting there ends with None.
    if (old_incoming) old_incoming->rx.interrupter().interrupt();

    // Earlier tasks on other descriptors run on; `stop` reaches only the new ones. A descriptor that could
    // not be claimed gets no task: its end of the queue goes with this call, as if its task had ended.
    set_aside(*slots, slots->writer);
    set_aside(*slots, slots->reader);
    if (input) {
        if (auto opened = rt::FdStream::open(std::move(*input))) {
            auto stream = std::make_shared<rt::FdStream>(std::move(*opened));
            launch(slots->writer, input_fd, writer_task(stream, std::move(writer_rx)));
            slots->writer.stream = std::move(stream);
        }
    }
    if (output)
        launch(slots->reader, output_fd,
               reader_task(std::move(*output), cells.state, std::move(reading), std::move(incoming_tx)));
    if (slots->dropped) abort_all(*slots);
}

rt::Task<void> stop(Cells cells) {
    // Under the task lock, so that a `start` called before this one has installed its queue and tasks by now,
    // and this call ends those.
    auto slots = co_await cells.tasks->slots.lock();
    std::optional<rt::Sender<OutgoingLine>> writer_tx;  // released outside the state lock
    {
        std::lock_guard lock(cells.state->mutex);
        cells.state->running = false;
        writer_tx = std::exchange(cells.state->writer_tx, std::nullopt);
    }
    writer_tx.reset();
    co_await stop_task(slots->reader);
    co_await finish_writer(slots->writer);
}

rt::Task<bool> is_running(std::shared_ptr<ControlState> state) {
    bool running;
    {
        std::lock_guard lock(state->mutex);
        running = state->running;
    }
    co_return running;
}

rt::Task<SdkResult<std::string>> send_request(std::shared_ptr<ControlState> state, std::shared_ptr<rt::Caller> caller,
                                              std::string subtype, std::string data) {
    std::uint64_t number;
    std::optional<rt::Sender<OutgoingLine>> queue;
    std::weak_ptr<QueuedRequests> queued;
    std::optional<rt::OneshotReceiver<ControlState::Answer>> answer;
    SdkResult<void> added;
    {
        std::lock_guard lock(state->mutex);
        number = state->next_id++;  // used up even when the protocol is not started
        if (state->writer_tx) {
            auto [sender, receiver] = rt::oneshot<ControlState::Answer>();
            added = state->add_pending(number, std::move(sender));
            if (added) {
                queue = state->writer_tx;
                queued = state->queued_requests;
                answer.emplace(std::move(receiver));
            }
        }
    }
    if (!added) co_return std::unexpected(std::move(added.error()));  // never queued, so never written
    if (!queue) co_return std::unexpected(SdkError::protocol("control protocol not started"));
    PendingEntry entry(state, number);
    // A caller that gives up from now on takes its line out of the writer's queue; one that gave up already is gone.
    if (caller && !caller->watch(std::move(queued), number))
        co_return std::unexpected(SdkError::protocol("failed to send control request"));

    const std::string id = format_request_id(number);
    OutgoingLine line{encode_control_line(request_type, id, subtype, data), AnswerClaim(state, number), caller};
    if (!co_await queue_line(std::move(*queue), std::move(line)))
        co_return std::unexpected(SdkError::protocol("failed to send control request"));

    // An answer stored before this wait begins is taken at once; so is a failure, which the reader's timer sends once
    // the reader has been held up by unread lines with none read for no_read_limit. The sender gone without either: the
    // line went unwritten (see AnswerClaim), so no answer can come.
    auto answered = co_await rt::with_timeout(answer_timeout, answer->recv());
    if (!answered) co_return std::unexpected(SdkError::timeout("control request \"" + id + "\" timed out"));
    if (!*answered) co_return std::unexpected(SdkError::protocol("failed to send control request"));
    co_return std::move(**answered);
}

rt::Task<SdkResult<void>> send_response(std::shared_ptr<ControlState> state, std::string request_id,
                                        std::string subtype, std::string data) {
    auto queue = writer_queue(*state);
    if (!queue) co_return std::unexpected(SdkError::protocol("control protocol not started"));
    // No answer is waited for: nothing to claim.
    OutgoingLine line{encode_control_line(response_type, request_id, subtype, data), AnswerClaim()};
    if (!co_await queue_line(std::move(*queue), std::move(line)))
        co_return std::unexpected(SdkError::protocol("failed to send control response"));
    co_return SdkResult<void>();
}

rt::Task<ReceivedLine> recv_message(std::shared_ptr<ControlState> state) {
    std::shared_ptr<IncomingQueue> incoming;
    {
        std::lock_guard lock(state->mutex);
        incoming = state->incoming;
    }
    if (!incoming) co_return ReceivedLine();
    auto turn = co_await incoming->turn.lock();
    auto line = co_await incoming->rx.take();
    if (line) incoming->reading->line_taken();
    co_return ReceivedLine(std::move(turn), std::move(line));
}

std::optional<ReceivedLine> try_recv_message(const std::shared_ptr<ControlState>& state) {
    std::shared_ptr<IncomingQueue> incoming;
    {
        std::lock_guard lock(state->mutex);
        incoming = state->incoming;
    }
    if (!incoming) return ReceivedLine();
    auto turn = incoming->turn.try_lock();
    if (!turn) return std::nullopt;
    auto line = incoming->rx.try_take();  // empty: the turn goes back with `turn`; closed: nothing is the answer
    if (!line && line.error() == rt::TryRecvError::Empty) return std::nullopt;
    if (line) incoming->reading->line_taken();
    return ReceivedLine(std::move(*turn), line ? std::move(*line) : rt::Taken<IncomingLine>());
}

void drop(const Cells& cells) {
    if (!cells.tasks->start_called.load()) return;
    rt::spawn(stop_for_drop(cells.tasks));
}

Cells after_fork(Cells parent) {
    Cells fresh;
    {
        // Only the forking thread lives on: a lock held by another thread at the fork is never given back, and
        // nothing can change the counter any more.
        std::unique_lock lock(parent.state->mutex, std::try_to_lock);
        fresh.state->next_id = parent.state->next_id;
    }
    rt::leave_behind(std::move(parent));
    return fresh;
}

}  // namespace sdk::control
