// The items of single updates, with their exact texts, and what the readers of the update channel make
// of items: the SessionUpdate value of `recv_update` and the collected text of `prompt`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acp/session_notification.hpp"
#include "items.hpp"
#include "sdk/client/updates/session_update_value.hpp"
#include "sdk/client/updates/turn_text.hpp"
#include "sdk/client/updates/update_items.hpp"

namespace sdk {
namespace {

using testing::describe_text;

// Wraps one update's JSON in notification params for session "s", reads them as a
// SessionNotification, and describes each item `update_items` makes of it. A parse failure records
// a test failure and returns no items, so a case that expects no items cannot pass on a bad update
// text.
std::vector<std::string> items_of(std::string_view update) {
    // The update text is spliced in as raw JSON, so each case must hold one complete JSON value.
    auto params = json::parse(R"({"sessionId":"s","update":)" + std::string(update) + "}");
    EXPECT_TRUE(params.has_value()) << update;
    auto read = acp::SessionNotification::parse_params(*params);
    EXPECT_TRUE(read.has_value()) << update;
    // Stops here, after the failure has been recorded, because `read` cannot be dereferenced when
    // parsing failed.
    if (!read) return {};
    std::vector<std::string> out;
    UpdateItems items = update_items(std::move(read->update));
    for (const UpdateItem& item : items.items()) out.push_back(describe_text(item));
    return out;
}

// Each case pairs one update with the exact descriptions of its items, in order. An empty list
// means the update yields nothing: a user chunk, or a message or thought chunk whose content is
// not text. A completed or failed tool call update yields a ToolUseUpdate followed by a
// ToolUseEnd, while one in progress or without a status yields only the update. Title and rawInput
// on an update are not carried into its item.
TEST(UpdateItems, EachKindGivesItsItemsWithTheirExactTexts) {
    struct Case {
        std::string update;
        std::vector<std::string> items;
    };
    // The descriptions list their keys in ascending order ("commands_json" before "item"). Absent
    // content or locations print as null, while an empty array prints as "[]". A usage size of
    // 18446744073709551615, the largest 64-bit unsigned value, passes through exactly, and an
    // integer cost amount of 3 is written back as 3.0.
    const Case cases[] = {
        {R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"mine"}})", {}},
        {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a\"b\n"}})",
         {R"({"item":"TextDelta","text":"a\"b\n"})"}},
        {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AA","mimeType":"image/png"}})",
         {}},
        {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}})",
         {R"({"item":"ThoughtDelta","text":"hmm"})"}},
        {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"resource_link","name":"n","uri":"u"}})", {}},
        // rawInput members come out in ascending key order; kind and status by their printed names.
        {R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Read","kind":"switch_mode",)"
         R"("status":"in_progress","rawInput":{"path":"a.py","limit":5}})",
         {R"({"item":"ToolUseStart","tool_input":"{\"limit\":5,\"path\":\"a.py\"}","tool_kind":"SwitchMode",)"
          R"("tool_name":"Read","tool_status":"InProgress","tool_use_id":"c1"})"}},
        {R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"t","content":[{"type":"terminal","terminalId":"x"}]})",
         {R"({"item":"ToolUseStart","tool_input":"","tool_kind":"Other","tool_name":"t","tool_status":"Pending",)"
          R"("tool_use_id":"c1"})"}},
        {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","content":[],)"
         R"("locations":[{"path":"a.py","line":3}],"title":"ignored","rawInput":{"x":1}})",
         {R"({"item":"ToolUseUpdate","tool_content":"[]","tool_locations":"[{\"path\":\"a.py\",\"line\":3}]",)"
          R"("tool_status":"Completed","tool_use_id":"c1"})",
          R"({"item":"ToolUseEnd","tool_use_id":"c1"})"}},
        {R"({"sessionUpdate":"tool_call_update","toolCallId":"c2","status":"failed"})",
         {R"({"item":"ToolUseUpdate","tool_content":null,"tool_locations":null,"tool_status":"Failed",)"
          R"("tool_use_id":"c2"})",
          R"({"item":"ToolUseEnd","tool_use_id":"c2"})"}},
        {R"({"sessionUpdate":"tool_call_update","toolCallId":"c3","status":"in_progress"})",
         {R"({"item":"ToolUseUpdate","tool_content":null,"tool_locations":null,"tool_status":"InProgress",)"
          R"("tool_use_id":"c3"})"}},
        {R"({"sessionUpdate":"tool_call_update","toolCallId":"c4","content":[{"type":"diff","path":"p","newText":"n"}]})",
         {R"({"item":"ToolUseUpdate","tool_content":"[{\"type\":\"diff\",\"path\":\"p\",\"oldText\":null,)"
          R"(\"newText\":\"n\"}]","tool_locations":null,"tool_status":null,"tool_use_id":"c4"})"}},
        {R"({"sessionUpdate":"plan","entries":[]})", {R"({"item":"Plan","plan_json":"[]"})"}},
        {R"({"sessionUpdate":"plan","entries":[{"status":"pending","priority":"high","content":"x"}]})",
         {R"({"item":"Plan","plan_json":"[{\"content\":\"x\",\"priority\":\"high\",\"status\":\"pending\"}]"})"}},
        {R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"n","description":"d"}]})",
         {R"({"commands_json":"[{\"name\":\"n\",\"description\":\"d\",\"input\":null}]","item":"CommandsUpdate"})"}},
        {R"({"sessionUpdate":"current_mode_update","currentModeId":"architect"})",
         {R"({"item":"ModeChange","mode_id":"architect"})"}},
        {R"({"sessionUpdate":"config_option_update","configOptions":[]})",
         {R"({"config_json":"[]","item":"ConfigUpdate"})"}},
        {R"({"sessionUpdate":"session_info_update"})",
         {R"({"item":"SessionInfo","session_info_json":"{\"title\":null,\"updated_at\":null}"})"}},
        {R"({"sessionUpdate":"session_info_update","title":"Notes","updatedAt":null})",
         {R"({"item":"SessionInfo","session_info_json":"{\"title\":\"Notes\",\"updated_at\":null}"})"}},
        {R"({"sessionUpdate":"usage_update","used":5,"size":18446744073709551615})",
         {R"({"item":"Usage","usage_json":"{\"cost\":null,\"size\":18446744073709551615,\"used\":5}"})"}},
        {R"({"sessionUpdate":"usage_update","used":1,"size":2,"cost":{"currency":"USD","amount":3}})",
         {R"({"item":"Usage","usage_json":"{\"cost\":{\"amount\":3.0,\"currency\":\"USD\"},\"size\":2,\"used\":1}"})"}},
        {R"({"sessionUpdate":"usage_update","used":1,"size":2,"cost":{"amount":0.25,"currency":"EUR"}})",
         {R"({"item":"Usage","usage_json":"{\"cost\":{\"amount\":0.25,\"currency\":\"EUR\"},\"size\":2,\"used\":1}"})"}},
    };
    // Printing the update on failure names the case, since the cases have no names of their own.
    for (const Case& c : cases) EXPECT_EQ(items_of(c.update), c.items) << c.update;
}

// ---- recv_update's values ------------------------------------------------------------------------------

std::string value_text(UpdateItem item) {
    // Converts the item into the value `recv_update` hands out and renders it as its numeric kind
    // followed by each set field. "None" stands for no value at all, which the cases show for a
    // TurnEnd without a stop reason.
    std::optional<SessionUpdate> v = session_update_value(std::move(item));
    if (!v) return "None";
    // Lists every optional text field of SessionUpdate in a fixed order, so the rendered string is
    // stable. Because only engaged fields are printed, each case's expected text shows exactly
    // which fields that item sets.
    const std::pair<const char*, const SessionUpdate::Text*> fields[] = {
        {"text", &v->text},
        {"tool_name", &v->tool_name},
        {"tool_input", &v->tool_input},
        {"tool_use_id", &v->tool_use_id},
        {"error", &v->error},
        {"stop_reason", &v->stop_reason},
        {"tool_kind", &v->tool_kind},
        {"tool_status", &v->tool_status},
        {"tool_content", &v->tool_content},
        {"tool_locations", &v->tool_locations},
        {"mode_id", &v->mode_id},
        {"plan_json", &v->plan_json},
        {"config_json", &v->config_json},
        {"commands_json", &v->commands_json},
        {"usage_json", &v->usage_json},
        {"session_info_json", &v->session_info_json},
        {"rate_limit_json", &v->rate_limit_json},
    };
    // The kind is printed as its underlying integer. The cases use 0 through 11 and 13.
    std::string out = std::to_string(static_cast<int>(v->kind));
    for (const auto& [name, text] : fields) {
        // `text` points at an optional: `*text` tests whether it is set, and `**text` is the
        // string itself.
        if (*text) out += std::string(" ") + name + "=" + **text;
    }
    return out;
}

TEST(SessionUpdateValue, EachItemSetsItsKindAndOnlyItsFields) {
    const std::pair<UpdateItem, std::string> cases[] = {
        {TextDelta{"t"}, "0 text=t"},
        {ThoughtDelta{"th"}, "1 text=th"},
        {ToolUseStart{"n", "{}", "id", "Read", "Pending"},
         "2 tool_name=n tool_input={} tool_use_id=id tool_kind=Read tool_status=Pending"},
        {ToolUseEnd{"id"}, "3 tool_use_id=id"},
        {ToolUseUpdate{"id", std::nullopt, "[]", std::nullopt}, "4 tool_use_id=id tool_content=[]"},
        {ToolUseUpdate{"id", "Failed", std::nullopt, "[]"}, "4 tool_use_id=id tool_status=Failed tool_locations=[]"},
        {ModeChange{"m"}, "5 mode_id=m"},
        {PlanUpdate{"[]"}, "6 plan_json=[]"},
        {ConfigUpdate{"[1]"}, "7 config_json=[1]"},
        {CommandsUpdate{"[2]"}, "8 commands_json=[2]"},
        {UsageUpdate{"{}"}, "9 usage_json={}"},
        {SessionInfoUpdate{"{\"title\":null}"}, "10 session_info_json={\"title\":null}"},
        {TurnEnd{"EndTurn"}, "11 stop_reason=EndTurn"},
        {TurnEnd{std::nullopt}, "None"},
        // Extension notifications arrive as RateLimit; params that do not read are null.
        {ExtNotification{"x/y", R"({"b":1,"a":[1.5e3,"\u00e9"]})"},
         R"(13 rate_limit_json={"method":"x/y","params":{"a":[1500.0,"é"],"b":1}})"},
        {ExtNotification{"", "null"}, R"(13 rate_limit_json={"method":"","params":null})"},
        {ExtNotification{"m\"", "{not json"}, R"(13 rate_limit_json={"method":"m\"","params":null})"},
    };
    // The cases are const, so each item is copied into a fresh UpdateItem for the call, which
    // takes its argument by value.
    for (const auto& [item, text] : cases) EXPECT_EQ(value_text(UpdateItem(item)), text);
}

// ---- prompt's collected text -----------------------------------------------------------------------------

TEST(TurnText, CollectsMessageTextAndThoughtsBeforeItUntilTheTurnsEnd) {
    // `taken` counts the items handed to `take`, including the one on which it reported the turn's
    // end.
    struct Case {
        std::string name;
        std::vector<UpdateItem> items;
        std::string text;
        std::optional<std::string> stop_reason;
        std::size_t taken;  // items taken until the end said so
    };
    // The cases pin down the ordering rules. Thoughts are placed in front of the text only until
    // the first TextDelta, and even an empty one counts as that first text. Thoughts after it are
    // dropped. A TurnEnd without a stop reason still ends the turn: the fifth case takes all 11
    // items and leaves `stop_reason` empty.
    const Case cases[] = {
        {"message text appended as it comes",
         {TextDelta{"Hel"}, TextDelta{""}, TextDelta{"lo"}, TurnEnd{"EndTurn"}},
         "Hello",
         "EndTurn",
         4},
        {"thoughts before the first text stand in front; later ones are dropped",
         {ThoughtDelta{"plan. "}, ThoughtDelta{"go. "}, TextDelta{"A"}, ThoughtDelta{"no"}, TextDelta{"B"},
          TurnEnd{"EndTurn"}},
         "plan. go. AB",
         "EndTurn",
         6},
        {"an empty text still ends the thoughts",
         {TextDelta{""}, ThoughtDelta{"late"}, TurnEnd{"MaxTokens"}},
         "",
         "MaxTokens",
         3},
        {"only thoughts", {ThoughtDelta{"think"}, TurnEnd{"EndTurn"}}, "think", "EndTurn", 2},
        {"every other item is passed over",
         {ToolUseStart{"n", "", "c", "Other", "Pending"}, ToolUseUpdate{"c", "Completed", "[]", std::nullopt},
          ToolUseEnd{"c"}, ModeChange{"m"}, PlanUpdate{"[]"}, ConfigUpdate{"[]"}, CommandsUpdate{"[]"},
          UsageUpdate{"{}"}, SessionInfoUpdate{"{}"}, ExtNotification{"m", "{}"}, TurnEnd{std::nullopt}},
         "",
         std::nullopt,
         11},
        {"items after the end are not taken",
         {TextDelta{"x"}, TurnEnd{"Cancelled"}, TextDelta{"next turn"}},
         "x",
         "Cancelled",
         2},
    };
    for (const Case& c : cases) {
        TurnText turn;
        std::size_t taken = 0;
        for (const UpdateItem& item : c.items) {
            ++taken;
            // `take` returns true once it has taken the turn's end. Breaking there means later
            // items are never offered, so the last case counts 2 rather than 3.
            if (turn.take(UpdateItem(item))) break;
        }
        EXPECT_EQ(taken, c.taken) << c.name;
        EXPECT_EQ(turn.text(), c.text) << c.name;
        EXPECT_EQ(turn.stop_reason(), c.stop_reason) << c.name;
    }
}

// `into_messages` gives no message when nothing was collected. Otherwise it gives a single
// assistant message carrying the session id, the stop reason and one text block.
TEST(TurnText, GivesOneAssistantMessageOrNone) {
    TurnText empty;
    // Neither a tool item nor the end adds text, so this turn collects nothing.
    empty.take(ToolUseEnd{"c"});
    empty.take(TurnEnd{"EndTurn"});
    // `into_messages` is called on an rvalue here, so each TurnText is used only once after it.
    EXPECT_TRUE(std::move(empty).into_messages("s").empty());

    TurnText turn;
    turn.take(ThoughtDelta{"a"});
    turn.take(TextDelta{"b"});
    turn.take(TurnEnd{"EndTurn"});
    std::vector<Message> messages = std::move(turn).into_messages("sess-1");
    ASSERT_EQ(messages.size(), 1u);
    const Message& m = messages[0];
    EXPECT_EQ(m.role, MessageRole::Assistant);
    EXPECT_EQ(m.session_id, "sess-1");
    EXPECT_EQ(m.stop_reason, "EndTurn");
    ASSERT_EQ(m.content.size(), 1u);
    EXPECT_EQ(m.content[0].content_type, ContentType::Text);
    // The thought "a" placed in front of the text "b" ends up in one block, "ab", not two.
    EXPECT_EQ(m.content[0].text, "ab");
    // A text block leaves every tool field unset.
    EXPECT_FALSE(m.content[0].tool_name || m.content[0].tool_input || m.content[0].tool_use_id);

    TurnText closed;  // the channel closed before the turn's end: text, but no stop reason
    closed.take(TextDelta{"partial"});
    messages = std::move(closed).into_messages("s");
    ASSERT_EQ(messages.size(), 1u);
    // Without a TurnEnd taken, the message still carries the partial text but has no stop reason.
    EXPECT_EQ(messages[0].stop_reason, std::nullopt);
}

}  // namespace
}  // namespace sdk
