/*
 * Tests that JSON-RPC lines are read into messages and written back in compact form. Each
 * parameterised read case runs one line through three readers: read_message_fast,
 * read_message_exact and read_message. The fast one is checked against the exact one only when it
 * gives an answer, and read_message is always checked against the exact one. The line's kind is
 * then checked and its written-back form compared. A second test removes or repeats each single
 * byte of sample lines and checks that the two routes still agree. Write cases build messages with
 * the Request and Response constructors and compare the exact bytes written.
 */
#include <gtest/gtest.h>

#include <string>

#include "tavo/message.hpp"

namespace tavo::jsonrpc {
namespace {

// The expected outcome from read_message. Response covers any message that is not a request,
// including lines whose method or params fail the request reading.
enum class Kind { Request, Response, Fails };

// One read case. When kind is Fails the written form is never compared, so those cases leave it
// empty.
struct ReadCase {
    std::string line;
    Kind kind;
    std::string written;  // the message written back as we read it (every member that was kept)
};

// For example, nested_arrays(3) gives "[[[]]]". The cases use depth 5000 to go past the nesting
// budget and depth 100 to stay inside it.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// An empty fixture, needed only so TEST_P and INSTANTIATE_TEST_SUITE_P have a suite type to bind
// to.
class EnvelopeRead : public ::testing::TestWithParam<ReadCase> {};

// The fast route (the reader's fast path, top-level members or the buffered tree) and the exact route give the
// same message or the same failure.
std::string describe(const std::expected<Message, std::string>& message) {
    // Every failure collapses to "fails" whatever its text, so two routes failing with different
    // messages still compare equal.
    if (!message) return "fails";
    // The kind prefix makes a request and a response with identical written forms still compare
    // unequal.
    std::string out = message->is_request() ? "request " : "response ";
    write_message(out, *message);
    return out;
}

TEST_P(EnvelopeRead, ReadsAndWritesBack) {
    const auto& c = GetParam();
    json::Reader reader;
    // The fast route may return nothing, which means it declines the line rather than fails it.
    // Only an answer it does give must match the exact route.
    auto fast = read_message_fast(reader, c.line, false);
    auto exact = read_message_exact(c.line);
    if (fast) {
        EXPECT_EQ(describe(*fast), describe(exact)) << c.line;
    }
    // read_message must match the exact route on every line, failures included, whichever route it
    // takes inside.
    EXPECT_EQ(describe(read_message(c.line)), describe(exact)) << c.line;
    auto message = read_message(c.line);
    // Failing cases end here, so their empty written field is never used.
    if (c.kind == Kind::Fails) {
        EXPECT_FALSE(message.has_value()) << c.line;
        return;
    }
    ASSERT_TRUE(message.has_value()) << c.line << ": " << message.error();
    EXPECT_EQ(message->is_request(), c.kind == Kind::Request) << c.line;
    std::string out;
    write_message(out, *message);
    // The written form shows which members were kept. For example,
    // {"method":5,"id":3,"result":[1]} loses the non-string method and reads as a response,
    // written as {"result":[1],"id":3}.
    EXPECT_EQ(out, c.written) << c.line;
}

// The id cases mark the accepted range: 18446744073709551615 (2^64−1) reads, while one more, a
// negative, a fraction, an exponent or a boolean each fail. The positional array form needs five
// elements, so the four-element array fails.
INSTANTIATE_TEST_SUITE_P(
    Lines, EnvelopeRead,
    ::testing::Values(
        // a null id reads as no id: a notification
        ReadCase{R"({"jsonrpc":"2.0","method":"x","id":null})", Kind::Request, R"({"jsonrpc":"2.0","method":"x"})"},
        ReadCase{R"({"method":"x"})", Kind::Request, R"({"method":"x"})"},
        ReadCase{R"({"jsonrpc":"1.0","method":"x","id":1})", Kind::Request, R"({"jsonrpc":"1.0","method":"x","id":1})"},
        ReadCase{R"({"version":"v","method":"","id":"q"})", Kind::Request, R"({"version":"v","method":"","id":"q"})"},
        ReadCase{R"({"jsonrpc":2,"method":"x"})", Kind::Fails, ""},
        ReadCase{R"({"jsonrpc":"2.0","method":"x","id":-1})", Kind::Fails, ""},
        ReadCase{R"({"jsonrpc":"2.0","method":"x","id":1.5})", Kind::Fails, ""},
        ReadCase{R"({"jsonrpc":"2.0","method":"x","id":1e3})", Kind::Fails, ""},
        ReadCase{R"({"jsonrpc":"2.0","method":"x","id":18446744073709551616})", Kind::Fails, ""},
        ReadCase{R"({"jsonrpc":"2.0","method":"x","id":true})", Kind::Fails, ""},
        ReadCase{R"({"jsonrpc":"2.0","method":"x","id":18446744073709551615})", Kind::Request,
                 R"({"jsonrpc":"2.0","method":"x","id":18446744073709551615})"},
        ReadCase{R"({"method":"x","id":""})", Kind::Request, R"({"method":"x","id":""})"},
        // bad params fail only the request reading
        ReadCase{R"({"jsonrpc":"2.0","method":"x","params":5,"id":3})", Kind::Response, R"({"jsonrpc":"2.0","id":3})"},
        ReadCase{R"({"method":5,"id":3,"result":[1]})", Kind::Response, R"({"result":[1],"id":3})"},
        ReadCase{R"({"method":"x","params":[],"id":1})", Kind::Request, R"({"method":"x","params":[],"id":1})"},
        ReadCase{R"({"method":"x","params":{}})", Kind::Request, R"({"method":"x","params":{}})"},
        ReadCase{R"({"method":"x","params":null})", Kind::Request, R"({"method":"x"})"},
        // generic objects come out in ascending key order, a repeated key keeping its last value
        ReadCase{R"({"method":"x","params":{"b":1,"a":{"z":0,"y":2},"b":3}})", Kind::Request,
                 R"({"method":"x","params":{"a":{"y":2,"z":0},"b":3}})"},
        ReadCase{R"({"method":"x","unknown":{"deep":[1,2]},"id":2})", Kind::Request, R"({"method":"x","id":2})"},
        ReadCase{R"({"jsonrpc":"2.0","result":null,"id":"a"})", Kind::Response,
                 R"({"jsonrpc":"2.0","result":null,"id":"a"})"},
        ReadCase{R"({"jsonrpc":"2.0","id":"a"})", Kind::Response, R"({"jsonrpc":"2.0","id":"a"})"},
        ReadCase{R"({"result":1,"error":{"code":-1,"message":"m"},"id":4})", Kind::Response,
                 R"({"result":1,"error":{"code":-1,"message":"m"},"id":4})"},
        ReadCase{R"({"id":1,"id":2,"method":"x"})", Kind::Fails, ""},
        // a repeated "method" fails only the request reading
        ReadCase{R"({"method":"x","method":"y","id":5})", Kind::Response, R"({"id":5})"},
        ReadCase{R"({})", Kind::Response, R"({})"}, ReadCase{R"([])", Kind::Fails, ""},
        ReadCase{R"(5)", Kind::Fails, ""},
        ReadCase{R"(["2.0",null,"x",null,7])", Kind::Request, R"({"jsonrpc":"2.0","method":"x","id":7})"},
        ReadCase{R"(["2.0",null,"x",null])", Kind::Fails, ""},
        ReadCase{R"(["2.0",null,{"a":1},null,"r"])", Kind::Response, R"({"jsonrpc":"2.0","result":{"a":1},"id":"r"})"},
        // what may follow the value
        ReadCase{"{\"method\":\"x\"} \t\r", Kind::Request, R"({"method":"x"})"},
        ReadCase{R"({"method":"x"} x)", Kind::Fails, ""}, ReadCase{R"({"method":"x"}{})", Kind::Fails, ""},
        ReadCase{"", Kind::Fails, ""}, ReadCase{"   ", Kind::Fails, ""},
        // error objects
        ReadCase{R"({"error":{"code":-32601,"message":"nope","extra":1},"id":7})", Kind::Response,
                 R"({"error":{"code":-32601,"message":"nope"},"id":7})"},
        ReadCase{R"({"error":{"code":5,"message":"m","data":null}})", Kind::Response,
                 R"({"error":{"code":5,"message":"m"}})"},
        ReadCase{R"({"error":{"code":-2147483648,"message":"m","data":{"b":[true],"a":"\""}}})", Kind::Response,
                 R"({"error":{"code":-2147483648,"message":"m","data":{"a":"\"","b":[true]}}})"},
        ReadCase{R"({"error":[-1,"m","d"]})", Kind::Response, R"({"error":{"code":-1,"message":"m","data":"d"}})"},
        ReadCase{R"({"error":null,"id":1})", Kind::Response, R"({"id":1})"},
        ReadCase{R"({"error":{"code":2147483648,"message":"m"}})", Kind::Fails, ""},
        ReadCase{R"({"error":{"code":1.5,"message":"m"}})", Kind::Fails, ""},
        ReadCase{R"({"error":{"code":"x","message":"m"}})", Kind::Fails, ""},
        ReadCase{R"({"error":{"code":1}})", Kind::Fails, ""},
        ReadCase{R"({"error":{"code":1,"message":"m","code":2}})", Kind::Fails, ""},
        ReadCase{R"({"error":"boom"})", Kind::Fails, ""},
        // nesting beyond the budget is a failed line, not a crash
        ReadCase{R"({"method":"x","params":)" + nested_arrays(5000) + "}", Kind::Fails, ""},
        ReadCase{R"({"method":"x","params":)" + nested_arrays(100) + "}", Kind::Request,
                 R"({"method":"x","params":)" + nested_arrays(100) + "}"},
        // invalid UTF-8 inside a string and lone surrogate escapes are refused by the reader
        ReadCase{"{\"method\":\"\xff\"}", Kind::Fails, ""}, ReadCase{R"({"method":"\ud800"})", Kind::Fails, ""}));

