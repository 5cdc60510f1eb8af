// The payload records of the session-update kinds that are not tool calls, plans or commands:
// message chunks, mode and configuration changes, session information and usage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "acp/config_option.hpp"
#include "acp/content_block.hpp"
#include "acp/record.hpp"
#include "acp/session.hpp"
#include "json/value.hpp"

namespace acp {

// One chunk of the user's or the agent's message, or of the agent's thoughts.
struct ContentChunk {
    ContentBlock content;
    Meta meta;
};

struct CurrentModeUpdate {
    SessionModeId current_mode_id;
    Meta meta;
};

struct ConfigOptionUpdate {
    std::vector<SessionConfigOption> config_options;
    Meta meta;
};

// A member that tells "not sent" (Undefined), "sent as null" (Null) and a value apart: the one
// place where null is not folded into absent, because null here means "cleared".
template <class T>
class TriState {
public:
    TriState() = default;
    static TriState null() { return TriState(std::monostate{}); }
    static TriState value(T v) { return TriState(std::move(v)); }

    bool is_undefined() const noexcept { return state_.index() == 0; }
    bool is_null() const noexcept { return state_.index() == 1; }
    bool has_value() const noexcept { return state_.index() == 2; }
    const T& operator*() const noexcept { return std::get<2>(state_); }
    const T* operator->() const noexcept { return &std::get<2>(state_); }

    friend bool operator==(const TriState&, const TriState&) = default;

private:
    struct Undefined {
        friend bool operator==(Undefined, Undefined) = default;
    };
    template <class U>
    explicit TriState(U&& u) : state_(std::forward<U>(u)) {}
    std::variant<Undefined, std::monostate, T> state_;
};

struct SessionInfoUpdate {
    TriState<std::string> title;
    TriState<std::string> updated_at;
    Meta meta;
};

// No `_meta`: a "_meta" inside a cost is an unknown member.
struct Cost {
    double amount = 0;
    std::string currency;
};

struct UsageUpdate {
    std::uint64_t used = 0;
    std::uint64_t size = 0;
    std::optional<Cost> cost;
    Meta meta;
};

ACP_RECORD(ContentChunk);
ACP_RECORD(CurrentModeUpdate);
ACP_RECORD(ConfigOptionUpdate);
ACP_RECORD(SessionInfoUpdate);
ACP_RECORD(Cost);
ACP_RECORD(UsageUpdate);

// Null reads as Null; absence is left to the record (a defaulted member stays Undefined). An
// Undefined value is written as null: the written forms never need to tell it from Null.
template <>
struct Codec<TriState<std::string>> {
    static bool read(Node n, TriState<std::string>& out, Ctx& c);
    static json::Value write_value(const TriState<std::string>& v);
    static void write_text(const TriState<std::string>& v, std::string& out);
};

}  // namespace acp
