// Notifications read straight from their lines: which lines are read so, that they reach their handler in line
// order among the others, and that only the first handler taking notifications may read them so.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "fixtures.hpp"
#include "tavo/connection.hpp"
#include "test_types.hpp"

namespace tavo::testing {

// Notification "tick" with params {"n": <unsigned>}; its plainest form is read straight from the line. The flag
// tells the test which way a tick came (a real record is the same either way).
struct Tick {
    std::uint64_t n = 0;
    bool read_directly = false;
};

}  // namespace tavo::testing

namespace tavo::jsonrpc {

template <>
struct NotificationDecoding<testing::Tick> {
    static constexpr std::string_view type_name = "tests::Tick";
    static Decoded<testing::Tick> decode(std::string_view method, const json::Value& params) {
        if (method != "tick") return NotMine{};
        const auto* n = params.find("n");
        if (!n || !n->is_uint()) return Error::parse_error();
        return testing::Tick{n->as_uint()};
    }
    static std::string debug(const testing::Tick& tick) { return "Tick { n: " + std::to_string(tick.n) + " }"; }

    static constexpr std::string_view direct_method = "tick";
    static bool read_direct(json::View params, testing::Tick& out) {
        auto members = params.exact_members<1>({"n"});
        if (!members || (*members)[0].kind() != json::Kind::UInt) return false;
        // A view gives no numbers; the flag and the line order tell the test enough.
        out.read_directly = true;
        return true;
    }
};

static_assert(DirectlyReadable<testing::Tick>);
static_assert(!DirectlyReadable<testing::Ping>);

namespace {

using namespace boost::asio::experimental::awaitable_operators;

rt::Task<Status> succeed() { co_return Status{}; }

// What the handlers were given, in order: "tick <n>" (" direct" when read so) or the extension's method.
using Seen = std::vector<std::string>;

ConnectionBuilder& on_ticks(ConnectionBuilder& builder, Seen& seen) {
    return builder.on_notification<testing::Tick>([&seen](testing::Tick tick, ConnectionCx) {
        seen.push_back("tick" + (tick.read_directly ? std::string(" direct") : " " + std::to_string(tick.n)));
        return succeed();
    });
}

ConnectionBuilder& on_extensions(ConnectionBuilder& builder, Seen& seen) {
    return builder.on_notification<testing::Extension>([&seen](testing::Extension ext, ConnectionCx) {
        seen.push_back(ext.method);
        return succeed();
    });
}

ConnectionBuilder& on_asks(ConnectionBuilder& builder) {
    return builder.on_request<testing::Ask>([](testing::Ask, RequestContext<testing::Answer> cx) -> rt::Task<Status> {
        return [](RequestContext<testing::Answer> cx) -> rt::Task<Status> {
            co_return std::move(cx).respond(testing::Answer{"ok"});
        }(std::move(cx));
    });
}

Status serve(ConnectionBuilder builder, const std::vector<std::string>& lines) {
    return testing::run([](ConnectionBuilder builder, std::vector<std::string> lines) -> rt::Task<Status> {
        auto [transport, peer, taken] = testing::memory_transport();
        auto connection = Connection::make(std::move(builder), std::move(transport));
        EXPECT_TRUE(connection.has_value());
        auto exchange = [](testing::Peer& peer, std::vector<std::string> lines) -> rt::Task<void> {
            for (const auto& line : lines) peer.send_bytes(line + "\n");
            (void)co_await testing::until_sentinel_answered(peer);
            peer.close();
        };
        auto exchanging = exchange(peer, std::move(lines));
        co_return co_await (std::move(*connection).run() && std::move(exchanging));
    }(std::move(builder), lines));
}

const std::vector<std::string> kLines = {
    R"({"jsonrpc":"2.0","method":"tick","params":{"n":1}})",
    R"({"params":{"n":2},"method":"tick","jsonrpc":"2.0"})",            // in any order
    R"({"jsonrpc":"2.0","method":"t\u0069ck","params":{"n":3}})",       // the method unescaped, as always
    R"({"method":"tick","params":{"n":4}})",                            // no "jsonrpc"
    R"({"jsonrpc":"2.0","method":"tick","params":{"n":5},"id":null})",  // a member more, if only a null id
    R"({"jsonrpc":"2.0","method":"tick","params":{"n":6,"x":0}})",      // params the direct reading refuses
    R"({"jsonrpc":"2.0","method":"tick","params":{"n":0,"n":7}})",      // a repeat
    R"({"jsonrpc":null,"method":"tick","params":{"n":8}})",             // "jsonrpc" not a string
    R"({"jsonrpc":"2.0","method":"_ext","params":{"n":9}})",            // another method
    R"({"jsonrpc":"2.0","method":"tick","params":{"n":10}})",
    // Beyond the size past which the reader lets its buffers go, and over many reads.
    R"({"jsonrpc":")" + std::string(3 << 20, 'x') + R"(","method":"tick","params":{"n":11}})",
};

TEST(DirectReading, TakesThePlainestNotificationsOfTheFirstHandlerInLineOrder) {
    Seen seen;
    ConnectionBuilder builder;
    on_asks(builder);  // request handlers never take notifications, so the tick handler is still the first
    on_ticks(builder, seen);
    on_extensions(builder, seen);
    auto status = serve(std::move(builder), kLines);
    EXPECT_TRUE(status.has_value()) << status.error().display();
    const Seen expected = {"tick direct", "tick direct", "tick direct", "tick 4",      "tick 5",     "tick 6",
                           "tick 7",      "tick 8",      "_ext",        "tick direct", "tick direct"};
    EXPECT_EQ(seen, expected);
}

TEST(DirectReading, IsLeftAloneBehindAnotherHandlerOfNotifications) {
    Seen seen;
    ConnectionBuilder builder;
    on_extensions(builder, seen);  // could claim any notification before the tick handler sees it
    on_ticks(builder, seen);
    auto status = serve(std::move(builder), kLines);
    EXPECT_TRUE(status.has_value()) << status.error().display();
    const Seen expected = {"tick 1", "tick 2", "tick 3", "tick 4",  "tick 5", "tick 6",
                           "tick 7", "tick 8", "_ext",   "tick 10", "tick 11"};
    EXPECT_EQ(seen, expected);
}

TEST(DirectReading, IsLeftAloneWhileTracing) {
    // Trace events name each line and its params, which only the usual reading has.
    testing::CapturedTrace trace;
    Seen seen;
    ConnectionBuilder builder;
    on_ticks(builder, seen);
    auto status = serve(std::move(builder), {kLines[0], kLines[1]});
    EXPECT_TRUE(status.has_value()) << status.error().display();
    EXPECT_EQ(seen, (Seen{"tick 1", "tick 2"}));
    EXPECT_EQ(trace.with_message("Received JSON-RPC message").size(), 3U);  // the two and the closing request
}

}  // namespace
}  // namespace tavo::jsonrpc
