#include <unordered_map>

#include "tavo/actors/actors.hpp"
#include "tavo/trace.hpp"

namespace tavo::jsonrpc::actors {
namespace {

constexpr std::string_view kTarget = "tavo::jsonrpc::actors";

// Ids of different kinds are different keys: the string "7" never answers the number 7. The keys are the
// ids this side made itself (random UUIDs), so an ordinary hash is enough.
struct IdHash {
    std::size_t operator()(const Id& id) const noexcept {
        if (id.is_string()) return std::hash<std::string>{}(id.string());
        if (id.is_number()) return std::hash<std::uint64_t>{}(id.number()) ^ 0x9e3779b97f4a7c15ULL;
        return 0;
    }
};

// The key as the JSON value it stands for, for trace fields.
std::string key_text(const Id& id) {
    std::string out;
    write_id(out, id);
    return out;
}

}  // namespace

rt::Task<Status> reply_actor(rt::Receiver<ReplyMessage> replies) {
    std::unordered_map<Id, ReplySender, IdHash> waiting;
    while (auto item = co_await replies.recv()) {
        if (auto* subscribe = std::get_if<Subscribe>(&*item)) {
            trace::event(trace::Level::Trace, kTarget, "reply_actor: subscribing to response", [&] {
                return trace::Fields{{"id", subscribe->id.debug()}};
            });
            // A second subscription under one id replaces the first, whose waiter then sees its reply never come.
            waiting.insert_or_assign(std::move(subscribe->id), std::move(subscribe->response_tx));
            continue;
        }
        auto& dispatch = std::get<Dispatch>(*item);
        trace::event(trace::Level::Trace, kTarget, "reply_actor: dispatching response", [&] {
            return trace::Fields{{"id_debug", dispatch.id.debug()},
                                 {"is_ok", trace::boolean(dispatch.reply.has_value())}};
        });
        auto entry = waiting.find(dispatch.id);
        if (entry == waiting.end()) {
            trace::event(trace::Level::Warn, kTarget,
                         "reply_actor: received response for unknown id, no subscriber found", [&] {
                             return trace::Fields{{"id", key_text(dispatch.id)}};
                         });
            continue;
        }
        auto sender = std::move(entry->second);
        waiting.erase(entry);
        if (sender.send(std::move(dispatch.reply))) {
            trace::event(trace::Level::Trace, kTarget, "reply_actor: successfully dispatched response to receiver",
                         [&] {
                             return trace::Fields{{"id", key_text(dispatch.id)}};
                         });
        } else {
            trace::event(trace::Level::Warn, kTarget, "reply_actor: failed to send response, receiver dropped", [&] {
                return trace::Fields{{"id", key_text(dispatch.id)}};
            });
        }
    }
    co_return Status{};
}

}  // namespace tavo::jsonrpc::actors
