#include "sdk/client/plain/session_handlers.hpp"

#include <cstdio>
#include <string>

#include "json/write.hpp"
#include "sdk/client/plain/update_items.hpp"

namespace sdk {
namespace {

void report_skipped(const acp::UnknownUpdate& unknown) {
    std::string line = unknown.what == acp::UnknownUpdate::What::Kind
                           ? "velotra-sdk: skipped a session update of unknown kind "
                           : "velotra-sdk: skipped a session update with a content block of unknown type ";
    json::write_string(line, unknown.tag);  // quoted and escaped: the tag is the agent's text
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::uint64_t turn_of(const std::shared_ptr<const RunningTurn>& running) {
    return running ? running->load(std::memory_order_relaxed) : 0;
}

}  // namespace

rt::Task<tavo::jsonrpc::Status> handle_session_notification(acp::SessionNotification notification, UpdateSender updates,
                                                            std::shared_ptr<const RunningTurn> running) {
    if (notification.unknown) {
        report_skipped(*notification.unknown);
        co_return tavo::jsonrpc::Status{};
    }
    UpdateItems items = update_items(std::move(notification.update));
    const std::uint64_t turn = turn_of(running);  // one turn for all items of a notification
    for (UpdateItem& item : items.items()) {
        // A refused item (the reader is gone) is dropped; the next one is tried all the same.
        ClientUpdate update{.item = std::move(item), .turn = turn};
        (void)co_await updates.send(std::move(update));
    }
    co_return tavo::jsonrpc::Status{};
}

rt::Task<tavo::jsonrpc::Status> handle_extension_notification(acp::AgentNotification notification, UpdateSender updates,
                                                              std::shared_ptr<const RunningTurn> running) {
    if (const auto* ext = std::get_if<acp::ExtNotification>(&notification.value)) {
        ClientUpdate update{.item = ext_notification_item(*ext), .turn = turn_of(running)};
        (void)co_await updates.send(std::move(update));
    }
    co_return tavo::jsonrpc::Status{};
}

}  // namespace sdk
