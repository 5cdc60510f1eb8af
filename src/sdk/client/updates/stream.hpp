#pragma once
// The stream of updates that `recv_update` reads: one channel for all sessions of a client. It holds the agent up once
// 512 updates wait, unless a call waits for the turns before it (CommandQueue); and whatever that bound, once they
// weigh 64 MiB (stream_weight), which is room for the replay of a long conversation or a tool result that carries a
// big file.
//
// StreamEntry: one update as the stream keeps it until `recv_update` takes it. A replay of a long
// conversation may leave hundreds of thousands of short updates waiting unread, so an entry is small: text and
// thought deltas, by far the most common, lie in place; every other item is boxed. The entry also says whose it is
// (its claim), which decides whether it may give way when nobody reads.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>

#include "rt/channel.hpp"
#include "sdk/client/updates/update.hpp"

namespace sdk {

class StreamEntry {
public:
    // Whose an entry is: a session method's call, by its number, while that call waits (the replay a `session/load`
    // makes comes before its answer); nobody's in particular (`kBetween`, what comes between turns); or its reader's
    // for good (`kKept`: a `send_prompt`'s turn, which has a reader by its nature).
    using Claim = std::uint32_t;
    static constexpr Claim kBetween = 0;
    static constexpr Claim kKept = UINT32_MAX;

    StreamEntry(UpdateItem item, Claim claim);

    Claim claim() const noexcept { return claim_; }
    // The end of a turn, when it is one.
    const TurnEnd* turn_end() const noexcept;

    UpdateItem copy() const;
    UpdateItem take() &&;

    // What it keeps beyond its slot: boxed items and texts too long to lie in their string.
    std::size_t heap_bytes() const noexcept;

private:
    std::variant<TextDelta, ThoughtDelta, std::unique_ptr<UpdateItem>> value_;
    Claim claim_;
};

// What one entry costs the stream's budget: what it keeps, and its slot twice, since the buffer's ring of slots grows
// by doubling.
std::size_t stream_weight(const StreamEntry& entry);

inline constexpr std::size_t kUpdateChannelCapacity = 512;
inline constexpr std::size_t kUpdateBudget = 64 * 1024 * 1024;

using UpdateSender = rt::Sender<StreamEntry>;
using UpdateReceiver = rt::Receiver<StreamEntry>;
using StreamControl = rt::BoundControl<StreamEntry>;

// Whose the entries on the stream are and whether anybody reads it, as the router (which sends them) and the queue of
// commands (which watches the stream while callers wait) both see it. Any thread.
class StreamReaders {
public:
    // The session method whose answer is awaited: its entries do not give way meanwhile. kKept: none.
    void waiting_for(StreamEntry::Claim claim) noexcept { waiting_.store(claim, std::memory_order_relaxed); }
    // Whether an entry may give way when nobody reads: it is nobody's, or its method has its answer.
    bool may_go(const StreamEntry& entry) const noexcept {
        return entry.claim() != StreamEntry::kKept && entry.claim() != waiting_.load(std::memory_order_relaxed);
    }

    // Nobody has read the stream for a while, though it held the agent up: the reader had taken `taken` updates.
    void nobody_reads(std::uint64_t taken) noexcept { unread_at_.store(taken + 1, std::memory_order_relaxed); }
    // Whether that still holds with `taken` updates taken now: none has been read since.
    bool nobody_reads_at(std::uint64_t taken) const noexcept {
        return unread_at_.load(std::memory_order_relaxed) == taken + 1;
    }

    // Entries made to give way elsewhere than where they are sent, for the sender to report.
    void gave_way(std::size_t count) noexcept { gone_.fetch_add(count, std::memory_order_relaxed); }
    std::size_t take_gone() noexcept { return gone_.exchange(0, std::memory_order_relaxed); }

private:
    std::atomic<StreamEntry::Claim> waiting_{StreamEntry::kKept};
    std::atomic<std::uint64_t> unread_at_{0};  // 0: somebody reads, as far as is known
    std::atomic<std::size_t> gone_{0};
};

// Told when a sender of the stream begins to wait for room, the agent held up until the stream is read or the bound
// lifted, and when it is let in again. Any thread; neither may wait.
class StreamWatcher {
public:
    virtual void held_up() = 0;
    virtual void let_in() = 0;

protected:
    ~StreamWatcher() = default;
};

}  // namespace sdk
