// Which `send_prompt` turn is the latest, whatever order the prompts that never run leave in.
#include "sdk/client/turns/latest_stream_turn.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace sdk {
namespace {

// The rows pin down what unsettled() reports. If the latest claims are withdrawn in either order,
// it falls back to the last sent turn. A settled turn is never reported. Once a later claim is
// sent, earlier unsent claims no longer count, even when it is withdrawn itself.
TEST(LatestStreamTurn, IsTheLastClaimWhosePromptWasOrWillBeSent) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;  // "claim X", "withdraw X", "sent X", "settle X", "forget"
        std::string latest;              // the unsettled latest turn, "" for none
    };
    const Case cases[] = {
        {"the last claim", {"claim P", "sent P", "claim A", "claim B"}, "B"},
        {"two withdrawn, the later first",
         {"claim P", "sent P", "claim A", "claim B", "withdraw B", "withdraw A"},
         "P"},
        {"two withdrawn, the earlier first",
         {"claim P", "sent P", "claim A", "claim B", "withdraw A", "withdraw B"},
         "P"},
        {"the earlier withdrawn", {"claim P", "sent P", "claim A", "claim B", "withdraw A"}, "B"},
        {"the later withdrawn", {"claim P", "sent P", "claim A", "claim B", "withdraw B"}, "A"},
        {"settled before the claim that left", {"claim P", "sent P", "settle P", "claim A", "withdraw A"}, ""},
        {"settled while it was not the latest", {"claim P", "sent P", "claim A", "settle P", "withdraw A"}, ""},
        {"a claim sent leaves those before it behind",
         {"claim A", "claim B", "sent B", "withdraw B", "withdraw A"},
         ""},
        {"a new claim is unsettled", {"claim P", "sent P", "settle P", "claim A"}, "A"},
        {"forgotten", {"claim P", "sent P", "claim A", "forget"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LatestStreamTurn latest;
        std::map<std::string, LatestStreamTurn::Turn> turns;
        // Each name is lazily given one shared StreamTurn. A name used in several steps is the
        // same object, and the result is matched by pointer identity.
        auto turn = [&](const std::string& name) -> LatestStreamTurn::Turn& {
            auto& t = turns[name];
            if (!t) t = std::make_shared<StreamTurn>();
            return t;
        };
        for (const auto& step : c.steps) {
            // A step with no space, such as "forget", has the whole step as its verb and an empty
            // name.
            const auto space = step.find(' ');
            const std::string verb = step.substr(0, space);
            const std::string name = space == std::string::npos ? "" : step.substr(space + 1);
            // The verbs are distinct, so at most one branch runs per step. An unknown verb does
            // nothing.
            if (verb == "claim") latest.claim(turn(name));
            if (verb == "withdraw") latest.withdraw(turn(name));
            if (verb == "sent") latest.sent(turn(name));
            if (verb == "settle") latest.settle(turn(name));
            if (verb == "forget") latest.forget();
        }
        // The found pointer is mapped back to its name by identity. A null result leaves the name
        // empty, which is how a row writes "none".
        auto found = latest.unsettled();
        std::string name;
        for (const auto& [n, t] : turns)
            if (found && t == found) name = n;
        EXPECT_EQ(name, c.latest);
    }
}

// A LatestClaim keeps its claim only once sent() is called. `dropped` and the object it was moved
// into both end at the closing brace unsent. Afterwards the earlier turn must be the latest again:
// the move left no claim behind.
TEST(LatestStreamTurn, AClaimIsGivenBackWhenItsCommandGoesUnsentAndKeptOnceSent) {
    auto latest = std::make_shared<LatestStreamTurn>();
    auto earlier = std::make_shared<StreamTurn>();
    LatestClaim kept(latest, earlier);
    // Without this call, `kept` would also give its claim back when destroyed.
    kept.sent();
    {
        LatestClaim dropped(latest, std::make_shared<StreamTurn>());
        LatestClaim moved = std::move(dropped);
    }
    EXPECT_EQ(latest->unsettled(), earlier);
}

}  // namespace
}  // namespace sdk
