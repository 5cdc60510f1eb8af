#pragma once
// Reply: where the answer to one command goes.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/oneshot.hpp"
#include "sdk/errors/error.hpp"

namespace sdk {

// A caller's answer as whoever holds its command, queued or being served, can fail it: with an error that takes the
// place of the result its caller waits for.
class FailableReply {
public:
    virtual void fail(const SdkError& error) = 0;

protected:
    ~FailableReply() = default;
};

template <class T>
using ReplyReceiver = rt::OneshotReceiver<SdkResult<T>>;

// The answer to one command: its result or the error that took its place. The command loop answers it; the queue of
// commands may fail it first, while the command waits or is served (its caller would otherwise wait on its own
// reader). The first answer goes, a later one is dropped. Copies share the one answer. Any thread.
template <class T>
class Reply {
public:
    // NOLINTNEXTLINE: implicit on purpose: a reply is made from the sending end of a one-shot
    Reply(rt::OneshotSender<SdkResult<T>> sender) : slot_(std::make_shared<Slot>(std::move(sender))) {}

    // Whether `result` went to the caller: not when an answer went before it, or nobody waits for it any more.
    bool send(SdkResult<T> result) const { return slot_->send(std::move(result)); }
    // Where the queue fails it.
    std::shared_ptr<FailableReply> failable() const { return slot_; }

private:
    class Slot final : public FailableReply {
    public:
        explicit Slot(rt::OneshotSender<SdkResult<T>> sender) : sender_(std::move(sender)) {}
        bool send(SdkResult<T> result) {
            std::optional<rt::OneshotSender<SdkResult<T>>> sender;  // its receiver is woken after the lock
            {
                std::lock_guard lock(mutex_);
                sender = std::exchange(sender_, std::nullopt);
            }
            return sender && sender->send(std::move(result)).has_value();
        }
        void fail(const SdkError& error) override { (void)send(std::unexpected(error)); }

    private:
        std::mutex mutex_;
        std::optional<rt::OneshotSender<SdkResult<T>>> sender_;
    };
    std::shared_ptr<Slot> slot_;
};

}  // namespace sdk
