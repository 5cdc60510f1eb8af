#include "sdk/client/turns/session_handlers.hpp"

#include <chrono>
#include <cstdio>
#include <span>
#include <string>

#include "json/write.hpp"
#include "rt/time.hpp"
#include "sdk/client/updates/update_items.hpp"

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

rt::Task<tavo::jsonrpc::Status> done() { co_return tavo::jsonrpc::Status{}; }

rt::Task<tavo::jsonrpc::Status> report_later(std::shared_ptr<TurnRouter> router,
                                             std::chrono::steady_clock::duration wait) {
    co_await rt::sleep_for(wait);
    router->report_dropped(/*late=*/true);
    co_return tavo::jsonrpc::Status{};
}

// A run of drops that has just begun is reported once it has had time to end (TurnRouter::report_wanted).
void report_drops(const std::shared_ptr<TurnRouter>& router, const tavo::jsonrpc::ConnectionCx& cx) {
    if (auto wait = router->report_wanted()) (void)cx.spawn(report_later(router, *wait));
}

// The rest of a notification, read from the line ending at `line`, once one of its items has to wait for room:
// `waiting`, then items[next...].
rt::Task<tavo::jsonrpc::Status> send_rest(std::shared_ptr<TurnRouter> router, tavo::jsonrpc::ConnectionCx cx,
                                          StreamEntry waiting, UpdateItems items, std::size_t next, LineEnd line) {
    std::span<UpdateItem> rest = items.items().subspan(next);
    for (std::optional<StreamEntry> entry = std::move(waiting); entry;) {
        co_await router->send_waiting(std::move(*entry));
        entry.reset();
        for (; !entry && !rest.empty(); rest = rest.subspan(1)) entry = router->offer(std::move(rest.front()), line);
    }
    report_drops(router, cx);
    co_return tavo::jsonrpc::Status{};
}

}  // namespace

rt::Task<tavo::jsonrpc::Status> handle_session_notification(acp::SessionNotification notification,
                                                            const std::shared_ptr<TurnRouter>& router,
                                                            const tavo::jsonrpc::ConnectionCx& cx) {
    if (notification.unknown) {
        report_skipped(*notification.unknown);
        return done();
    }
    UpdateItems items = update_items(std::move(notification.update));
    const LineEnd line = cx.incoming_line_end();
    // Taken at once in the common case: no copy of the router, no task of its own.
    std::span<UpdateItem> all = items.items();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (auto waiting = router->offer(std::move(all[i]), line))
            return send_rest(router, cx, std::move(*waiting), std::move(items), i + 1, line);
    }
    report_drops(router, cx);
    return done();
}

rt::Task<tavo::jsonrpc::Status> handle_extension_notification(acp::AgentNotification notification,
                                                              const std::shared_ptr<TurnRouter>& router,
                                                              tavo::jsonrpc::ConnectionCx cx) {
    if (const auto* ext = std::get_if<acp::ExtNotification>(&notification.value)) {
        if (auto waiting = router->offer(ext_notification_item(*ext), cx.incoming_line_end()))
            co_await router->send_waiting(std::move(*waiting));
        report_drops(router, cx);
    }
    co_return tavo::jsonrpc::Status{};
}

}  // namespace sdk
