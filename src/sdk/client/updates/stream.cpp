/*
 * Stores and prices one update on the stream. The constructor keeps text and thought deltas in
 * place and moves every other item into a heap box; `turn_end` looks only inside that box. `copy`
 * and `take` hand back an `UpdateItem` from whichever alternative is held. `heap_bytes` and
 * `stream_weight` price an entry for the stream's byte budget by counting only what lies outside
 * the entry's slot: string buffers grown past the in-place capacity and, for a boxed item, the box
 * and its strings' buffers.
 */
#include "sdk/client/updates/stream.hpp"

#include <string>
#include <utility>

namespace sdk {
namespace {

// What a string keeps beyond itself: nothing while its text fits in place.
std::size_t heap_of(const std::string& s) noexcept {
    // Computed once: the capacity of an empty string is the most text this library keeps in place.
    // A larger capacity means a heap buffer of capacity plus one byte for the terminating null.
    // For example, with an in-place capacity of 15, a 40-character text of capacity 40 counts 41,
    // and a 10-character text counts 0.
    static const std::size_t in_place = std::string().capacity();
    return s.capacity() > in_place ? s.capacity() + 1 : 0;
}
// An absent optional keeps nothing.
std::size_t heap_of(const std::optional<std::string>& s) noexcept { return s ? heap_of(*s) : 0; }

std::size_t heap_of(const TextDelta& u) { return heap_of(u.text); }
std::size_t heap_of(const ThoughtDelta& u) { return heap_of(u.text); }
std::size_t heap_of(const ToolUseStart& u) {
    return heap_of(u.tool_name) + heap_of(u.tool_input) + heap_of(u.tool_use_id) + heap_of(u.tool_kind) +
           heap_of(u.tool_status);
}
std::size_t heap_of(const ToolUseUpdate& u) {
    return heap_of(u.tool_use_id) + heap_of(u.tool_status) + heap_of(u.tool_content) + heap_of(u.tool_locations);
}
std::size_t heap_of(const ToolUseEnd& u) { return heap_of(u.tool_use_id); }
std::size_t heap_of(const ModeChange& u) { return heap_of(u.mode_id); }
std::size_t heap_of(const PlanUpdate& u) { return heap_of(u.plan_json); }
std::size_t heap_of(const ConfigUpdate& u) { return heap_of(u.config_json); }
std::size_t heap_of(const CommandsUpdate& u) { return heap_of(u.commands_json); }
std::size_t heap_of(const UsageUpdate& u) { return heap_of(u.usage_json); }
std::size_t heap_of(const SessionInfoUpdate& u) { return heap_of(u.session_info_json); }
// An error is priced as an `SdkError` plus the length of its message. The shared turn pointer adds
// nothing.
std::size_t heap_of(const TurnEnd& u) {
    return heap_of(u.stop_reason) + (u.error ? sizeof(SdkError) + u.error->message().size() : 0);
}
std::size_t heap_of(const ExtNotification& u) { return heap_of(u.method) + heap_of(u.params); }
// A boxed item costs its whole variant plus whatever the held alternative's strings keep. The
// visit picks the `heap_of` overload for that alternative.
std::size_t heap_of(const std::unique_ptr<UpdateItem>& boxed) {
    return sizeof(UpdateItem) + std::visit([](const auto& u) { return heap_of(u); }, *boxed);
}

}  // namespace

// The item arrives by value and is moved apart. Deltas move straight into `value_`; any other
// alternative moves, still inside its variant, into a new box. The claim is kept as given.
StreamEntry::StreamEntry(UpdateItem item, Claim claim) : claim_(claim) {
    if (auto* text = std::get_if<TextDelta>(&item))
        value_.emplace<TextDelta>(std::move(*text));
    else if (auto* thought = std::get_if<ThoughtDelta>(&item))
        value_.emplace<ThoughtDelta>(std::move(*thought));
    else
        value_.emplace<std::unique_ptr<UpdateItem>>(std::make_unique<UpdateItem>(std::move(item)));
}

// Only a boxed item can be a `TurnEnd`, because deltas never go in the box. The pointer stays good
// while the entry lives and is not taken.
const TurnEnd* StreamEntry::turn_end() const noexcept {
    const auto* boxed = std::get_if<std::unique_ptr<UpdateItem>>(&value_);
    return boxed ? std::get_if<TurnEnd>(boxed->get()) : nullptr;
}

// Leaves the entry as it was: a boxed item is copied out of its box, and an in-place delta is
// copied into the variant.
UpdateItem StreamEntry::copy() const {
    return std::visit(
        [](const auto& v) -> UpdateItem {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::unique_ptr<UpdateItem>>)
                return *v;
            else
                return v;
        },
        value_);
}

// Moves the strings out, so only an expiring entry can call this. Its box, if any, stays owned by
// the entry and is freed with it.
UpdateItem StreamEntry::take() && {
    return std::visit(
        [](auto& v) -> UpdateItem {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::unique_ptr<UpdateItem>>)
                return std::move(*v);
            else
                return std::move(v);
        },
        value_);
}

std::size_t StreamEntry::heap_bytes() const noexcept {
    return std::visit([](const auto& v) { return heap_of(v); }, value_);
}

// For example, a short text delta that fits in place weighs exactly `2 * sizeof(StreamEntry)`.
std::size_t stream_weight(const StreamEntry& entry) { return 2 * sizeof(StreamEntry) + entry.heap_bytes(); }

}  // namespace sdk
