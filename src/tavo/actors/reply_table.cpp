/*
 * Keeps the waiters of requests by id. subscribe stores or replaces a waiter, and dispatch takes
 * it out and hands it the reply: a hook is called with it, and a sender is sent it. A reply for an
 * unknown id, or one whose sender refuses it, is dropped with a warning. key_text spells the id as
 * JSON for those trace fields.
 */
#include "tavo/actors/actors.hpp"
#include "tavo/trace.hpp"

namespace tavo::jsonrpc::actors {
namespace {

constexpr std::string_view kTarget = "tavo::jsonrpc::actors";

// The key as the JSON value it stands for, for trace fields.
std::string key_text(const Id& id) {
    std::string out;
    write_id(out, id);
    return out;
}

}  // namespace

// The keys are the ids this side made itself (random UUIDs), so an ordinary hash is enough.
std::size_t ReplyTable::IdHash::operator()(const Id& id) const noexcept {
    // A number is hashed and then xored with a fixed constant. Any other kind of id (null, say)
    // hashes to 0, so all such ids share one bucket.
    if (id.is_string()) return std::hash<std::string>{}(id.string());
    if (id.is_number()) return std::hash<std::uint64_t>{}(id.number()) ^ 0x9e3779b97f4a7c15ULL;
    return 0;
}

void ReplyTable::subscribe(Id id, ReplyTo to) {
    trace::event(trace::Level::Trace, kTarget, "reply_table: subscribing to response", [&] {
        return trace::Fields{{"id", id.debug()}};
    });
    waiting_.insert_or_assign(std::move(id), std::move(to));
}

void ReplyTable::dispatch(Id id, Reply reply) {
    trace::event(trace::Level::Trace, kTarget, "reply_table: dispatching response", [&] {
        return trace::Fields{{"id_debug", id.debug()}, {"is_ok", trace::boolean(reply.has_value())}};
    });
    auto entry = waiting_.find(id);
    if (entry == waiting_.end()) {
        trace::event(trace::Level::Warn, kTarget, "reply_table: received response for unknown id, no subscriber found",
                     [&] {
                         return trace::Fields{{"id", key_text(id)}};
                     });
        return;
    }
    // The entry is moved out and erased before the waiter runs, so nothing touches it after the
    // hook or send.
    auto to = std::move(entry->second);
    waiting_.erase(entry);
    if (auto* hook = std::get_if<ReplyHook>(&to)) {
        (*hook)(std::move(reply));
        return;
    }
    // A false send means the receiving end is gone, and the reply is discarded.
    if (std::get<ReplySender>(to).send(std::move(reply))) {
        trace::event(trace::Level::Trace, kTarget, "reply_table: successfully dispatched response to receiver", [&] {
            return trace::Fields{{"id", key_text(id)}};
        });
    } else {
        trace::event(trace::Level::Warn, kTarget, "reply_table: failed to send response, receiver dropped", [&] {
            return trace::Fields{{"id", key_text(id)}};
        });
    }
}

}  // namespace tavo::jsonrpc::actors
