#pragma once
// The buffer of a channel: a double-ended queue in one growable ring of slots. Unlike std::deque, which gives
// every value larger than a few hundred bytes a block of its own, it allocates only when it grows, so a channel
// that carries a steady stream of large messages allocates nothing per message.

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace rt::detail {

template <class T>
class Ring {
public:
    Ring() noexcept = default;
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    ~Ring() {
        clear();
        ::operator delete(slots_, std::align_val_t{alignof(T)});
    }

    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    T& front() noexcept { return *slot(0); }

    void push_back(T&& value) {
        if (size_ == capacity_) grow();
        ::new (static_cast<void*>(slot(size_))) T(std::move(value));
        ++size_;
    }
    void push_front(T&& value) {
        if (size_ == capacity_) grow();
        const std::size_t head = head_ == 0 ? capacity_ - 1 : head_ - 1;
        ::new (static_cast<void*>(slots_ + head)) T(std::move(value));
        head_ = head;
        ++size_;
    }
    void pop_front() noexcept {
        std::destroy_at(slot(0));
        head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
        --size_;
    }
    // Moves every value that `pick` chooses to the back of `out`, the others keeping their order.
    template <class Pick, class Out>
    void extract_if(Pick pick, Out& out) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < size_; ++i) {
            T& value = *slot(i);
            if (pick(std::as_const(value))) {
                out.push_back(std::move(value));
            } else {
                if (kept != i) *slot(kept) = std::move(value);
                ++kept;
            }
        }
        while (size_ > kept) std::destroy_at(slot(--size_));
    }
    void swap(Ring& other) noexcept {
        std::swap(slots_, other.slots_);
        std::swap(capacity_, other.capacity_);
        std::swap(head_, other.head_);
        std::swap(size_, other.size_);
    }

private:
    T* slot(std::size_t i) const noexcept {
        std::size_t at = head_ + i;
        if (at >= capacity_) at -= capacity_;
        return slots_ + at;
    }

    void clear() noexcept {
        while (!empty()) pop_front();
    }

    void grow() {
        const std::size_t capacity = capacity_ == 0 ? 8 : capacity_ * 2;
        T* slots = static_cast<T*>(::operator new(capacity * sizeof(T), std::align_val_t{alignof(T)}));
        std::size_t moved = 0;
        try {
            for (; moved < size_; ++moved) ::new (static_cast<void*>(slots + moved)) T(std::move(*slot(moved)));
        } catch (...) {
            // The values not moved yet stay where they were; the ring is left as it was, holding all of them.
            std::destroy(slots, slots + moved);
            ::operator delete(slots, std::align_val_t{alignof(T)});
            throw;
        }
        for (std::size_t i = 0; i < size_; ++i) std::destroy_at(slot(i));
        ::operator delete(slots_, std::align_val_t{alignof(T)});
        slots_ = slots;
        capacity_ = capacity;
        head_ = 0;
    }

    T* slots_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t head_ = 0;  // slot of the front value
    std::size_t size_ = 0;
};

}  // namespace rt::detail
