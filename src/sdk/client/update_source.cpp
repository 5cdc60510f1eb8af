/*
 * Hands a client's updates out to its readers. `take_update` gives the oldest waiting item, and
 * `read_turn` collects one prompt turn's items, setting aside in `held` those that other readers
 * wait for. Each item taken out of the channel passes `note_taken`, which moves `ended_through`
 * forward on a turn's end and lets `AbandonedTurns` forget turns that are over. Held items were
 * noted when they left the channel, so handing them out later notes nothing again.
 */
#include "sdk/client/update_source.hpp"

#include <algorithm>
#include <variant>

#include "rt/run_on.hpp"

namespace sdk {

void AbandonedTurns::add(std::shared_ptr<const TurnTicket> ticket) {
    std::lock_guard lock(mutex_);
    tickets_.push_back(std::move(ticket));
}

bool AbandonedTurns::contains(std::uint64_t turn) const {
    std::lock_guard lock(mutex_);
    return std::any_of(tickets_.begin(), tickets_.end(),
                       [turn](const auto& t) { return t->number.load(std::memory_order_acquire) == turn; });
}

void AbandonedTurns::ended(std::uint64_t turn) {
    // Declared before the lock, so the tickets removed here are destroyed only after the lock is
    // released.
    std::vector<std::shared_ptr<const TurnTicket>> gone;  // released outside the lock
    std::lock_guard lock(mutex_);
    if (tickets_.empty()) return;
    auto over = [turn](const std::shared_ptr<const TurnTicket>& t) {
        const std::uint64_t number = t->number.load(std::memory_order_acquire);
        // Unstarted and held by nobody else: its command was dropped, it never starts.
        return number == 0 ? t.use_count() == 1 : number <= turn;
    };
    // Keeps the open tickets in their order and moves the over ones to the tail; for example
    // tickets numbered 3, 0 (still held by its caller) and 7, with ended(5): 3 goes, while 0 and 7
    // stay.
    auto keep = std::stable_partition(tickets_.begin(), tickets_.end(), [&](const auto& t) { return !over(t); });
    gone.assign(std::make_move_iterator(keep), std::make_move_iterator(tickets_.end()));
    tickets_.erase(keep, tickets_.end());
}

void note_taken(UpdateSource& source, AbandonedTurns& abandoned, const ClientUpdate& update) {
    if (!std::holds_alternative<TurnEnd>(update.item)) return;
    // The max keeps the mark from moving back.
    source.ended_through = std::max(source.ended_through, update.turn);
    abandoned.ended(update.turn);
}

std::expected<ClientUpdate, NoUpdate> take_update(UpdateSource& source, AbandonedTurns& abandoned) {
    // Held items go first, since they left the channel before anything still in it, and they were
    // noted then.
    if (!source.held.empty()) {
        ClientUpdate update = std::move(source.held.front());
        source.held.pop_front();
        return update;
    }
    auto update = source.rx.try_recv();
    if (!update)
        return std::unexpected(update.error() == rt::TryRecvError::Closed ? NoUpdate::Closed : NoUpdate::Empty);
    note_taken(source, abandoned, *update);
    return std::move(*update);
}

rt::Task<TurnRead> read_turn_there(UpdateSource& source, AbandonedTurns& abandoned, const TurnTicket& ticket,
                                   TurnText& text) {
    if (!source.senders_strand) co_return co_await read_turn(source, abandoned, ticket, text);
    co_return co_await rt::run_on(*source.senders_strand, read_turn(source, abandoned, ticket, text));
}

namespace {

// Whether an item of another turn than the reading prompt's waits for another reader.
bool for_another_reader(const UpdateSource& source, const AbandonedTurns& abandoned, const ClientUpdate& update) {
    if (update.turn == 0) return false;                     // between turns
    if (update.turn <= source.ended_through) return false;  // came after its turn's end
    return !abandoned.contains(update.turn);
}

}  // namespace

rt::Task<TurnRead> read_turn(UpdateSource& source, AbandonedTurns& abandoned, const TurnTicket& ticket,
                             TurnText& text) {
    // A number is written before any item of its turn exists, so an item of this turn is always known as such.
    std::uint64_t turn = ticket.number.load(std::memory_order_acquire);
    if (turn != 0) {
        for (auto it = source.held.begin(); it != source.held.end();) {
            if (it->turn != turn) {
                ++it;
                continue;
            }
            const bool end = text.take(std::move(it->item));
            it = source.held.erase(it);
            if (end) co_return TurnRead::Ended;
        }
    }
    for (;;) {
        // Read again each round and after each wait: the command loop may write the number
        // meanwhile, and an item of the turn exists only after it is written.
        turn = ticket.number.load(std::memory_order_acquire);
        // Its end has already come out of the channel, so no more of the turn will come.
        if (turn != 0 && turn <= source.ended_through) co_return TurnRead::EndTakenBefore;
        std::optional<ClientUpdate> update;
        if (auto ready = source.rx.try_recv()) update = std::move(*ready);
        if (!update) update = co_await next_update(source);
        if (!update) co_return TurnRead::Closed;
        turn = ticket.number.load(std::memory_order_acquire);
        if (turn != 0 && update->turn == turn) {
            note_taken(source, abandoned, *update);
            if (text.take(std::move(update->item))) co_return TurnRead::Ended;
            continue;
        }
        // Decided before noting: noting a turn's end first would raise `ended_through` to that
        // turn, and an end meant for another reader would then count as coming after itself and be
        // dropped.
        const bool keep = for_another_reader(source, abandoned, *update);
        note_taken(source, abandoned, *update);
        if (keep) source.held.push_back(std::move(*update));
    }
}

}  // namespace sdk
