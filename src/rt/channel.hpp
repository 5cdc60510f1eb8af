#pragma once
// Multi-producer, single-consumer channels.
//
// `rt::channel<T>(capacity)` holds at most `capacity` values (0 is taken as 1); senders wait for room, and
// once they wait, for the buffer to drain to half its capacity. `rt::channel<T>(capacity, budget)` also holds at
// most `budget.bytes` of what `budget.weigh` says its values cost (a value that starts within the budget may end
// beyond it): a bound that stays while the count's bound is lifted (BoundControl), for a channel whose values
// carry what a peer wrote.
// `rt::unbounded_channel<T>()` never makes a sender wait. Values are delivered in the order they were
// accepted; a sender waiting for room is served before later senders (FIFO).
//
// Room for the values that must be kept: `try_send_making_room` takes values out of the head, as many as a choice
// allows and the room needs, for a sender whose values outrank some of those waiting (what nobody will read).
//
// Lifetime: `Sender` is copyable; the channel closes when the last copy goes, and the receiver then gets
// the values still buffered followed by nullopt. `Receiver` is move-only; when it goes, buffered values
// are destroyed, waiting senders are released and every send fails, handing the value back.
//
// Thread-safety: every operation may be called from any thread. A small mutex guards the state; it is held
// while values are moved, but never while a value with contents is destroyed nor across a suspension.
//
// Interruption: `Receiver::interrupter()` hands out a way to end the receiving side's waits from wherever it
// is held: from then on `recv` (a waiting one included) returns nullopt and `try_recv` fails with Closed, as
// on a closed channel, while the buffer and the senders are left as they are.
//
// Cancellation: a cancelled `send` has either delivered its value completely or not at all (then it raises
// operation_aborted and the value is dropped with the coroutine). A cancelled `recv` raises
// operation_aborted and leaves the value in the channel for the next `recv`, even when the value had
// already been handed to it (it is put back in front; a bounded channel may then briefly hold one value
// more than its capacity). This holds when the cancellation is emitted from the receiving coroutine's
// strand, as Asio requires; so `with_timeout(d, rx.recv())` on a strand never loses a value.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "rt/channel_error.hpp"
#include "rt/detail/ring.hpp"
#include "rt/detail/waiter.hpp"
#include "rt/task.hpp"

namespace rt {

// A value that could not be sent, handed back to the caller.
template <class T>
struct Rejected {
    TrySendError reason;
    T value;
};

// What a bounded channel may hold in bytes, beside its count: `weigh(v)` is what value `v` costs.
template <class T>
struct Budget {
    std::size_t bytes = 0;  // 0: no budget
    std::size_t (*weigh)(const T&) = nullptr;
};

// Where a value sent without waiting needs room: within the bound (the count as it stands, and the budget), or within
// the budget alone.
enum class Room { Bound, Budget };

namespace detail {

template <class T>
struct ChannelState {
    struct RecvWaiter : Waiter {
        std::optional<T> value;
    };
    struct SendWaiter : Waiter {
        std::optional<T> value;  // moved out once accepted
        bool rejected = false;
    };

    explicit ChannelState(std::size_t cap, Budget<T> budget = {})
        : capacity(cap), bound(cap), budget(budget.bytes && budget.weigh ? budget.bytes : kNone), weigh(budget.weigh) {}

    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    bool within_budget() const noexcept { return weight < budget; }
    bool has_room() const noexcept { return (capacity == 0 || queue.size() < capacity) && within_budget(); }
    // Why a value finds no room: the budget before the count.
    TrySendError full() const noexcept { return within_budget() ? TrySendError::Full : TrySendError::OverBudget; }
    // Nothing more is received.
    bool ended() const noexcept { return interrupted || senders == 0; }

