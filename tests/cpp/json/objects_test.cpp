// Object member order and repeated keys: the generic value sorts and keeps the last value,
// the buffered value keeps input order and every repeat.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "json/json.hpp"

#include "read_paths.hpp"

namespace {

using JsonObjects = read_paths::ReadTest;

TEST_P(JsonObjects, ReadingOrdersKeysAndKeepsLastRepeat) {
    struct Case {
        const char* text;
        const char* generic;   // written back from the generic value
        const char* buffered;  // written back from the buffered value
    };
    const Case cases[] = {
        {R"({"b":1,"a":2})", R"({"a":2,"b":1})", R"({"b":1,"a":2})"},
        {R"({"a":1,"a":2})", R"({"a":2})", R"({"a":1,"a":2})"},
        {R"({"x":1,"a":true,"x":null,"m":0,"x":"last"})", R"({"a":true,"m":0,"x":"last"})",
         R"({"x":1,"a":true,"x":null,"m":0,"x":"last"})"},
        // Byte order: '_' (0x5F) and upper case sort before lower case; a prefix before its extensions.
        {R"({"sessionId":1,"_meta":2,"Z":3,"session":4})", R"({"Z":3,"_meta":2,"session":4,"sessionId":1})",
         R"({"sessionId":1,"_meta":2,"Z":3,"session":4})"},
        // Non-ASCII keys compare as unsigned bytes, so they sort after every ASCII key.
        {"{\"\xc3\xa9\":1,\"z\":2}", "{\"z\":2,\"\xc3\xa9\":1}", "{\"\xc3\xa9\":1,\"z\":2}"},
        // Repeats at depth, inside arrays.
        {R"([{"k":1,"k":2},{"j":[{"q":1,"p":2,"q":3}]}])", R"([{"k":2},{"j":[{"p":2,"q":3}]}])",
         R"([{"k":1,"k":2},{"j":[{"q":1,"p":2,"q":3}]}])"},
        {R"({})", R"({})", R"({})"},
    };
    for (const Case& c : cases) {
        auto generic = parse(c.text);
        EXPECT_TRUE(generic) << generic.error().text();
        if (!generic) continue;
        EXPECT_EQ(json::to_string(*generic), c.generic) << c.text;
        auto buffered = parse_buffered(c.text);
        EXPECT_TRUE(buffered) << buffered.error().text();
        if (!buffered) continue;
        EXPECT_EQ(json::to_string(*buffered), c.buffered) << c.text;
        // The buffered copy converts to the same generic value, by copy and by move.
        EXPECT_EQ(buffered->to_value(), *generic) << c.text;
        EXPECT_EQ(std::move(*buffered).to_value(), *generic) << c.text;
    }
}

TEST_P(JsonObjects, ManyMembersOutOfOrderWithRepeats) {
    // Past the small-object path: 40 keys written in reverse, each twice.
    std::string text = "{";
    for (int round = 0; round < 2; ++round) {
        for (int i = 39; i >= 0; --i) {
            if (text.size() > 1) text += ',';
            text += "\"k" + std::to_string(100 + i) + "\":" + std::to_string(round * 1000 + i);
        }
    }
    text += "}";
    auto value = parse(text);
    ASSERT_TRUE(value) << value.error().text();
    const json::Object& object = value->as_object();
    ASSERT_EQ(object.size(), 40u);
    int i = 0;
    for (const json::Member& m : object) {
        EXPECT_EQ(m.key, "k" + std::to_string(100 + i));
        EXPECT_EQ(m.value.as_uint(), static_cast<std::uint64_t>(1000 + i));
        ++i;
    }
    auto buffered = parse_buffered(text);
    ASSERT_TRUE(buffered);
    EXPECT_EQ(buffered->as_object().size(), 80u);
    EXPECT_EQ(buffered->as_object().front().key, "k139");
}

TEST_P(JsonObjects, BuildingObjects) {
    json::Object object{
        {"protocolVersion", 1}, {"clientInfo", json::Object{{"name", "x"}}}, {"a", nullptr}, {"a", "later"}};
    EXPECT_EQ(json::to_string(object), R"({"a":"later","clientInfo":{"name":"x"},"protocolVersion":1})");

    object.insert_or_assign("b", json::Array{1, -2, 2.5, true, "s"});
    object.insert_or_assign("protocolVersion", 2);
    EXPECT_EQ(json::to_string(object),
              R"({"a":"later","b":[1,-2,2.5,true,"s"],"clientInfo":{"name":"x"},"protocolVersion":2})");

    EXPECT_TRUE(object.erase("a"));
    EXPECT_FALSE(object.erase("a"));
    EXPECT_EQ(object.find("a"), nullptr);
    ASSERT_NE(object.find("protocolVersion"), nullptr);
    EXPECT_EQ(object.find("protocolVersion")->as_uint(), 2u);

    json::Value value(std::move(object));
    ASSERT_NE(value.find("clientInfo"), nullptr);
    EXPECT_EQ(value.find("clientInfo")->find("name")->as_string(), "x");
    EXPECT_EQ(json::Value("str").find("x"), nullptr);  // not an object
}

TEST_P(JsonObjects, BufferedFromGenericValueUsesKeyOrder) {
    auto value = parse(R"({"z":{"b":[1,{"d":0,"c":-1}],"a":1.5},"y":"s"})");
    ASSERT_TRUE(value);
    json::Buffered copied = json::Buffered::from(*value);
    EXPECT_EQ(json::to_string(copied), R"({"y":"s","z":{"a":1.5,"b":[1,{"c":-1,"d":0}]}})");
    json::Buffered moved = json::Buffered::from(json::Value(*value));
    EXPECT_EQ(moved, copied);
    EXPECT_EQ(copied.to_value(), *value);
    // Number kinds survive both ways.
    EXPECT_TRUE(copied.as_object()[1].value.as_object()[0].value.is_float());
}

TEST_P(JsonObjects, EqualityIsStructural) {
    EXPECT_EQ(*parse(R"({"a":[1,2],"b":null})"), *parse(R"({"b":null,"a":[1,2]})"));
    EXPECT_NE(*parse(R"({"a":1})"), *parse(R"({"a":1.0})"));  // kinds differ
    EXPECT_NE(*parse_buffered(R"({"a":1,"b":2})"), *parse_buffered(R"({"b":2,"a":1})"));
}

INSTANTIATE_TEST_SUITE_P(Paths, JsonObjects, read_paths::all(), read_paths::name);

}  // namespace
