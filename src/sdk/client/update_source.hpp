#pragma once
// The receiving end of a client's update channel as the update receiver slot holds it, with a way for a
// later `connect` to end a wait on it without taking the slot: the reader may hold the slot while it waits,
// and the earlier connection's senders (which would close the channel) may live on with its agent.
//
// Readers share it one at a time (the slot's lock). `recv_update` takes items in order, whatever turn they
// belong to; `prompt` takes the items of its own turn and sets aside those of turns other readers will read,
// so that each turn's items reach the reader waiting for them.
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "rt/channel.hpp"
#include "rt/task.hpp"
#include "sdk/client/plain/turn_text.hpp"
#include "sdk/client/update.hpp"

namespace sdk {

// Closes a source for reading (`interrupt()`): every current and later `next_update` on it returns nullopt,
// and `take_update` finds it closed. Any thread.
using UpdateCloser = rt::RecvInterrupter<ClientUpdate>;

// The turns of `prompt` calls that went away before their turn's end (cancelled): nobody collects them any
// more, so a later `prompt` drops their items instead of keeping them. Kept beside the slot, under a lock of
// its own, since a call may go while another holds the slot.
class AbandonedTurns {
public:
    void add(std::shared_ptr<const TurnTicket> ticket);
    bool contains(std::uint64_t turn) const;
    // Forgets the turns that have ended by `turn`'s end, and those whose command is gone unstarted.
    void ended(std::uint64_t turn);

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<const TurnTicket>> tickets_;
};

struct UpdateSource {
    explicit UpdateSource(UpdateReceiver r) : rx(std::move(r)), closer(rx.interrupter()) {}

    UpdateReceiver rx;
    UpdateCloser closer;
    // The strand the channel's items are made on, when known: a reader that keeps up with them reads best
    // there (read_turn_there).
    std::optional<rt::Strand> senders_strand;
    // Items taken from the channel and not handed out yet, in channel order, ahead of the channel's: those a
    // `prompt` set aside for other readers, and one given back by a reader whose call was cancelled.
    std::deque<ClientUpdate> held;
    // The latest turn whose end has come out of the channel (turns end in the order they are numbered).
    std::uint64_t ended_through = 0;
};

enum class NoUpdate { Empty, Closed };

// The next item without waiting: held items first, then the channel's. Closed once the channel is closed
// and empty or the source has been closed.
std::expected<ClientUpdate, NoUpdate> take_update(UpdateSource& source, AbandonedTurns& abandoned);

// The next item; nullopt once the channel is closed and empty, or once the source has been closed. An item
// that the cancelled or closed wait had already been handed stays in the channel. Held items are not looked at.
inline rt::Task<std::optional<ClientUpdate>> next_update(UpdateSource& source) { return source.rx.recv(); }

// Records what taking `update` out of the channel tells about the turns.
void note_taken(UpdateSource& source, AbandonedTurns& abandoned, const ClientUpdate& update);

// How the reading of one prompt turn ended.
enum class TurnRead {
    Ended,           // at the turn's end
    Closed,          // the channel closed first
    EndTakenBefore,  // another reader had taken the turn's end already: nothing more comes
};

// Reads the items of the turn `ticket` names into `text`, up to the turn's end: its items set aside by
// other readers first, then the channel's. Items of other turns are set aside in `held` when another
// reader will read them (a turn of `send_prompt`, or of a `prompt` still waiting for the slot); items of
// no turn, of a turn already ended and of abandoned turns are dropped, as a prompt's reading drops every
// item that is not text. Cancelled, it loses the items already taken, and nothing else.
rt::Task<TurnRead> read_turn(UpdateSource& source, AbandonedTurns& abandoned, const TurnTicket& ticket, TurnText& text);

// The same, run on the strand where the items are made when the source knows it. Reading a turn only
// collects its text, so it keeps up with the items: on a strand of its own it would wait for each one and be
// woken on another worker each time, a thread switch per item; there it takes each one on the worker that
// made it, after the batch that made it.
rt::Task<TurnRead> read_turn_there(UpdateSource& source, AbandonedTurns& abandoned, const TurnTicket& ticket,
                                   TurnText& text);

}  // namespace sdk
