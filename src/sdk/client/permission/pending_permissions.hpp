#pragma once
// The permission requests of one connection whose answer is still being decided, by session, the session of the
// running turn, and the sessions whose turn has been cancelled: an agent sent `session/cancel` is owed a `cancelled`
// answer to each of that session's permission requests until the turn ends, those being decided (called off at
// once) and those still to come (answered without asking anyone). Used on the connection's strand only.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/run_on.hpp"
#include "sdk/client/permission/deciding_requests.hpp"

namespace sdk {

class PendingPermissions {
public:
    // A request being decided, for as long as the entry lives; `decision` is what calls its decision off. A request
    // of the running turn carries its mark (DecidingRequests): it counts as being decided until it is answered or
    // called off, whichever comes first, not until its called-off decision has unwound.
    class Entry {
    public:
        Entry(PendingPermissions& all, std::string session, rt::Canceller decision,
              std::optional<DecidingRequests::Mark> mark)
            : all_(all) {
            all_.pending_.push_back(Pending{std::move(session), std::move(decision), std::move(mark), this});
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
    void cancel(std::string_view session) {
        for (Pending& p : pending_) {
            if (p.session != session) continue;
            p.decision.cancel();
            p.mark.reset();
        }
    }

    // The running turn of `session` is cancelled: its pending requests are called off, and those that follow until
    // `turn_ended` are refused before anyone is asked.
    void cancel_turn(std::string_view session) {
        cancel(session);
        if (!turn_cancelled(session)) cancelled_turns_.emplace_back(session);
    }
    void turn_began(std::string_view session) { running_turn_ = session; }
    void turn_ended(std::string_view session) {
        running_turn_.reset();
        std::erase(cancelled_turns_, session);
    }
    // Whether a request of `session` is one of the running turn's.
    bool of_running_turn(std::string_view session) const { return running_turn_ == session; }
    bool turn_cancelled(std::string_view session) const {
        return std::ranges::find(cancelled_turns_, session) != cancelled_turns_.end();
    }

private:
    struct Pending {
        std::string session;
        rt::Canceller decision;
        std::optional<DecidingRequests::Mark> mark;
        const Entry* entry;
    };
    std::vector<Pending> pending_;
    std::optional<std::string> running_turn_;
    std::vector<std::string> cancelled_turns_;  // one turn runs at a time: at most one, in practice
};

}  // namespace sdk
