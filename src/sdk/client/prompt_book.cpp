/*
 * Keeps the called prompts in call order under one mutex, each under a fresh id from `next_id_`.
 * `enter` adds one, an Entry's `take` or destructor removes it once, `cancel` marks it, and a
 * count of collected prompts switches the update stream to unbounded while any is in the book.
 */
#include "sdk/client/prompt_book.hpp"

#include <algorithm>
#include <utility>

namespace sdk {

PromptBook::Entry& PromptBook::Entry::operator=(Entry&& o) noexcept {
    // Leaves the book for the prompt this entry held before taking over `o`'s; moving `o.book_`
    // out keeps `o`'s destructor from leaving too.
    if (this != &o) {
        (void)take();
        book_ = std::move(o.book_);
        id_ = o.id_;
    }
    return *this;
}

bool PromptBook::Entry::take() noexcept {
    // Moving `book_` out makes a second `take` or the destructor find no book and return false, so
    // a prompt leaves once.
    auto book = std::move(book_);
    return book && book->leave(id_);
}

PromptBook::Entry PromptBook::enter(const std::shared_ptr<PromptBook>& book, std::string session,
                                    std::shared_ptr<const rt::Caller> caller, bool collected) {
    std::lock_guard lock(book->mutex_);
    const std::uint64_t id = book->next_id_++;
    book->called_.push_back(Called{id, std::move(session), std::move(caller), collected});
    // Post-increment: only the first collected prompt (count 0 to 1) turns the stream unbounded.
    if (collected && book->collected_++ == 0) book->stream_.set_unbounded(true);
    return Entry(book, id);
}

bool PromptBook::cancel(std::string_view session) {
    std::lock_guard lock(mutex_);
    bool found = false;
    for (Called& c : called_) {
        // Prompts whose caller has gone are not marked; `found` reports whether any prompt was.
        if (c.session != session || c.caller->has_gone()) continue;
        c.cancel_owed = found = true;
    }
    return found;
}

bool PromptBook::leave(std::uint64_t id) noexcept {
    std::shared_ptr<const rt::Caller> caller;  // released outside the lock
    std::lock_guard lock(mutex_);
    auto it = std::ranges::find(called_, id, &Called::id);
    if (it == called_.end()) return false;
    const bool owed = it->cancel_owed;
    // Mirrors `enter`: only the last collected prompt leaving (count 1 to 0) bounds the stream
    // again.
    if (it->collected && --collected_ == 0) stream_.set_unbounded(false);
    caller = std::move(it->caller);
    called_.erase(it);
    return owed;
}

}  // namespace sdk
