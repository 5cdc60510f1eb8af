#pragma once
// What the client streams to Python of one agent update: the items a `session/update` gives (none, one,
// or a final tool-call update followed by the end of that tool use), and the item of an extension
// notification. Strings are moved out of the update; the JSON texts are written once, here.
#include <array>
#include <cstddef>
#include <span>

#include "acp/session_notification.hpp"
#include "acp/session_update.hpp"
#include "sdk/client/updates/update.hpp"

namespace sdk {

class UpdateItems {
public:
    void push(UpdateItem item) { items_[size_++] = std::move(item); }
    std::span<UpdateItem> items() noexcept { return {items_.data(), size_}; }

private:
    std::array<UpdateItem, 2> items_;
    std::size_t size_ = 0;
};

UpdateItems update_items(acp::SessionUpdate&& update);

// The method less its leading "_" was already taken off by the decoder.
UpdateItem ext_notification_item(const acp::ExtNotification& notification);

// {"title":...,"updated_at":...}: each the string, or null when absent or null on the wire.
std::string session_info_json(const acp::SessionInfoUpdate& info);
// {"cost":null|{"amount":...,"currency":...},"size":...,"used":...}
std::string usage_json(const acp::UsageUpdate& usage);

}  // namespace sdk
