#include "sdk/client/plain/session_handlers.hpp"

#include <cstdio>
#include <cstddef>
#include <expected>
#include <span>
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

// Whether an item offered without waiting has to wait for room: with room no sender waits (a freed place goes
// to the first waiting sender at once), so an item taken at once keeps its place in the order. An item the
// channel refused because its reader is gone is dropped.
bool must_wait(const std::expected<void, rt::Rejected<ClientUpdate>>& offered) {
    return !offered && offered.error().reason == rt::TrySendError::Full;
}

std::uint64_t turn_of(const std::shared_ptr<const RunningTurn>& running) {
    return running ? running->load(std::memory_order_relaxed) : 0;
}

}  // namespace

namespace {

rt::Task<tavo::jsonrpc::Status> done() { co_return tavo::jsonrpc::Status{}; }

// The rest of a notification's items once one has to wait for room: `first`, then items[next...].
rt::Task<tavo::jsonrpc::Status> send_rest(UpdateSender updates, ClientUpdate first, UpdateItems items, std::size_t next,
                                          std::uint64_t turn) {
    (void)co_await updates.send(std::move(first));
    for (auto rest = items.items().subspan(next); UpdateItem & item : rest) {
        auto offered = updates.try_send(ClientUpdate{.item = std::move(item), .turn = turn});
        if (must_wait(offered)) (void)co_await updates.send(std::move(offered.error().value));
    }
    co_return tavo::jsonrpc::Status{};
}

}  // namespace

rt::Task<tavo::jsonrpc::Status> handle_session_notification(acp::SessionNotification notification,
                                                            UpdateSender& updates,
                                                            const std::shared_ptr<const RunningTurn>& running) {
    if (notification.unknown) {
        report_skipped(*notification.unknown);
        return done();
    }
    UpdateItems items = update_items(std::move(notification.update));
    const std::uint64_t turn = turn_of(running);  // one turn for all items of a notification
    // Offered without waiting while there is room (the common case): no copy of the sender, no task of its own.
    std::span<UpdateItem> all = items.items();
    for (std::size_t i = 0; i < all.size(); ++i) {
        // A refused item is dropped; the next one is tried all the same.
        auto offered = updates.try_send(ClientUpdate{.item = std::move(all[i]), .turn = turn});
        if (must_wait(offered))
            return send_rest(updates, std::move(offered.error().value), std::move(items), i + 1, turn);
    }
    return done();
}

rt::Task<tavo::jsonrpc::Status> handle_extension_notification(acp::AgentNotification notification, UpdateSender updates,
                                                              std::shared_ptr<const RunningTurn> running) {
    if (const auto* ext = std::get_if<acp::ExtNotification>(&notification.value)) {
        auto offered = updates.try_send(ClientUpdate{.item = ext_notification_item(*ext), .turn = turn_of(running)});
        if (must_wait(offered)) (void)co_await updates.send(std::move(offered.error().value));
    }
    co_return tavo::jsonrpc::Status{};
}

}  // namespace sdk
