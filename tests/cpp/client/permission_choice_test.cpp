// The option an allow or a refusal picks among the agent's, and what the permission callback is told.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../acp/fixture_file.hpp"
#include "sdk/client/permission/permission_choice.hpp"

namespace sdk {
namespace {

using Kind = acp::PermissionOptionKind;

// A selected outcome becomes its option id, and any other outcome becomes "cancelled". This way
// each table row holds one string per decision.
std::string outcome_text(const acp::RequestPermissionOutcome& outcome) {
    if (const auto* selected = std::get_if<acp::SelectedPermissionOutcome>(&outcome.value))
        return std::string(selected->option_id.str());
    return "cancelled";
}

// The options are built from (id, kind) pairs. The id text is used twice, and the last field is
// left empty.
std::vector<acp::PermissionOption> options_of(std::initializer_list<std::pair<const char*, Kind>> list) {
    std::vector<acp::PermissionOption> out;
    for (const auto& [id, kind] : list) out.push_back({acp::PermissionOptionId(id), id, kind, std::nullopt});
    return out;
}

// Allowing takes the first allowing option in list order, whether once or always: "aa" wins in row
// one and "ao" in row two. Refusing takes the first rejecting option. With no rejecting option,
// refusal cancels (row three). With no allowing option, allowing falls back to the first rejection
// ("ra", then "r1"). An empty list cancels both.
TEST(PermissionChoice, EachDecisionPicksTheFirstOptionOfItsKind) {
    struct Case {
        std::vector<acp::PermissionOption> options;
        std::string allowed;
        std::string refused;
    };
    const Case cases[] = {
        {options_of({{"r1", Kind::RejectOnce}, {"aa", Kind::AllowAlways}, {"ao", Kind::AllowOnce}}), "aa", "r1"},
        {options_of({{"ao", Kind::AllowOnce}, {"aa", Kind::AllowAlways}, {"ra", Kind::RejectAlways}}), "ao", "ra"},
        {options_of({{"ao", Kind::AllowOnce}, {"aa", Kind::AllowAlways}}), "ao", "cancelled"},
        {options_of({{"ra", Kind::RejectAlways}, {"r1", Kind::RejectOnce}}), "ra", "ra"},
        {options_of({{"r1", Kind::RejectOnce}}), "r1", "r1"},
        {{}, "cancelled", "cancelled"},
    };
    for (const Case& c : cases) {
        // Both lines stream the row's allowed id, so a failure names its row.
        EXPECT_EQ(outcome_text(choose_outcome(true, c.options)), c.allowed) << c.allowed;
        EXPECT_EQ(outcome_text(choose_outcome(false, c.options)), c.refused) << c.allowed;
    }
}

// Every request of the fixture file that reads: the option an allow and a refusal pick, and the callback's two
// texts.
TEST(PermissionChoice, FixtureRequests) {
    // By fixture name, the option an allow selects; requests not named offer no option at all.
    const std::map<std::string, std::string> allowed = {
        {"typical", "allow"},       {R"(option_kind_{"reject_always":null})", "o"},
        {"option_array_four", "o"}, {"option_meta", "o"},
        {"array_form", "o"},
    };
    // The same for a refusal; the others offer no refusing option.
    const std::map<std::string, std::string> refused = {
        {"typical", "no"}, {R"(option_kind_{"reject_always":null})", "o"}, {"option_meta", "o"}};
    for (const json::Value& fixture : acp::fixtures::load_jsonl("permission_requests.jsonl")) {
        const std::string& name = fixture.find("name")->as_string();
        SCOPED_TRACE(name);
        auto request = acp::RequestPermissionRequest::parse_params(*fixture.find("params"));
        // Params that do not parse into a request are not checked at all.
        if (!request) continue;
        auto it = allowed.find(name);
        // A fixture name missing from the map expects a cancelled outcome.
        EXPECT_EQ(outcome_text(choose_outcome(true, request->options)), it == allowed.end() ? "cancelled" : it->second);
        auto no = refused.find(name);
        EXPECT_EQ(outcome_text(choose_outcome(false, request->options)),
                  no == refused.end() ? "cancelled" : no->second);

        // The callback's texts, where the fixture names what the request carries.
        const json::Value* call = fixture.find("expect")->find("tool_call");
        // Fixtures whose expectation names no tool call check only the two outcomes.
        if (call == nullptr) continue;
        PermissionQuestion q = permission_question(*request);
        const json::Value* title = call->find("title");
        const json::Value* raw = call->find("raw_input");
        if (title) {
            // A null title is expected as an empty tool name.
            EXPECT_EQ(q.tool_name, title->is_null() ? "" : title->as_string());
        }
        if (raw) {
            // A null raw input is expected as the text "{}", the same as for an empty object.
            EXPECT_EQ(q.tool_input, raw->is_null() ? "{}" : raw->as_string());
        }
        if (const json::Value* id = call->find("tool_call_id")) {
            EXPECT_EQ(q.tool_use_id, id->as_string());
        }
        if (const json::Value* session = fixture.find("expect")->find("session_id")) {
            EXPECT_EQ(q.session_id, session->as_string());
        }
    }
}

// First case: with no title and a null rawInput, the question carries "" and "{}". Second case: an
// object rawInput is written as compact JSON, with keys coming out as a then z although given as z
// then a.
TEST(PermissionChoice, TheQuestionOfAToolCallWithoutTitleOrInput) {
    auto params = json::parse(R"({"sessionId":"s","toolCall":{"toolCallId":"t","rawInput":null},"options":[]})");
    ASSERT_TRUE(params.has_value());
    auto request = acp::RequestPermissionRequest::parse_params(*params);
    ASSERT_TRUE(request.has_value());
    PermissionQuestion q = permission_question(*request);
    EXPECT_EQ(q.tool_name, "");
    EXPECT_EQ(q.tool_input, "{}");
    EXPECT_EQ(q.tool_use_id, "t");
    EXPECT_EQ(q.session_id, "s");

    // The params and request of the first case are reused for the second.
    params = json::parse(R"({"sessionId":"s","toolCall":{"toolCallId":"t","title":"W","rawInput":{"z":1,"a":false}},)"
                         R"("options":[]})");
    request = acp::RequestPermissionRequest::parse_params(*params);
    ASSERT_TRUE(request.has_value());
    q = permission_question(*request);
    EXPECT_EQ(q.tool_name, "W");
    EXPECT_EQ(q.tool_input, R"({"a":false,"z":1})");
}

}  // namespace
}  // namespace sdk
