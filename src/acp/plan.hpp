// The agent's plan: the list of steps it intends to take, each with a priority and a status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "acp/record.hpp"
#include "json/value.hpp"

namespace acp {

enum class PlanPriority : std::uint8_t { High, Medium, Low };
enum class PlanStatus : std::uint8_t { Pending, InProgress, Completed };

struct PlanEntry {
    std::string content;
    PlanPriority priority = PlanPriority::High;
    PlanStatus status = PlanStatus::Pending;
    Meta meta;

    // {"content":...,"priority":"<wire>","status":"<wire>"} then "_meta" when present.
    void serialize(std::string& out) const;
};

// The payload of the "plan" session update; an empty list is an empty plan.
struct Plan {
    std::vector<PlanEntry> entries;
    Meta meta;
};

ACP_ENUM(PlanPriority);
ACP_ENUM(PlanStatus);
ACP_RECORD(PlanEntry);
ACP_RECORD(Plan);

}  // namespace acp
