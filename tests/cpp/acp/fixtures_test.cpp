// Realistic agent results, MCP server lists and content blocks from tests/fixtures/acp, each
// with the read or the failure it must give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acp/content_block.hpp"
#include "acp/mcp_server.hpp"
#include "acp/methods.hpp"
#include "json/json.hpp"
#include "fixture_file.hpp"

namespace acp {
namespace {

using fixtures::load_jsonl;

// An absent key, or one holding a non-string, gives an empty view, so a fixture without "expect"
// is compared with the empty string. The view points into v.
std::string_view str(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m != nullptr && m->is_string() ? std::string_view(m->as_string()) : std::string_view();
}

// The read record in declared order, or "parse_error".
template <class T>
std::string read_result(std::string_view method, const json::Value& result) {
    // On failure only the generic JSON-RPC parse error comes out of parse_result, and the check
    // below holds it to exactly that.
    auto r = parse_result<T>(method, result);
    if (!r) {
        EXPECT_EQ(r.error(), tavo::jsonrpc::Error::parse_error());  // no data, no reader text
        return "parse_error";
    }
    return to_text(*r);
}

TEST(Fixtures, AgentResults) {
    const auto cases = load_jsonl("results.jsonl");
    ASSERT_FALSE(cases.empty());
    for (const json::Value& c : cases) {
        SCOPED_TRACE(std::string(str(c, "name")));
        const std::string_view method = str(c, "method");
        const json::Value& result = *c.find("result");
        std::string got;
        // The method string picks the response type. An unknown method fails the row and leaves
        // got empty, so the compare below fails too unless the fixture has no expect.
        if (method == methods::initialize) {
            got = read_result<InitializeResponse>(method, result);
        } else if (method == methods::session_new) {
            got = read_result<NewSessionResponse>(method, result);
        } else if (method == methods::session_load) {
            got = read_result<LoadSessionResponse>(method, result);
        } else if (method == methods::session_set_mode) {
            got = read_result<SetSessionModeResponse>(method, result);
        } else if (method == methods::session_prompt) {
            got = read_result<PromptResponse>(method, result);
        } else {
            ADD_FAILURE() << "unknown method " << method;
        }
        EXPECT_EQ(got, str(c, "expect"));
    }
}

// Fixtures name error kinds in CamelCase. Each kind from value 0 through Syntax has its display
// name turned into that form by dropping spaces and upper-casing the first letter of each word. So
// a display name "missing field" would give "MissingField".
std::optional<ErrorKind> kind_named(std::string_view name) {
    for (int k = 0; k <= static_cast<int>(ErrorKind::Syntax); ++k) {
        const auto kind = static_cast<ErrorKind>(k);
        std::string spaced(kind_name(kind));
        std::string camel;
        bool up = true;
        for (char ch : spaced) {
            if (ch == ' ') {
                up = true;
                continue;
            }
            camel.push_back(up ? static_cast<char>(std::toupper(ch)) : ch);
            up = false;
        }
        if (camel == name) return kind;
    }
    // A name matching no kind fails the row; nullopt then equals no read kind, so the caller's
    // compare fails as well.
    ADD_FAILURE() << "unknown error kind " << name;
    return std::nullopt;
}

TEST(Fixtures, McpServerLists) {
    const auto cases = load_jsonl("mcp_servers.jsonl");
    ASSERT_FALSE(cases.empty());
    for (const json::Value& c : cases) {
        SCOPED_TRACE(std::string(str(c, "name")));
        auto servers = parse_mcp_servers(str(c, "text"));
        if (const json::Value* error = c.find("error")) {
            EXPECT_FALSE(servers);
            if (servers) continue;
            EXPECT_EQ(servers.error().kind, kind_named(error->as_string())) << servers.error().message;
            // For the untagged server variants the message itself is fixed, not just the kind.
            if (servers.error().kind == ErrorKind::NoVariant) {
                EXPECT_EQ(servers.error().message, "data did not match any variant of untagged enum McpServer");
            }
            continue;
        }
        EXPECT_TRUE(servers) << servers.error().message;
        if (!servers) continue;
        // Both sides go through to_string, so compact texts are compared and the fixture's own
        // spacing does not matter.
        EXPECT_EQ(json::to_string(to_value(*servers)), json::to_string(*c.find("expect")));
    }
}

// Every block is read as a session update carries it (buffered) and as the caller's content
// JSON (text, where the tag must be a string), then written in both forms.
TEST(Fixtures, ContentBlocks) {
    const auto cases = load_jsonl("content_blocks.jsonl");
    ASSERT_FALSE(cases.empty());
    for (const json::Value& c : cases) {
        SCOPED_TRACE(std::string(str(c, "name")));
        const json::Value& block = *c.find("block");
        // The same block is read twice: buffered from the value, and as the caller's text after
        // wrapping it in an array, the only top level parse_content_json takes.
        auto buffered = deserialize_content_block_buffered(json::Buffered::from(block));
        auto from_text = parse_content_json("[" + json::to_string(block) + "]");
        if (const json::Value* error = c.find("error")) {
            EXPECT_FALSE(buffered);
            if (buffered) continue;
            EXPECT_EQ(buffered.error().kind, kind_named(error->as_string())) << buffered.error().message;
            // text_error, when present, names a different kind expected from the text reader;
            // otherwise both readers must fail with the same kind.
            const json::Value* text_error = c.find("text_error");
            EXPECT_FALSE(from_text);
            if (from_text) continue;
            EXPECT_EQ(from_text.error().kind, kind_named((text_error ? text_error : error)->as_string()))
                << from_text.error().message;
            continue;
        }
        EXPECT_TRUE(buffered) << buffered.error().message;
        if (!buffered) continue;
        std::string text;
        buffered->serialize(text);
        EXPECT_EQ(text, str(c, "text"));
        EXPECT_EQ(json::to_string(buffered->serialize_to_value()), str(c, "value"));
        // A buffered_only block reads when buffered, but the text reader refuses it with
        // InvalidType, as it does the numeric tag in ContentJson.
        if (c.find("buffered_only") != nullptr) {
            EXPECT_FALSE(from_text);
            if (from_text) continue;
            EXPECT_EQ(from_text.error().kind, ErrorKind::InvalidType);
        } else {
            EXPECT_TRUE(from_text) << from_text.error().message;
            if (!from_text) continue;
            EXPECT_EQ(from_text->size(), 1u);
            if (from_text->size() != 1u) continue;
            // A block read from text must give the same value form as the buffered read.
            EXPECT_EQ(json::to_string((*from_text)[0].serialize_to_value()), str(c, "value"));
        }
    }
}

}  // namespace
}  // namespace acp