// Every line with one byte removed or repeated, read by both routes: what the fast route reads, the exact route
// reads alike.
TEST(EnvelopeRead, EditedLinesReadAlikeByBothRoutes) {
    // These lines cover a nested notification, array params with an escaped string id, the largest
    // id, error data with unsorted keys, a repeated id beside both method and result, and the
    // positional array form.
    const std::string lines[] = {
        R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"b":1,"a":[true,null]}}})",
        R"({"jsonrpc":"2.0","method":"m","params":[1,-2,0.5],"id":"a\"b"})",
        R"({"jsonrpc":"2.0","result":{"stopReason":"end_turn"},"id":18446744073709551615})",
        R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"nope","data":{"z":1,"a":2}},"id":7})",
        R"({"id":1,"method":"x","id":2,"result":null})",
        R"(["2.0",null,"x",{"p":[]},7])",
    };
    // One reader is reused across every edited line, so anything it keeps from one read must not
    // change the result of the next.
    json::Reader reader;
    for (const std::string& line : lines) {
        // Each position yields two edits: the byte removed and the byte repeated. For "ab" at 0
        // these are "b" and "aab".
        for (std::size_t at = 0; at < line.size(); ++at) {
            for (const std::string& edited :
                 {line.substr(0, at) + line.substr(at + 1), line.substr(0, at + 1) + line.substr(at)}) {
                auto fast = read_message_fast(reader, edited, false);
                // As in the parameterised test, only lines the fast route answers are compared. A
                // declined line has nothing to check.
                if (fast) {
                    EXPECT_EQ(describe(*fast), describe(read_message_exact(edited))) << edited;
                }
            }
        }
    }
}

