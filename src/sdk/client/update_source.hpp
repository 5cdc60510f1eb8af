#pragma once
// The receiving end of a client's update channel as the update receiver slot holds it, with a way for a
// later `connect` to end a wait on it without taking the slot: the reader may hold the slot while it waits,
// and the earlier connection's senders (which would close the channel) may live on with its agent.
#include <atomic>
#include <memory>
#include <optional>

#include "rt/notify.hpp"
#include "rt/task.hpp"
#include "sdk/client/update.hpp"

namespace sdk {

class UpdateCloser {
public:
    // Makes every current and later `next_update` on the source return nullopt. Any thread.
    void close();
    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

private:
    friend rt::Task<std::optional<ClientUpdate>> wait_closed(std::shared_ptr<UpdateCloser> closer);
    std::atomic<bool> closed_{false};
    rt::Notify wake_;
};

struct UpdateSource {
    UpdateReceiver rx;
    std::shared_ptr<UpdateCloser> closer = std::make_shared<UpdateCloser>();
};

// The next item; nullopt once the channel is closed and empty, or once the source has been closed. An item
// that the cancelled or closed wait had already been handed stays in the channel.
rt::Task<std::optional<ClientUpdate>> next_update(UpdateSource& source);

}  // namespace sdk
