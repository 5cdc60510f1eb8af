#pragma once
// Notifications read straight from their lines. The first handler of a chain that may claim notifications at all
// may read its own method's notifications from the parsed line itself, skipping the generic value that every
// other message becomes: a notification it reads goes straight to it, and every line it does not read goes the
// usual way, to the whole chain.

#include <memory>
#include <string_view>

#include "json/view.hpp"

namespace tavo::jsonrpc {

// A notification read by the handler that claims it, on its way to that handler, which alone knows its type.
class DirectNotification {
public:
    virtual ~DirectNotification() = default;
};

// How the transport reads them: the notifications of `method` whose params `read` takes (nullptr where it does
// not take them).
struct DirectReading {
    std::string_view method;
    std::unique_ptr<DirectNotification> (*read)(json::View params) = nullptr;
};

}  // namespace tavo::jsonrpc
