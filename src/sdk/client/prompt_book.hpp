#pragma once
// The prompts of one connection that have been called and that its command loop has not taken yet, in the order of
// their calls. A prompt enters it under the client state's lock, where `cancel_session` marks the prompts of its
// session too, so that a cancel reaches exactly the prompts called before it, wherever they wait: for room in the
// command channel, in it, or on their way there.
//
// While a `prompt` is in the book, the stream of updates holds the agent up no longer: a turn before the prompt's
// must end for the prompt's to begin, whether or not anybody reads that turn's updates (TurnRouter).
//
// Any thread: the mutex is held for a look-up or a change only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rt/caller.hpp"
#include "rt/channel.hpp"
#include "sdk/client/updates/update.hpp"

namespace sdk {

class PromptBook {
public:
    explicit PromptBook(rt::BoundControl<UpdateItem> stream) : stream_(std::move(stream)) {}

    // One prompt in the book, held by its command: it leaves when the loop takes the prompt, or when the command
    // goes without being taken.
    class Entry {
    public:
        Entry() = default;  // in no book
        Entry(Entry&& o) noexcept : book_(std::move(o.book_)), id_(o.id_) {}
        Entry& operator=(Entry&& o) noexcept;
        ~Entry() { (void)take(); }

        // The loop takes the prompt: whether a cancel is owed to its turn.
        bool take() noexcept;

    private:
        friend class PromptBook;
        Entry(std::shared_ptr<PromptBook> book, std::uint64_t id) noexcept : book_(std::move(book)), id_(id) {}
        std::shared_ptr<PromptBook> book_;
        std::uint64_t id_ = 0;
    };

    // Enters a prompt of `session`; `collected`: a `prompt`'s (its turn is collected), not a `send_prompt`'s.
    static Entry enter(const std::shared_ptr<PromptBook>& book, std::string session,
                       std::shared_ptr<const rt::Caller> caller, bool collected);

    // A cancel of `session`: marks every prompt of the session in the book whose caller still waits for it, so that
    // its turn is cancelled as soon as its request is out; whether there was one.
    bool cancel(std::string_view session);

private:
    struct Called {
        std::uint64_t id;
        std::string session;
        std::shared_ptr<const rt::Caller> caller;
        bool collected;
        bool cancel_owed = false;
    };

    bool leave(std::uint64_t id) noexcept;

    std::mutex mutex_;
    std::vector<Called> called_;  // in call order
    std::uint64_t next_id_ = 1;
    std::size_t collected_ = 0;  // how many of them are a `prompt`'s
    rt::BoundControl<UpdateItem> stream_;
};

}  // namespace sdk