// A message built by a constructor, paired with the exact bytes write_message must produce.
struct WriteCase {
    Message message;
    std::string written;
};

class EnvelopeWrite : public ::testing::TestWithParam<WriteCase> {};

// Members left as nullopt are omitted entirely rather than written as null. Constructors add
// "jsonrpc":"2.0", while a default Response{} writes "{}" with no members at all.
TEST_P(EnvelopeWrite, WritesCompactJsonWithAbsentMembersLeftOut) {
    std::string out;
    write_message(out, GetParam().message);
    EXPECT_EQ(out, GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Constructors, EnvelopeWrite,
    ::testing::Values(
        WriteCase{Request::make("x", std::nullopt, std::nullopt), R"({"jsonrpc":"2.0","method":"x"})"},
        WriteCase{Request::make("session/cancel", Params(json::Object{{"sessionId", "s\n1"}}), std::nullopt),
                  R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s\n1"}})"},
        WriteCase{Request::make("m", Params(json::Array{1, -2, 0.5}), Id("a\"b")),
                  R"({"jsonrpc":"2.0","method":"m","params":[1,-2,0.5],"id":"a\"b"})"},
        WriteCase{Response::success(json::Object{}, Id(std::uint64_t{4})), R"({"jsonrpc":"2.0","result":{},"id":4})"},
        WriteCase{Response::success(json::Value(), Id("k")), R"({"jsonrpc":"2.0","result":null,"id":"k"})"},
        WriteCase{Response::failure(Error::parse_error(), std::nullopt),
                  R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}})"},
        WriteCase{Response::failure(Error::internal_with_data("x"), Id(std::uint64_t{7})),
                  R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error","data":"x"},"id":7})"},
        WriteCase{Response{}, "{}"}));

// Only an array or an object can become Params. Null, string, number and boolean values give
// Error::parse_error().
TEST(Params, FromValueAcceptsOnlyArraysAndObjects) {
    EXPECT_TRUE(Params::from_value(json::Array{})->is_array());
    EXPECT_TRUE(Params::from_value(json::Object{})->is_object());
    for (auto value : {json::Value(), json::Value("s"), json::Value(3), json::Value(true)}) {
        auto params = Params::from_value(value);
        EXPECT_FALSE(params.has_value());
        // EXPECT_FALSE does not stop the test, so this skip keeps error() from being called on a
        // Params that unexpectedly holds a value.
        if (params.has_value()) continue;
        EXPECT_EQ(params.error(), Error::parse_error());
    }
}

}  // namespace
}  // namespace tavo::jsonrpc
