#include "acp/plan.hpp"

#include "acp/record_table.hpp"

namespace acp {

// Read only beneath the session update's tag, where {"high": {}} is a unit written as an empty
// object.
ACP_DEFINE_ENUM(PlanPriority, "PlanPriority", EnumRules::null_or_empty_unit(), {"high", "High"}, {"medium", "Medium"},
                {"low", "Low"})

ACP_DEFINE_ENUM(PlanStatus, "PlanStatus", EnumRules::null_or_empty_unit(), {"pending", "Pending"},
                {"in_progress", "InProgress"}, {"completed", "Completed"})

ACP_DEFINE_RECORD(PlanEntry, "PlanEntry", required<&PlanEntry::content>("content"),
                  required<&PlanEntry::priority>("priority"), required<&PlanEntry::status>("status"),
                  meta<&PlanEntry::meta>())

ACP_DEFINE_RECORD(Plan, "Plan", required<&Plan::entries>("entries"), meta<&Plan::meta>())

void PlanEntry::serialize(std::string& out) const { Codec<PlanEntry>::write_text(*this, out); }

}  // namespace acp
