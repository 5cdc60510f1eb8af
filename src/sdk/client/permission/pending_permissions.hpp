#pragma once
// The permission requests of one connection whose answer is still being decided, by session: cancelling a
// session's turn answers them at once (an agent that sent `session/cancel` is owed a `cancelled` answer to
// each of that session's pending permission requests, and nothing after it). Used on the connection's strand
// only.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "rt/run_on.hpp"

namespace sdk {

class PendingPermissions {
public:
    // A request being decided, for as long as the entry lives; `decision` is what calls its decision off.
    class Entry {
    public:
        Entry(PendingPermissions& all, std::string session, rt::Canceller decision) : all_(all) {
            all_.pending_.push_back(Pending{std::move(session), std::move(decision), this});
        }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry() {
            std::erase_if(all_.pending_, [this](const Pending& p) { return p.entry == this; });
        }

    private:
        PendingPermissions& all_;
    };

    // Calls off the decision of every pending request of `session`.
    void cancel(std::string_view session) const {
        for (const Pending& p : pending_)
            if (p.session == session) p.decision.cancel();
    }

private:
    struct Pending {
        std::string session;
        rt::Canceller decision;
        const Entry* entry;
    };
    std::vector<Pending> pending_;
};

}  // namespace sdk
