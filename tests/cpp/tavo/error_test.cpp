/*
 * Checks how the JSON-RPC error types map codes to kinds and default messages, how errors print in
 * their display and debug forms, that new request ids are fresh version-4 UUID strings, and that
 * Id values of different kinds never compare equal. Most tests walk a table of cases, tagging each
 * failure with the value under test.
 */
#include <gtest/gtest.h>

#include <set>

#include "tavo/error.hpp"
#include "fixtures.hpp"
#include "tavo/id.hpp"

namespace tavo::jsonrpc {
namespace {

// Besides the named codes, this covers -1, -32001 (between named codes) and the largest int32.
// Each maps to Other with "Unknown error", while value() still returns the original integer.
TEST(ErrorCode, NamedCodesAndOthersRoundTripThroughTheirIntegers) {
    struct Case {
        std::int32_t value;
        ErrorCode::Kind kind;
        std::string_view message;
    };
    const Case cases[] = {
        {-32700, ErrorCode::Kind::ParseError, "Parse error"},
        {-32600, ErrorCode::Kind::InvalidRequest, "Invalid request"},
        {-32601, ErrorCode::Kind::MethodNotFound, "Method not found"},
        {-32602, ErrorCode::Kind::InvalidParams, "Invalid params"},
        {-32603, ErrorCode::Kind::InternalError, "Internal error"},
        {-32800, ErrorCode::Kind::RequestCancelled, "Request cancelled"},
        {-32000, ErrorCode::Kind::AuthRequired, "Authentication required"},
        {-32002, ErrorCode::Kind::ResourceNotFound, "Resource not found"},
        {-1, ErrorCode::Kind::Other, "Unknown error"},
        {-32001, ErrorCode::Kind::Other, "Unknown error"},
        {2147483647, ErrorCode::Kind::Other, "Unknown error"},
    };
    for (const auto& c : cases) {
        auto code = ErrorCode::from_int(c.value);
        EXPECT_EQ(code.value(), c.value);
        EXPECT_EQ(code.kind(), c.kind) << c.value;
        EXPECT_EQ(code.default_message(), c.message);
    }
}

TEST(Error, PrintedForm) {
    struct Case {
        Error error;
        std::string printed;
    };
    // The message prints first, and any data follows ": " as escaped JSON. An empty message prints
    // the code number instead. Object keys print sorted, "a" before "b", though they are built as
    // b then a.
    const Case cases[] = {
        {Error::parse_error(), "Parse error"},
        {Error::send_failed_receiver_gone(), R"(Internal error: "send failed because receiver is gone")"},
        {Error::internal_with_data(R"(say "hi")"), R"(Internal error: "say \"hi\"")"},
        {Error(ErrorCode::MethodNotFound, "agent's own words"), "agent's own words"},
        {Error(ErrorCode::InternalError, ""), "-32603"},
        {Error(ErrorCode::InternalError, "", json::Value("d")), R"(-32603: "d")"},
        {Error(ErrorCode::from_int(-1), "m", json::Object{{"b", 1}, {"a", json::Array{true, nullptr}}}),
         R"(m: {"a":[true,null],"b":1})"},
        {Error::invalid_params("bad"), R"(Invalid params: "bad")"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.printed);
}

TEST(Error, DebugFormNamesCodeMessageAndData) {
    EXPECT_EQ(Error::parse_error().debug(),
              R"(Error { code: -32700: Parse error, message: "Parse error", data: None })");
    EXPECT_EQ(Error::internal_with_data("x").debug(),
              R"(Error { code: -32603: Internal error, message: "Internal error", data: Some("x") })");
}

TEST(RequestId, IsAFreshLowerCaseVersion4Uuid) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto id = new_request_id();
        EXPECT_TRUE(id.is_string());
        // Reading id.string() from a non-string id would be invalid, so the failure is recorded
        // and this draw is skipped.
        if (!id.is_string()) continue;
        EXPECT_TRUE(testing::is_uuid_v4(id.string())) << id.string();
        seen.insert(id.string());
    }
    // 64 distinct strings from 64 draws means no id repeated.
    EXPECT_EQ(seen.size(), 64u);
    // Each string breaks one rule: it is empty, 40 characters long, has 5 opening the third group,
    // has c opening the fourth, or uses upper-case hex.
    for (std::string_view bad : {"", "0123456789ab-cdef-4123-8123-0123456789ab", "01234567-89ab-5def-8123-0123456789ab",
                                 "01234567-89ab-4def-c123-0123456789ab", "01234567-89AB-4def-8123-0123456789ab"}) {
        EXPECT_FALSE(testing::is_uuid_v4(bad)) << bad;
    }
}

TEST(Id, KindsNeverMatchEachOther) {
    EXPECT_NE(Id("7"), Id(std::uint64_t{7}));
    // A null Id and an empty-string Id still differ.
    EXPECT_NE(Id(), Id(""));
    EXPECT_EQ(Id("7").debug(), R"(String("7"))");
    EXPECT_EQ(Id(std::uint64_t{5}).debug(), "Number(5)");
    EXPECT_EQ(Id().debug(), "Null");
}

}  // namespace
}  // namespace tavo::jsonrpc
