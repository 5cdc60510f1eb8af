// Reading the agent's results: the rules particular to each result record, with the kind of
// failure and, where the order of checks matters, which member it names.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "acp/initialize.hpp"
#include "acp/prompt.hpp"
#include "acp/session.hpp"
#include "json/json.hpp"

namespace acp {
namespace {

// The expected outcome of one case. With no kind, the input must read. Otherwise the error kind
// must match, and when `mention` is set, the error message must contain it.
struct Expect {
    std::optional<ErrorKind> kind;  // nullopt: reads
    const char* mention = nullptr;  // a text the error names (a key, a struct, a position)
};

// Parses the literal with `json::parse(...).value()`, so a malformed test literal throws rather
// than becoming a case, then reads T with from_value. The ASSERTs return only from this helper, so
// callers check `e.kind` again before trusting `*out`.
template <class T>
void check(const char* input, const Expect& e, T* out = nullptr) {
    SCOPED_TRACE(input);
    auto r = from_value<T>(json::parse(input).value());
    if (!e.kind) {
        ASSERT_TRUE(r) << r.error().message;
        if (out != nullptr) *out = std::move(*r);
        return;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, *e.kind) << r.error().message;
    if (e.mention != nullptr) {
        EXPECT_NE(r.error().message.find(e.mention), std::string::npos) << r.error().message;
    }
}

// Unsigned numbers up to 65535 read as themselves, and any string reads as version 0 (for example
// "0.1.0", "1" or ""). 65536 is an InvalidValue naming the size. A value beyond 64 bits, a
// negative number, a fraction or null is an InvalidType with the same expected-type text, as are
// booleans, arrays and objects.
TEST(Results, ProtocolVersion) {
    const struct {
        const char* input;
        Expect e;
        std::uint16_t version = 0;
    } cases[] = {
        {"1", {}, 1},
        {"65535", {}, 65535},
        {"0", {}, 0},
        {R"("0.1.0")", {}, 0},
        {R"("1")", {}, 0},
        {R"("")", {}, 0},
        {"65536", {ErrorKind::InvalidValue, "protocol version 65536 is too large"}},
        {"18446744073709551616", {ErrorKind::InvalidType, "a protocol version number or string"}},
        {"-1", {ErrorKind::InvalidType, "a protocol version number or string"}},
        {"1.0", {ErrorKind::InvalidType, "a protocol version number or string"}},
        {"null", {ErrorKind::InvalidType, "a protocol version number or string"}},
        {"true", {ErrorKind::InvalidType}},
        {"[1]", {ErrorKind::InvalidType}},
        {"{}", {ErrorKind::InvalidType}},
    };
    for (const auto& c : cases) {
        // Starts at 999 so that a read reported as successful but leaving the value untouched
        // shows up as a mismatch.
        ProtocolVersion v{999};
        check<ProtocolVersion>(c.input, c.e, &v);
        if (!c.e.kind) {
            EXPECT_EQ(v.value, c.version) << c.input;
        }
    }
    // A version is written back as a bare JSON number.
    EXPECT_EQ(json::to_string(to_value(ProtocolVersion{7})), "7");
}

// Null for a struct member is an InvalidType naming the struct, not a missing member. Missing
// nested members are named in backticks, and a boolean given as the string "true" is rejected. The
// positional array form is also accepted, with exact element counts: five for InitializeResponse
// and five for AgentCapabilities. The exact error text is pinned case by case.
TEST(Results, InitializeResponse) {
    const struct {
        const char* input;
        Expect e;
    } cases[] = {
        {R"({})", {ErrorKind::MissingField, "protocolVersion"}},
        {R"({"protocolVersion":1,"agentCapabilities":null})", {ErrorKind::InvalidType, "struct AgentCapabilities"}},
        {R"({"protocolVersion":1,"agentCapabilities":{"loadSession":null}})", {ErrorKind::InvalidType, "a boolean"}},
        {R"({"protocolVersion":1,"agentCapabilities":{"loadSession":"true"}})", {ErrorKind::InvalidType, "a boolean"}},
        {R"({"protocolVersion":1,"authMethods":null})", {ErrorKind::InvalidType, "a sequence"}},
        {R"({"protocolVersion":1,"authMethods":[{"id":5,"name":"n"}]})", {ErrorKind::InvalidType, "a string"}},
        {R"({"protocolVersion":1,"authMethods":[{}]})", {ErrorKind::MissingField, "`id`"}},
        {R"({"protocolVersion":1,"agentInfo":{"name":"a"}})", {ErrorKind::MissingField, "`version`"}},
        {R"({"protocolVersion":1,"agentInfo":{}})", {ErrorKind::MissingField, "`name`"}},
        {R"([1])", {ErrorKind::InvalidLength, "invalid length 3, expected struct InitializeResponse with 5 elements"}},
        {R"([1,[],[],null,null])",
         {ErrorKind::InvalidLength, "invalid length 4, expected struct AgentCapabilities with 5 elements"}},
        {R"([1,[true,{},{},{},null],[],null,null])", {}},
        {R"({"protocolVersion":1,"agentCapabilities":{"sessionCapabilities":{"fork":{},"list":null}}})", {}},
    };
    // An object with `sessionCapabilities` holding `fork` as an empty object and `list` as null
    // reads; null there means absent.
    for (const auto& c : cases) check<InitializeResponse>(c.input, c.e);

    InitializeResponse r;
    // In the positional form, element 0 of the capabilities array sets load_session and element 3
    // is the session capabilities. Here it holds only `fork`, so `list` and `resume` stay empty.
    check<InitializeResponse>(R"([1,[true,{},{},{"fork":{}},null],[],null,null])", {}, &r);
    EXPECT_TRUE(r.agent_capabilities.load_session);
    EXPECT_TRUE(r.agent_capabilities.session_capabilities.fork.has_value());
    EXPECT_FALSE(r.agent_capabilities.session_capabilities.list.has_value());
    EXPECT_FALSE(r.agent_capabilities.session_capabilities.resume.has_value());
}

// A null `availableModes` is an InvalidType, not an empty list, while an empty array reads. Keys
// are matched case-sensitively, so `"SessionId"` leaves `sessionId` missing. A SessionMode in
// array form needs four elements, and NewSessionResponse needs five.
TEST(Results, SessionResults) {
    const struct {
        const char* input;
        Expect e;
    } new_session[] = {
        {R"({"sessionId":"s","modes":{"currentModeId":"a","availableModes":null}})",
         {ErrorKind::InvalidType, "a sequence"}},
        {R"({"sessionId":"s","modes":{"currentModeId":"a","availableModes":[]}})", {}},
        {R"({"sessionId":"s","modes":{}})", {ErrorKind::MissingField, "currentModeId"}},
        {R"({"sessionId":"s","modes":5})", {ErrorKind::InvalidType, "struct SessionModeState"}},
        {R"({"sessionId":"s","models":{"currentModelId":"m"}})", {ErrorKind::MissingField, "availableModels"}},
        {R"({"sessionId":"s","models":{"currentModelId":"m","availableModels":[{"name":"x"}]}})",
         {ErrorKind::MissingField, "modelId"}},
        {R"({"sessionId":"s","modes":{"currentModeId":"a","availableModes":[{"id":"a"}]}})",
         {ErrorKind::MissingField, "`name`"}},
        {R"({"sessionId":"s","modes":{"currentModeId":"a","availableModes":[{}]}})", {ErrorKind::MissingField, "`id`"}},
        {R"({"sessionId":"s","modes":{"currentModeId":"a","availableModes":[{"id":"a","name":"A","description":7}]}})",
         {ErrorKind::InvalidType, "a string"}},
        {R"({"sessionId":"s","modes":{"currentModeId":"a","availableModes":[["a","A"]]}})",
         {ErrorKind::InvalidLength, "invalid length 3, expected struct SessionMode with 4 elements"}},
        {R"({"sessionId":"s","configOptions":{}})", {ErrorKind::InvalidType, "a sequence"}},
        {R"({"SessionId":"s"})", {ErrorKind::MissingField, "sessionId"}},
        {R"(["s"])",
         {ErrorKind::InvalidLength, "invalid length 1, expected struct NewSessionResponse with 5 elements"}},
    };
    for (const auto& c : new_session) check<NewSessionResponse>(c.input, c.e);
    // LoadSessionResponse reads positionally from four elements, all of which may be null.
    check<LoadSessionResponse>(
        "[]", {ErrorKind::InvalidLength, "invalid length 3, expected struct LoadSessionResponse with 4 elements"});
    check<LoadSessionResponse>("[null,null,null,null]", {});
    // SetSessionModeResponse in array form has one element, and null is an InvalidType naming the
    // struct. The requests test shows an empty object reading as this record.
    check<SetSessionModeResponse>(
        "[]", {ErrorKind::InvalidLength, "invalid length 0, expected struct SetSessionModeResponse with 1 element"});
    check<SetSessionModeResponse>("null", {ErrorKind::InvalidType, "struct SetSessionModeResponse"});
}

// A stop reason reads from one of five snake_case strings, matched case-sensitively, or from a map
// with exactly one key whose value must be null. An empty map or a map with two keys is an
// InvalidValue, an unknown key or string is an UnknownVariant listing the known ones, and any
// other JSON type is an InvalidType.
TEST(Results, StopReasonForms) {
    const struct {
        const char* input;
        Expect e;
        StopReason reason = StopReason::EndTurn;
    } cases[] = {
        {R"("end_turn")", {}, StopReason::EndTurn},
        {R"("max_tokens")", {}, StopReason::MaxTokens},
        {R"("max_turn_requests")", {}, StopReason::MaxTurnRequests},
        {R"("refusal")", {}, StopReason::Refusal},
        {R"("cancelled")", {}, StopReason::Cancelled},
        {R"({"refusal":null})", {}, StopReason::Refusal},
        {R"({"refusal":1})", {ErrorKind::InvalidType, "unit"}},
        {R"({"refusal":{}})", {ErrorKind::InvalidType, "unit"}},  // null only for this enum
        {R"({})", {ErrorKind::InvalidValue, "a map with a single key"}},
        {R"({"refusal":null,"cancelled":null})", {ErrorKind::InvalidValue, "a map with a single key"}},
        {R"({"stop":null})", {ErrorKind::UnknownVariant, "stop"}},
        {R"("END_TURN")",
         {ErrorKind::UnknownVariant, "`end_turn`, `max_tokens`, `max_turn_requests`, `refusal`, `cancelled`"}},
        {R"("")", {ErrorKind::UnknownVariant}},
        {"null", {ErrorKind::InvalidType, "a string or a map"}},
        {"0", {ErrorKind::InvalidType, "a string or a map"}},
        {"[\"end_turn\"]", {ErrorKind::InvalidType, "a string or a map"}},
    };
    for (const auto& c : cases) {
        StopReason r = StopReason::EndTurn;
        check<StopReason>(c.input, c.e, &r);
        if (!c.e.kind) {
            EXPECT_EQ(r, c.reason) << c.input;
        }
    }
    // display_name gives the CamelCase name. These are the strings the command-loop tests compare
    // a turn's stop_reason against, such as "Cancelled" and "MaxTurnRequests".
    const struct {
        StopReason reason;
        const char* display;
    } names[] = {{StopReason::EndTurn, "EndTurn"},
                 {StopReason::MaxTokens, "MaxTokens"},
                 {StopReason::MaxTurnRequests, "MaxTurnRequests"},
                 {StopReason::Refusal, "Refusal"},
                 {StopReason::Cancelled, "Cancelled"}};
    for (const auto& n : names) EXPECT_EQ(display_name(n.reason), n.display);
}

// The required usage members are reported in the order totalTokens, inputTokens, outputTokens, so
// that is the order they are checked. A negative count is an InvalidValue. `6.0` and `1e3` are
// InvalidType even though their values are whole, a string count is rejected, and the largest
// 64-bit value reads. Positionally, PromptResponse takes three elements and Usage six.
TEST(Results, PromptResponseAndUsage) {
    const struct {
        const char* input;
        Expect e;
    } cases[] = {
        {R"({})", {ErrorKind::MissingField, "stopReason"}},
        {R"({"stopReason":null})", {ErrorKind::InvalidType, "a string or a map"}},
        {R"({"stopReason":"end_turn","usage":{}})", {ErrorKind::MissingField, "totalTokens"}},
        {R"({"stopReason":"end_turn","usage":{"totalTokens":1}})", {ErrorKind::MissingField, "inputTokens"}},
        {R"({"stopReason":"end_turn","usage":{"totalTokens":1,"inputTokens":1}})",
         {ErrorKind::MissingField, "outputTokens"}},
        {R"({"stopReason":"end_turn","usage":{"totalTokens":-1,"inputTokens":1,"outputTokens":1}})",
         {ErrorKind::InvalidValue}},
        {R"({"stopReason":"end_turn","usage":{"totalTokens":6.0,"inputTokens":1,"outputTokens":1}})",
         {ErrorKind::InvalidType}},
        {R"({"stopReason":"end_turn","usage":{"totalTokens":1e3,"inputTokens":1,"outputTokens":1}})",
         {ErrorKind::InvalidType}},
        {R"({"stopReason":"end_turn","usage":{"totalTokens":1,"inputTokens":1,"outputTokens":1,"thoughtTokens":"2"}})",
         {ErrorKind::InvalidType}},
        {R"({"stopReason":"end_turn","usage":"lots"})", {ErrorKind::InvalidType, "struct Usage"}},
        {R"({"stopReason":"bad","usage":{}})", {ErrorKind::UnknownVariant}},  // ascending keys: stopReason first
        {R"({"stopReason":"end_turn","usage":{"totalTokens":18446744073709551615,"inputTokens":0,"outputTokens":0}})",
         {}},
        {R"(["end_turn"])",
         {ErrorKind::InvalidLength, "invalid length 1, expected struct PromptResponse with 3 elements"}},
        {R"(["end_turn",[1,2,3,null,null,null],null])", {}},
        {R"(["end_turn",[1,2,3],null])", {ErrorKind::InvalidLength, "struct Usage with 6 elements"}},
    };
    for (const auto& c : cases) check<PromptResponse>(c.input, c.e);

    // A null `thoughtTokens` reads as absent, `_meta` inside usage is accepted, and cached counts
    // not given stay empty.
    PromptResponse r;
    check<PromptResponse>(
        R"({"stopReason":"end_turn","usage":{"totalTokens":10,"inputTokens":4,"outputTokens":6,"thoughtTokens":null,"_meta":{"x":1}}})",
        {}, &r);
    ASSERT_TRUE(r.usage);
    EXPECT_EQ(r.usage->total_tokens, 10u);
    EXPECT_EQ(r.usage->input_tokens, 4u);
    EXPECT_EQ(r.usage->output_tokens, 6u);
    EXPECT_FALSE(r.usage->thought_tokens || r.usage->cached_read_tokens || r.usage->cached_write_tokens);
}

// Copying a SessionId shares its text buffer, shown by equal `data()` pointers. `printed()` wraps
// the text in the type name and escapes tab and quotes as in a string literal. A
// default-constructed id is empty.
TEST(Results, IdentifiersAreSharedAndPrinted) {
    const SessionId a("sess\t\"1\"");
    const SessionId b = a;
    EXPECT_EQ(a.str().data(), b.str().data());  // one buffer
    EXPECT_EQ(a.printed(), R"(SessionId("sess\t\"1\""))");
    EXPECT_EQ(SessionModeId("ask").printed(), R"(SessionModeId("ask"))");
    EXPECT_EQ(SessionId().str(), "");
}

}  // namespace
}  // namespace acp
