/*
 * Gives ResultMessage its Python class. The constructor requires five fields, and the cost and
 * result text are optional. The printed form shows the subtype, turn count and error flag only.
 * Attributes are read-only.
 */
#include "sdk/values/result_message.hpp"

#include "py/declare.hpp"
#include "sdk/values/quoted.hpp"

namespace sdk {
namespace {

// num_turns is 32-bit and duration_ms 64-bit, as the struct declares them.
py::Result<ResultMessage> make(std::string subtype, std::uint64_t duration_ms, bool is_error, std::uint32_t num_turns,
                               std::string session_id, std::optional<double> total_cost_usd,
                               std::optional<std::string> result) {
    return ResultMessage{std::move(subtype),    duration_ms,    is_error,         num_turns,
                         std::move(session_id), total_cost_usd, std::move(result)};
}

constexpr auto new_ = py::constructor<make>(
    "ResultMessage(subtype, duration_ms, is_error, num_turns, session_id, total_cost_usd=None, "
    "result=None)",
    "Final result message sent by the agent when a query completes.");

// For example, ResultMessage(subtype="result", turns=3, error=false); duration, session, cost and
// result are left out.
std::string repr(const ResultMessage& r) {
    std::string s = "ResultMessage(subtype=";
    append_quoted(s, r.subtype);
    s += ", turns=" + std::to_string(r.num_turns) + ", error=" + flag(r.is_error) + ")";
    return s;
}

// The empty entry closes the table; the reader stops at the first entry with no name.
const PyGetSetDef getset[] = {
    py::readonly<&ResultMessage::subtype>("subtype", "Result subtype (e.g. \"result\")."),
    py::readonly<&ResultMessage::duration_ms>("duration_ms", "Total duration of the query in milliseconds."),
    py::readonly<&ResultMessage::is_error>("is_error", "Whether the result represents an error."),
    py::readonly<&ResultMessage::num_turns>("num_turns", "Number of conversation turns consumed."),
    py::readonly<&ResultMessage::session_id>("session_id", "Session identifier."),
    py::readonly<&ResultMessage::total_cost_usd>("total_cost_usd", "Total cost in USD (if available)."),
    py::readonly<&ResultMessage::result>("result", "The final result text (if available)."),
    {},
};

}  // namespace
}  // namespace sdk

// Built once on the first call and shared by every later call.
const py::ClassDef& py::ClassInfo<sdk::ResultMessage>::def() {
    static const ClassDef d = value_class<sdk::new_, sdk::repr>(sdk::getset);
    return d;
}
