// The caller's prompt content as JSON text: one array of content blocks and nothing else, read
// within the nesting budget.
#include <gtest/gtest.h>

#include <string>

#include "acp/content_block.hpp"
#include "json/json.hpp"

namespace acp {
namespace {

// A text block whose _meta nests `levels` arrays; with the content array and the block object
// the text opens levels + 3 containers.
std::string nested_block(std::size_t levels) {
    // With 124 levels the text opens 127 containers and reads; with 125 it opens 128 and fails as
    // Syntax, so the budget is 127.
    return R"([{"type":"text","text":"x","_meta":{"deep":)" + std::string(levels, '[') + std::string(levels, ']') +
           "}}]";
}

// White space around the array is allowed. Anything after the array, or an empty text, is a Syntax
// error. A lone block object and a numeric tag are each InvalidType. A repeated member fails even
// when both copies are equal, and one bad block fails the whole array.
TEST(ContentJson, WholeTextRules) {
    const struct {
        const char* name;
        std::string text;
        std::optional<ErrorKind> kind;
        // Rows that expect an error leave blocks at 0; it is compared only on success.
        std::size_t blocks = 0;
    } cases[] = {
        {"empty array", "[]", {}, 0},
        {"whitespace around", " \t\r\n[ {\"type\":\"text\",\"text\":\"a\"} ]\n", {}, 1},
        {"two blocks in order", R"([{"type":"text","text":"a"},{"type":"resource_link","name":"n","uri":"u"}])", {}, 2},
        {"empty text", "", ErrorKind::Syntax},
        {"a single object", R"({"type":"text","text":"a"})", ErrorKind::InvalidType},
        {"trailing text", "[] x", ErrorKind::Syntax},
        {"one bad element fails all", R"([{"type":"text","text":"a"},{"type":"text"}])", ErrorKind::MissingField},
        {"numeric tag", R"([{"type":0,"text":"a"}])", ErrorKind::InvalidType},
        {"duplicate tag even when equal", R"([{"type":"text","type":"text","text":"a"}])", ErrorKind::DuplicateField},
        {"duplicate member", R"([{"type":"text","text":"a","text":"b"}])", ErrorKind::DuplicateField},
        {"127 levels", nested_block(124), {}, 1},
        {"128 levels", nested_block(125), ErrorKind::Syntax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_content_json(c.text);
        if (c.kind) {
            EXPECT_FALSE(r);
            if (r) continue;
            EXPECT_EQ(r.error().kind, *c.kind) << r.error().message;
        } else {
            EXPECT_TRUE(r) << r.error().message;
            if (!r) continue;
            EXPECT_EQ(r->size(), c.blocks);
        }
    }
}

TEST(ContentJson, TextAndValueFormsOfEachVariant) {
    // The two writers differ only in order: declared with the tag first, or ascending keys.
    ResourceLink link;
    link.name = "n";
    link.uri = "u";
    // A size of 0 is still written, as "size":0 in both forms.
    link.size = 0;
    // Of these annotations, the empty audience is written as [] and the two empty optionals are
    // left out.
    link.annotations = Annotations{std::vector<Role>{}, std::nullopt, 5.0, std::nullopt};
    EmbeddedResource resource{std::nullopt,
                              EmbeddedResourceResource{BlobResourceContents{"b", "m", "u", json::Object{{"k", 1}}}},
                              json::Object{}};
    const struct {
        ContentBlock block;
        const char* text;
        const char* value;
    } cases[] = {
        {ContentBlock::text("a\u0001\"/"), R"({"type":"text","text":"a\u0001\"/"})",
         R"({"text":"a\u0001\"/","type":"text"})"},
        {ContentBlock{link},
         R"({"type":"resource_link","annotations":{"audience":[],"priority":5.0},"name":"n","size":0,"uri":"u"})",
         R"({"annotations":{"audience":[],"priority":5.0},"name":"n","size":0,"type":"resource_link","uri":"u"})"},
        {ContentBlock{resource},
         R"({"type":"resource","resource":{"blob":"b","mimeType":"m","uri":"u","_meta":{"k":1}},"_meta":{}})",
         R"({"_meta":{},"resource":{"_meta":{"k":1},"blob":"b","mimeType":"m","uri":"u"},"type":"resource"})"},
    };
    for (const auto& c : cases) {
        std::string text;
        // serialize writes the text form into the given string; the value form below, through
        // to_string, has keys ascending, nested objects included.
        c.block.serialize(text);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(json::to_string(c.block.serialize_to_value()), c.value);
    }
}

}  // namespace
}  // namespace acp
