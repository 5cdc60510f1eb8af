#pragma once
// The shared state of one control protocol object, held by the object, its calls and its two tasks.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "rt/channel.hpp"
#include "rt/fd_stream.hpp"
#include "rt/mutex.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "sdk/control/outgoing.hpp"
#include "sdk/control/reading.hpp"
#include "sdk/control/request_id.hpp"
#include "sdk/errors/error.hpp"
#include "text/line_buffer.hpp"

namespace sdk::control {

// Both queues carry whole lines without their line feed, at most this many at a time.
inline constexpr std::size_t queue_capacity = 256;
// The memory the agent's lines may take while they wait unread in the incoming queue (see IncomingLine::weight). It
// stays while a waiting request lifts the queue's count: past it the reader waits for room, and the agent, whose
// pipe then fills, with it; once nothing is read for no_read_limit, the requests fail.
inline constexpr std::size_t incoming_budget = 64 * 1024 * 1024;
// The longest line of the agent's that is kept, in bytes before its line feed. A longer one is skipped as it comes,
// so that a line with no end takes no more memory than this.
inline constexpr std::size_t max_incoming_line = 64 * 1024 * 1024;

// A line from the agent, still in the buffer the reader read it into (shared with the lines read with it).
struct IncomingLine {
    text::SharedText text;
    // What it costs the incoming queue's budget: what it keeps alive. That is the whole buffer for the first line
    // shared from it (the blank lines, white space and line ends in it, too, which are not in any line's text), and
    // a slot of the queue for every line (twice, as the queue's ring of slots grows by doubling), so that a flood
    // of short or padded lines is held to the budget as much as one of long lines.
    std::size_t weight = 0;
};

inline std::size_t incoming_weight(const IncomingLine& line) { return line.weight; }
inline constexpr std::size_t incoming_slot_weight = 2 * sizeof(IncomingLine);

using IncomingOccupancy = rt::BoundControl<IncomingLine>::Load;

// Why a request fails while the reader is held up at the incoming queue's budget and nobody reads: no answer can come
// until its caller reads. A line that had been written may have been acted on: the caller is told.
inline SdkError unread_lines_error(std::uint64_t number, const IncomingOccupancy& unread, bool written) {
    const std::string lines = unread.values == 1 ? "1 line (" : std::to_string(unread.values) + " lines (";
    return SdkError::protocol("control request \"" + format_request_id(number) + "\" cannot be answered: " + lines +
                              std::to_string(unread.weight / (1024 * 1024)) + " MiB) from the agent " +
                              (unread.values == 1 ? "waits" : "wait") + " unread and none was read for " +
                              std::to_string(no_read_limit.count()) +
                              " s; read them with recv_message() while the request waits; its line " +
                              (written ? "had been written" : "was not written"));
}

// The receiving end of the incoming queue. `recv_message` calls take turns through `turn`, so that
// each line goes to exactly one call, in order, without the state lock being held while they wait.
struct IncomingQueue {
    IncomingQueue(rt::Receiver<IncomingLine> rx, std::shared_ptr<Reading> reading)
        : rx(std::move(rx)), reading(std::move(reading)) {}
    rt::AsyncMutex turn;
    rt::Receiver<IncomingLine> rx;
    const std::shared_ptr<Reading> reading;  // of this queue's lines
};

// A plain mutex guards the state: no critical section suspends or runs foreign code, and a call that
// ends by unwinding (cancellation) must still be able to remove its pending entry from a destructor.
struct ControlState {
    // A request's answer data, or why none can come.
    using Answer = SdkResult<std::string>;
    using PendingSender = rt::OneshotSender<Answer>;
    struct Pending {
        PendingSender sender;
        // The writer has begun to write the request's line: from then on the agent may act on it, whatever becomes of
        // the request.
        bool written = false;
    };

    std::mutex mutex;
    // Requests waiting for their answer, by the counter in their id ("sdk_N"): keys are ours, so the
    // agent cannot choose colliding ones, and a lookup costs no hashing of agent text.
    std::unordered_map<std::uint64_t, Pending> pending;
    std::optional<rt::Sender<OutgoingLine>> writer_tx;  // present from `start` until `stop`
    std::shared_ptr<QueuedRequests> queued_requests;    // of that queue
    std::shared_ptr<IncomingQueue> incoming;            // from the first `start` on
    // The bound of the incoming queue, lifted while a request waits for its answer: the answer comes through the
    // reader, which must not wait for a `recv_message` that the request's caller may make only once it has returned.
    // The lines are kept for `recv_message` meanwhile, up to the queue's budget, which stays: past it no answer can
    // come until lines are read, and once none has been for no_read_limit, the requests end (see add_pending and
    // take_unread).
    std::optional<rt::BoundControl<IncomingLine>> incoming_bound;
    std::uint64_t next_id = 1;
    bool running = false;