    // Under the lock: accepts `v` if possible (hand-off to a waiting receiver, else the buffer, unless
    // senders are waiting: they go first), moving from it only then.
    bool offer(T& v, Room room = Room::Bound) {
        if (!recv_waiters.empty()) {
            auto* w = static_cast<RecvWaiter*>(recv_waiters.pop_front());
            w->value.emplace(std::move(v));
            count_taken();
            complete(*w);
            return true;
        }
        if (!send_waiters.empty() || !(room == Room::Bound ? has_room() : within_budget())) return false;
        push_back(std::move(v));
        return true;
    }
    bool offer(std::optional<T>& v) {
        if (!offer(*v)) return false;
        v.reset();
        return true;
    }

    // Under the lock: takes the front value. Waiting senders come in once the buffer has drained to half
    // its capacity, as many as then fit: a sender that keeps the buffer full is woken once per half buffer
    // rather than once per value taken (each wake-up is a thread switch).
    T take_front() {
        T v = std::move(queue.front());
        drop_front(v);
        count_taken();
        return v;
    }
    void count_taken() noexcept { taken.store(taken.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
    // Under the lock: puts a value taken from the head back there, for the next receiver. A bounded channel may
    // then hold one value more than its capacity for a while. Nothing happens once the receiver is gone.
    void give_back(T&& v) {
        if (!receiver_alive) return;
        weight += weight_of(v);
        queue.push_front(std::move(v));
    }

    std::size_t weight_of(const T& v) const { return weigh ? weigh(v) : 0; }
    void push_back(T&& v) {
        weight += weight_of(v);
        queue.push_back(std::move(v));
    }
    // `taken` is the front value, moved from or about to be.
    void drop_front(const T& taken) {
        weight -= weight_of(taken);
        queue.pop_front();
        if (!send_waiters.empty() && drained()) admit_waiting();
    }
    // Half the room is free again.
    bool drained() const noexcept {
        return (capacity == 0 || queue.size() <= capacity / 2) && (budget == kNone || weight <= budget / 2);
    }
    // Under the lock: takes out every value that `pick(const T&)` chooses, to the back of `out`.
    template <class Pick, class Out>
    void extract_if(Pick pick, Out& out) {
        const std::size_t first = out.size();
        queue.extract_if(pick, out);
        for (std::size_t i = first; i < out.size(); ++i) weight -= weight_of(out[i]);
    }

    // Under the lock: takes values out of the head, to the back of `gone`, while there is no room where `room` says
    // and `may_go(const T&)` lets the head go.
    template <class MayGo, class Out>
    void make_room(Room room, MayGo& may_go, Out& gone) {
        while (!queue.empty() && !(room == Room::Bound ? has_room() : within_budget()) &&
               may_go(std::as_const(queue.front()))) {
            weight -= weight_of(queue.front());
            gone.push_back(std::move(queue.front()));
            queue.pop_front();
        }
    }

    // Under the lock: takes out, oldest first and wherever they lie, the values that `may_go(const T&)` lets go, to the
    // back of `gone`, as many as the first sender waiting for room needs, and lets the waiting senders in.
    template <class MayGo, class Out>
    void give_way(MayGo& may_go, Out& gone) {
        if (send_waiters.empty()) return;
        std::size_t freed = 0;
        std::size_t values = 0;
        auto room = [&] { return (capacity == 0 || queue.size() - values < capacity) && weight - freed < budget; };
        queue.extract_if(
            [&](const T& v) {
                if (room() || !may_go(v)) return false;
                freed += weight_of(v);
                ++values;
                return true;
            },
            gone);
        weight -= freed;
        admit_waiting();
    }

    // Under the lock: lifts the bound (waiting senders come in at once) or puts it back.
    void set_unbounded(bool unbounded) {
        capacity = unbounded ? 0 : bound;
        admit_waiting();
    }

    // Under the lock: senders waiting for room come in while there is room.
    void admit_waiting() {
        while (!send_waiters.empty() && has_room()) {
            auto* w = static_cast<SendWaiter*>(send_waiters.pop_front());
            push_back(std::move(*w->value));
            w->value.reset();
            complete(*w);
        }
    }

    std::mutex mutex;
    Ring<T> queue;
    std::size_t capacity;      // 0: unbounded
    const std::size_t bound;   // the capacity it was made with
    const std::size_t budget;  // kNone: none
    std::size_t (*const weigh)(const T&);
    std::size_t weight = 0;               // of the values in `queue`
    std::atomic<bool> asked{false};       // the receiver has asked for a value at least once
    std::atomic<std::uint64_t> taken{0};  // values the receiver has taken; written under the lock
    std::atomic<std::size_t> senders{1};
    bool receiver_alive = true;
    bool interrupted = false;  // the receiver answers as on a closed channel
    WaitQueue recv_waiters;
    WaitQueue send_waiters;
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
class Taken;
template <class T>
class Sender;

// Lifts the bound of a bounded channel for as long as `unbounded` holds, from wherever it is held, without counting
// as a sender (the channel still closes when the last sender goes): senders no longer wait, and those waiting come
// in at once; once it is put back, senders wait again while the buffer holds its capacity or more. For a receiver
// that will drain what piles up but must not hold its senders up meanwhile. Any thread.
template <class T>
class BoundControl {
public:
    void set_unbounded(bool unbounded) {
        std::lock_guard lock(s_->mutex);
        s_->set_unbounded(unbounded);
    }

    // Whether the buffer holds its budget or more: lifting the bound then lets no sender in (see
    // Sender::over_budget).
    bool over_budget() const {
        std::lock_guard lock(s_->mutex);
        return !s_->within_budget();
    }

    // What the buffer holds, and how many senders wait for room, seen together: for a watcher that must tell a sender
    // held up from one that is let in, whatever the sender itself saw before it began to wait.
    struct Load {
        std::size_t values = 0;
        std::size_t weight = 0;        // by the budget's measure
        std::size_t senders_wait = 0;  // senders waiting for room
    };
    Load load() const {
        std::lock_guard lock(s_->mutex);
        return Load{s_->queue.size(), s_->weight, s_->send_waiters.size()};
    }
    // How many values the receiver has taken so far: it reads while this grows.
    std::uint64_t taken() const noexcept { return s_->taken.load(std::memory_order_relaxed); }

    // Makes room for the senders waiting for it, from values that may give way: takes out, oldest first and wherever
    // they lie, those that `may_go(const T&)` lets go, as many as the first waiting sender needs, to the back of `gone`
    // (for the caller to destroy, after the lock), and lets the waiting senders in. Whether a sender still waits.
    template <class MayGo, class Out>
    bool give_way(MayGo may_go, Out& gone) {
        std::lock_guard lock(s_->mutex);
        s_->give_way(may_go, gone);
        return !s_->send_waiters.empty();
    }

private:
    friend class Sender<T>;
    explicit BoundControl(std::shared_ptr<detail::ChannelState<T>> s) noexcept : s_(std::move(s)) {}
    std::shared_ptr<detail::ChannelState<T>> s_;
};

// Takes back values that no receiver has taken yet, from wherever it is held, without counting as a sender: for
// values whose sender has given them up. Their room goes to the senders waiting for it. Any thread.
template <class T>
class Recall {
public:
    // Takes out of the buffer every value that `pick(const T&)` chooses; they are destroyed after the lock.
    template <class Pick>
    void recall(Pick pick) {
        std::vector<T> taken;
        std::lock_guard lock(s_->mutex);
        s_->extract_if(pick, taken);
        if (!taken.empty()) s_->admit_waiting();
    }

private:
    friend class Sender<T>;
    explicit Recall(std::shared_ptr<detail::ChannelState<T>> s) noexcept : s_(std::move(s)) {}
    std::shared_ptr<detail::ChannelState<T>> s_;
};

// Ends the waits of a channel's receiver (see the file comment). Any thread.
template <class T>
class RecvInterrupter {
public:
    void interrupt() {
        std::lock_guard lock(s_->mutex);
        s_->interrupted = true;
        while (!s_->recv_waiters.empty()) detail::complete(*s_->recv_waiters.pop_front());
    }

private:
    friend class Receiver<T>;
    explicit RecvInterrupter(std::shared_ptr<detail::ChannelState<T>> s) noexcept : s_(std::move(s)) {}
    std::shared_ptr<detail::ChannelState<T>> s_;
};

// A value taken from the head of a channel by a receiver whose result may still be thrown away (its caller was
// cancelled after the value had been taken): dropped before `delivered()`, it goes back to the head of the
// channel for the next receiver, so that no value is lost to a cancellation. Not thread-safe; the channel is.
template <class T>
class Taken {
public:
    Taken() = default;  // nothing taken
    Taken(Taken&& o) noexcept : s_(std::move(o.s_)), value_(std::exchange(o.value_, std::nullopt)) {}
    Taken& operator=(Taken&& o) noexcept {
        if (this != &o) {
            give_back();
            s_ = std::move(o.s_);
            value_ = std::exchange(o.value_, std::nullopt);
        }
        return *this;
    }
    ~Taken() { give_back(); }

    explicit operator bool() const noexcept { return value_.has_value(); }
    T& operator*() noexcept { return *value_; }
    const T& operator*() const noexcept { return *value_; }
    T* operator->() noexcept { return &*value_; }
    const T* operator->() const noexcept { return &*value_; }

    // The value has reached its caller: it is no longer given back.
    void delivered() noexcept { value_.reset(); }
    // The value, delivered.
    T release() && {
        T v = std::move(*value_);
        value_.reset();
        return v;
    }

private:
    friend class Receiver<T>;
    Taken(std::shared_ptr<detail::ChannelState<T>> s, T v) : s_(std::move(s)), value_(std::move(v)) {}

    void give_back() noexcept {
        if (!s_ || !value_) return;
        try {
            std::lock_guard lock(s_->mutex);
            s_->give_back(std::move(*value_));
        } catch (...) {
            // Out of memory while giving the value back: it is lost.
        }
        value_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> s_;
    std::optional<T> value_;
};

template <class T>
class Sender {
public:
    Sender(const Sender& o) noexcept : s_(o.s_) { retain(); }
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(const Sender& o) {
        if (this != &o) {
            Sender copy(o);
            swap(copy);
        }
        return *this;
    }
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            Sender moved(std::move(o));
            swap(moved);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Waits for room, then enqueues `v`. Fails, handing `v` back, when the receiver is gone (also while
    // waiting). See the file comment for cancellation.
    // The task holds its own copy of the sender: it stays valid if this Sender is moved or destroyed before
    // the task has finished (tasks start lazily).
    // A send in progress counts as a sender: the channel does not close under it.
    Task<std::expected<void, T>> send(T v) const { return send_to(Sender(*this), std::move(v)); }

    // Enqueues `v` without waiting, where it finds `room`; on failure hands it back with the reason.
    std::expected<void, Rejected<T>> try_send(T v, Room room = Room::Bound) { return offer_now(v, room); }

    // The same, after taking out of the head, to the back of `gone`, the values that `may_go(const T&)` lets go, as
    // many as the room needs, oldest first, up to the first it keeps. `gone` is for the caller to destroy, after the
    // lock. What goes was never taken by the receiver: it does not count as read.
    template <class MayGo, class Out>
    std::expected<void, Rejected<T>> try_send_making_room(T v, Room room, MayGo may_go, Out& gone) {
        std::lock_guard lock(s_->mutex);
        if (!s_->receiver_alive) return std::unexpected(Rejected<T>{TrySendError::Closed, std::move(v)});
        if (s_->recv_waiters.empty() && s_->send_waiters.empty()) s_->make_room(room, may_go, gone);
        if (s_->offer(v, room)) return {};
        return std::unexpected(Rejected<T>{s_->full(), std::move(v)});
    }

    // The same, for a caller that keeps its value where it is: moves from `v` only when it is accepted, and
    // leaves it as it was otherwise.
    std::expected<void, TrySendError> try_send_from(T& v) {
        std::lock_guard lock(s_->mutex);
        if (!s_->receiver_alive) return std::unexpected(TrySendError::Closed);
        if (s_->offer(v)) return {};
        return std::unexpected(s_->full());
    }

    // A way to lift the bound from elsewhere (see BoundControl).
    BoundControl<T> bound_control() const { return BoundControl<T>(s_); }
    // A way to take values back from elsewhere (see Recall).
    Recall<T> recall_handle() const { return Recall<T>(s_); }

    // True once the receiver is gone.
    bool is_closed() const {
        std::lock_guard lock(s_->mutex);
        return !s_->receiver_alive;
    }

    // Whether the receiver has asked for a value at least once, waiting or not.
    bool was_read() const noexcept { return s_->asked.load(std::memory_order_relaxed); }
    // How many values the receiver has taken so far.
    std::uint64_t taken() const noexcept { return s_->taken.load(std::memory_order_relaxed); }

    // Whether the buffer holds its budget or more: a sender that waits now waits for the receiver to take values,
    // however its bound is set.
    bool over_budget() const {
        std::lock_guard lock(s_->mutex);
        return !s_->within_budget();
    }

    void swap(Sender& o) noexcept { s_.swap(o.s_); }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t, Budget<U>);
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) noexcept : s_(std::move(s)) {}

    // Moves from `v` only when it is accepted or handed back.
    std::expected<void, Rejected<T>> offer_now(T& v, Room room) {
        std::lock_guard lock(s_->mutex);
        if (!s_->receiver_alive) return std::unexpected(Rejected<T>{TrySendError::Closed, std::move(v)});
        if (s_->offer(v, room)) return {};
        return std::unexpected(Rejected<T>{s_->full(), std::move(v)});
    }

    static Task<std::expected<void, T>> send_to(Sender self, T v) {
        auto& s = self.s_;
        std::optional<T> slot(std::move(v));
        if (cancelled(co_await boost::asio::this_coro::cancellation_state)) detail::throw_aborted();
        {
            std::lock_guard lock(s->mutex);
            if (!s->receiver_alive) co_return std::unexpected(std::move(*slot));
            if (s->offer(slot)) co_return std::expected<void, T>();
        }
        typename detail::ChannelState<T>::SendWaiter w;
        auto arm = [&] {
            if (!s->receiver_alive) {
                w.rejected = true;
                w.value = std::move(slot);
                return false;
            }
            if (s->offer(slot)) return false;
            w.value = std::move(slot);
            return true;
        };
        co_await detail::suspend(s, s->mutex, s->send_waiters, w, arm);
        if (w.rejected) co_return std::unexpected(std::move(*w.value));
        co_return std::expected<void, T>();
    }

    void retain() noexcept {
        if (s_) s_->senders.fetch_add(1, std::memory_order_relaxed);
    }
    void release() noexcept {
        if (!s_ || s_->senders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        // A receiver checks the count and queues itself under the lock, so it either sees zero or is queued
        // by the time we look.
        std::lock_guard lock(s_->mutex);
        while (!s_->recv_waiters.empty()) detail::complete(*s_->recv_waiters.pop_front());
    }

    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close_now();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close_now(); }

    // The next value, waiting while the channel is empty; nullopt once every sender is gone and the buffer
    // is drained. See the file comment for cancellation.
    // Like `send`, the task holds its own reference to the channel.
    Task<std::optional<T>> recv() { return recv_from(s_); }

    // The next value without waiting.
    std::expected<T, TryRecvError> try_recv() {
        std::lock_guard lock(s_->mutex);
        mark_asked();
        if (!s_->interrupted && !s_->queue.empty()) return s_->take_front();
        return std::unexpected(s_->ended() ? TryRecvError::Closed : TryRecvError::Empty);
    }

    // The next value without waiting, given back to the head of the channel unless delivered (see Taken).
    std::expected<Taken<T>, TryRecvError> try_take() {
        auto v = try_recv();
        if (!v) return std::unexpected(v.error());
        return Taken<T>(s_, std::move(*v));
    }

    // The next value, waiting while the channel is empty, given back unless delivered; nothing once every
    // sender is gone and the buffer is drained (or the receiver was interrupted).
    Task<Taken<T>> take() { return take_from(s_); }

    // Moves up to `max` buffered values to the back of `out` (anything with push_back) in one go, without
    // waiting; returns how many. Cheaper than as many try_recv calls when a sender keeps the buffer busy.
    template <class Container>
    std::size_t try_recv_many(Container& out, std::size_t max) {
        std::lock_guard lock(s_->mutex);
        mark_asked();
        std::size_t n = 0;
        if (s_->interrupted) return n;
        for (; n < max && !s_->queue.empty(); ++n) out.push_back(s_->take_front());
        return n;
    }
    // The same, stopping once the values moved weigh `max_weight` or more by the channel's budget (the last one may
    // go beyond): for a receiver that holds what it took outside the budget for a while, which then stays small.
    template <class Container>
    std::size_t try_recv_many(Container& out, std::size_t max, std::size_t max_weight) {
        std::lock_guard lock(s_->mutex);
        mark_asked();
        std::size_t n = 0;
        if (s_->interrupted) return n;
        for (std::size_t weight = 0; n < max && weight < max_weight && !s_->queue.empty(); ++n) {
            weight += s_->weight_of(s_->queue.front());
            out.push_back(s_->take_front());
        }
        return n;
    }

    // A way to end this receiver's waits from elsewhere.
    RecvInterrupter<T> interrupter() const { return RecvInterrupter<T>(s_); }

    // Values currently buffered.
    std::size_t size() const {
        std::lock_guard lock(s_->mutex);
        return s_->queue.size();
    }

    // Values still to be received: those buffered, and those of senders waiting for room.
    std::size_t backlog() const {
        std::lock_guard lock(s_->mutex);
        return s_->queue.size() + s_->send_waiters.size();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t, Budget<U>);
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) noexcept : s_(std::move(s)) {}

    void mark_asked() noexcept {
        if (!s_->asked.load(std::memory_order_relaxed)) s_->asked.store(true, std::memory_order_relaxed);
    }

    static Task<std::optional<T>> recv_from(std::shared_ptr<detail::ChannelState<T>> s) {
        if (cancelled(co_await boost::asio::this_coro::cancellation_state)) detail::throw_aborted();
        if (!s->asked.load(std::memory_order_relaxed)) s->asked.store(true, std::memory_order_relaxed);
        {
            std::lock_guard lock(s->mutex);
            if (s->interrupted) co_return std::nullopt;
            if (!s->queue.empty()) co_return s->take_front();
            if (s->senders == 0) co_return std::nullopt;
        }
        typename detail::ChannelState<T>::RecvWaiter w;
        auto arm = [&] {
            if (s->interrupted) return false;
            if (!s->queue.empty()) {
                w.value.emplace(s->take_front());
                return false;
            }
            return s->senders != 0;
        };
        co_await detail::suspend(s, s->mutex, s->recv_waiters, w, arm);
        if (w.value && cancelled(co_await boost::asio::this_coro::cancellation_state)) {
            std::lock_guard lock(s->mutex);
            s->give_back(std::move(*w.value));  // it was the oldest value
            detail::throw_aborted();
        }
        co_return std::move(w.value);
    }

    static Task<Taken<T>> take_from(std::shared_ptr<detail::ChannelState<T>> s) {
        auto v = co_await recv_from(s);
        if (!v) co_return Taken<T>();
        co_return Taken<T>(std::move(s), std::move(*v));
    }

    void close_now() noexcept {
        if (!s_) return;
        detail::Ring<T> dropped;  // destroyed after the lock is released: values may run arbitrary destructors
        {
            std::lock_guard lock(s_->mutex);
            s_->receiver_alive = false;
            dropped.swap(s_->queue);
            s_->weight = 0;
            while (!s_->send_waiters.empty()) {
                auto* w = static_cast<typename detail::ChannelState<T>::SendWaiter*>(s_->send_waiters.pop_front());
                w->rejected = true;
                detail::complete(*w);
            }
        }
        s_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity, Budget<T> budget = {}) {
    auto s = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity, budget);
    return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    auto s = std::make_shared<detail::ChannelState<T>>(0);
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace rt