    // Under the lock: request `number` waits for its answer through `sender`. Refused, nothing kept, while the reader
    // stays held up at the incoming queue's budget with no line read since a whole second went by so: the request
    // would wait on a read that its caller would make only once it has returned. Lifting the bound lets a reader that
    // waits by the count alone in at once, first, so that only the budget refuses.
    SdkResult<void> add_pending(std::uint64_t number, PendingSender sender) {
        if (pending.empty() && incoming_bound) incoming_bound->set_unbounded(true);
        if (auto unread = unread_held_up()) {
            bound_incoming();
            return std::unexpected(unread_lines_error(number, *unread, false));
        }
        pending.insert_or_assign(number, Pending{std::move(sender)});
        return {};
    }
    // The sender waiting for request `number`'s answer, taken out of `pending`; none once it was answered or its
    // call has ended. Returned rather than destroyed here, so that its receiver is woken after the lock.
    std::optional<PendingSender> take_pending(std::uint64_t number) {
        std::lock_guard lock(mutex);
        auto it = pending.find(number);
        if (it == pending.end()) return std::nullopt;
        std::optional<PendingSender> sender(std::move(it->second.sender));
        pending.erase(it);
        if (pending.empty()) bound_incoming();
        return sender;
    }
    // For the timer of `reading`'s reader, which saw `seen` a whole second ago: whether that reader is still held up
    // (the channel's own word, `queue`, not what the reader saw before it began to wait); if it is, with nothing read
    // nor let in since, every waiting request of its queue, taken out of `pending` with its failure, to be failed
    // after the lock, and from here on add_pending refuses new requests until a line is read. Both look under the
    // lock, so a request is either taken here or refused there.
    bool take_unread(Reading& reading, const rt::BoundControl<IncomingLine>& queue, Reading::Counts seen,
                     std::vector<std::pair<PendingSender, SdkError>>& failed) {
        std::lock_guard lock(mutex);
        const IncomingOccupancy occupancy = queue.load();
        if (occupancy.senders_wait == 0) return false;
        if (reading.counts() != seen) return true;
        reading.unread = seen;
        // The requests wait on the current queue's reader alone.
        if (!incoming || incoming->reading.get() != &reading) return true;
        failed.reserve(pending.size());
        for (auto& [number, entry] : pending)
            failed.emplace_back(std::move(entry.sender), unread_lines_error(number, occupancy, entry.written));
        pending.clear();
        bound_incoming();
        return true;
    }
    // Under the lock: the incoming queue of a new `start` takes the place of the last one.
    void set_incoming(std::shared_ptr<IncomingQueue> queue, rt::BoundControl<IncomingLine> bound) {
        incoming = std::move(queue);
        incoming_bound.emplace(std::move(bound));
        bound_incoming();
    }

private:
    // Under the lock: what waits unread while the reader stays held up with no line read since a second went by so.
    std::optional<IncomingOccupancy> unread_held_up() const {
        if (!incoming || !incoming->reading->unread || !incoming_bound) return std::nullopt;
        const IncomingOccupancy occupancy = incoming_bound->load();
        if (occupancy.senders_wait == 0 || incoming->reading->counts() != *incoming->reading->unread)
            return std::nullopt;
        return occupancy;
    }
    void bound_incoming() {
        if (incoming_bound) incoming_bound->set_unbounded(!pending.empty());
    }
};

// One running reader or writer task.
struct TaskSlot {
    rt::TaskHandle handle;
    int fd = -1;  // the descriptor the task owns; -1 when none
    // A writer's stream, through which `stop` bounds how long the writer may wait for a peer that reads nothing.
    std::shared_ptr<rt::FdStream> stream;
};

struct TaskSlots {
    TaskSlot reader;
    TaskSlot writer;
    // Tasks of earlier starts that `stop` no longer reaches but that may still run: a later `start` on
    // their descriptors, or the object's end, still has to stop them.
    std::vector<TaskSlot> replaced;
    bool dropped = false;  // the Python object is gone: tasks started from now on are stopped at once
};

struct TaskCell {
    // Start and stop hold it across the wait for earlier tasks to end, hence an asynchronous mutex.
    rt::Mutex<TaskSlots> slots;
    // Set by the calling half of `start`, so that dropping an object that never started touches nothing.
    std::atomic<bool> start_called{false};
};

}  // namespace sdk::control
