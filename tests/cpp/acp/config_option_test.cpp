// Session configuration options: the order in which an option's checks fail, the open category,
// the flat or grouped values, and the text handed to Python.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "acp/config_option.hpp"
#include "json/json.hpp"

namespace acp {
namespace {

// One table row for `run`. With `kind` set, `expect` need only occur somewhere in the error
// message, so "`id`" pins a missing id without the whole sentence. With `kind` empty, `expect`
// must equal the whole text that to_text writes back.
struct Case {
    const char* name;
    const char* input;
    std::optional<ErrorKind> kind;  // nullopt: reads
    const char* expect;             // the error must mention this, or the text written back
};

// Reads each case from a generic value and, as a config_option_update does, buffered.
void run(const Case& c) {
    // Names the row in any failure, since every row shares this one body.
    SCOPED_TRACE(c.name);
    // Every row's input is well-formed JSON; what is under test is reading the parsed value, not
    // the parser.
    const json::Value v = json::parse(c.input).value();
    // Both reader paths are held to the one row, so the buffered and the value reader cannot drift
    // apart in check order or output without a failure naming which path differed.
    for (bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "buffered" : "value");
        auto r =
            buffered ? from_buffered<SessionConfigOption>(json::Buffered::from(v)) : from_value<SessionConfigOption>(v);
        if (c.kind) {
            EXPECT_FALSE(r);
            // Skipping on an unexpected success keeps r.error() from being read on a result that
            // holds a value.
            if (r) continue;
            EXPECT_EQ(r.error().kind, *c.kind) << r.error().message;
            EXPECT_NE(r.error().message.find(c.expect), std::string::npos) << r.error().message;
        } else {
            // gtest evaluates the streamed message only when the expectation fails, that is when r
            // holds an error, so r.error() is read just then; the continue below guards to_text
            // the same way.
            EXPECT_TRUE(r) << r.error().message;
            if (!r) continue;
            // to_text writes members in declared order whatever the input order: the first row of
            // ReadsAndWritesBack gives options first and id last, and gets id, name, type,
            // currentValue, options back.
            EXPECT_EQ(to_text(*r), c.expect);
        }
    }
}

// The rows fix which check reports when several would fail. id comes first: the third row also has
// a bad type and options of 5, yet it reports `id`. Then come name, a mistyped own member,
// category and type, and then the select's currentValue before options. A number for type is taken
// as a variant index, and 0 reads as select in ReadsAndWritesBack. So 1 is an InvalidValue quoting
// 1, while -1 and true are InvalidType.
TEST(ConfigOption, OrderOfChecks) {
    // Options take one shape across the whole list, all values or all groups. A list mixing the
    // two, a null, one group without its group id, or a value given as a two-element array all
    // fail as a NoVariant of SessionConfigSelectOptions. An option given as an array is refused
    // outright.
    const Case cases[] = {
        {"not an object", R"("mode")", ErrorKind::InvalidType, "struct SessionConfigOption"},
        {"array form refused", R"(["id","name",null,null,null])", ErrorKind::InvalidType, "struct SessionConfigOption"},
        {"id missing even when everything else is wrong too", R"({"name":"N","type":"toggle","options":5})",
         ErrorKind::MissingField, "`id`"},
        {"name missing before type", R"({"id":"i","type":"toggle"})", ErrorKind::MissingField, "`name`"},
        {"own member mistyped before type", R"({"id":"i","name":3,"type":"toggle"})", ErrorKind::InvalidType,
         "a string"},
        {"bad category before type", R"({"id":"i","name":"N","category":5,"type":"toggle"})", ErrorKind::NoVariant,
         "data did not match any variant of untagged enum SessionConfigOptionCategory"},
        {"type missing", R"({"id":"i","name":"N","currentValue":"v","options":[]})", ErrorKind::MissingField, "`type`"},
        {"type names no variant", R"({"id":"i","name":"N","type":"toggle","currentValue":"v","options":[]})",
         ErrorKind::UnknownVariant, "`select`"},
        {"type 1", R"({"id":"i","name":"N","type":1,"currentValue":"v","options":[]})", ErrorKind::InvalidValue, "1"},
        {"type -1", R"({"id":"i","name":"N","type":-1,"currentValue":"v","options":[]})", ErrorKind::InvalidType,
         "variant identifier"},
        {"type true", R"({"id":"i","name":"N","type":true,"currentValue":"v","options":[]})", ErrorKind::InvalidType,
         "variant identifier"},
        {"type before the select's members", R"({"id":"i","name":"N","type":"toggle","options":null})",
         ErrorKind::UnknownVariant, "toggle"},
        {"currentValue missing before options", R"({"id":"i","name":"N","type":"select"})", ErrorKind::MissingField,
         "`currentValue`"},
        {"options missing", R"({"id":"i","name":"N","type":"select","currentValue":"v"})", ErrorKind::MissingField,
         "`options`"},
        {"currentValue mistyped", R"({"id":"i","name":"N","type":"select","currentValue":1,"options":[]})",
         ErrorKind::InvalidType, "a string"},
        {"options neither values nor groups",
         R"({"id":"i","name":"N","type":"select","currentValue":"v","options":[{"value":"a","name":"A"},{"group":"g","name":"G","options":[]}]})",
         ErrorKind::NoVariant, "data did not match any variant of untagged enum SessionConfigSelectOptions"},
        {"options null", R"({"id":"i","name":"N","type":"select","currentValue":"v","options":null})",
         ErrorKind::NoVariant, "SessionConfigSelectOptions"},
        {"group lacking its id",
         R"({"id":"i","name":"N","type":"select","currentValue":"v","options":[{"group":"g","name":"G","options":[]},{"name":"H","options":[]}]})",
         ErrorKind::NoVariant, "SessionConfigSelectOptions"},
        {"value in a two-element array",
         R"({"id":"i","name":"N","type":"select","currentValue":"v","options":[["a","A"]]})", ErrorKind::NoVariant,
         "SessionConfigSelectOptions"},
        {"meta of the wrong type",
         R"({"id":"i","name":"N","type":"select","currentValue":"v","options":[],"_meta":[]})", ErrorKind::InvalidType,
         "a map"},
    };
    for (const Case& c : cases) run(c);
}

// Undeclared members are dropped at every level: extra, x, and the group members carried on a
// value. _meta keeps its content but is written with keys ascending, so {"b":1,"a":0} comes back
// as {"a":0,"b":1}. A type given as 0 comes back as "select".
TEST(ConfigOption, ReadsAndWritesBack) {
    // Category is open: a string of any text, other case and empty included, is kept as given. A
    // one-key map with a null value, as {"model":null}, is written as its key. A value array is
    // read by position as value, name, description, _meta: ["b","B","d",{}] comes back as an
    // object with all four, and null places are left out.
    const Case cases[] = {
        {"plain select",
         R"({"options":[{"value":"a","name":"A"}],"currentValue":"b","type":"select","name":"N","id":"i"})",
         {},
         R"({"id":"i","name":"N","type":"select","currentValue":"b","options":[{"value":"a","name":"A"}]})"},
        {"null description and category are left out",
         R"({"id":"i","name":"N","description":null,"category":null,"type":"select","currentValue":"v","options":[]})",
         {},
         R"({"id":"i","name":"N","type":"select","currentValue":"v","options":[]})"},
        {"type as variant number",
         R"({"id":"i","name":"N","type":0,"currentValue":"v","options":[]})",
         {},
         R"({"id":"i","name":"N","type":"select","currentValue":"v","options":[]})"},
        {"thought_level",
         R"({"id":"i","name":"N","category":"thought_level","type":"select","currentValue":"v","options":[]})",
         {},
         R"({"id":"i","name":"N","category":"thought_level","type":"select","currentValue":"v","options":[]})"},
        {"category as a map",
         R"({"id":"i","name":"N","category":{"model":null},"type":"select","currentValue":"v","options":[]})",
         {},
         R"({"id":"i","name":"N","category":"model","type":"select","currentValue":"v","options":[]})"},
        {"category in other case",
         R"({"id":"i","name":"N","category":"Mode","type":"select","currentValue":"v","options":[]})",
         {},
         R"({"id":"i","name":"N","category":"Mode","type":"select","currentValue":"v","options":[]})"},
        {"empty category",
         R"({"id":"i","name":"N","category":"","type":"select","currentValue":"v","options":[]})",
         {},
         R"({"id":"i","name":"N","category":"","type":"select","currentValue":"v","options":[]})"},
        {"values carrying group members stay values",
         R"({"id":"i","name":"N","type":"select","currentValue":"v","options":[{"value":"a","name":"A","group":"g","options":[]}]})",
         {},
         R"({"id":"i","name":"N","type":"select","currentValue":"v","options":[{"value":"a","name":"A"}]})"},
        {"groups",
         R"({"id":"i","name":"N","type":"select","currentValue":"v","options":[{"group":"g","name":"G","options":[{"value":"a","name":"A","description":"d","x":1}],"_meta":{"b":1,"a":0}}]})",
         {},
         R"({"id":"i","name":"N","type":"select","currentValue":"v","options":[{"group":"g","name":"G","options":[{"value":"a","name":"A","description":"d"}],"_meta":{"a":0,"b":1}}]})"},
        {"value arrays",
         R"({"id":"i","name":"N","type":"select","currentValue":"v","options":[["a","A",null,null],["b","B","d",{}]]})",
         {},
         R"({"id":"i","name":"N","type":"select","currentValue":"v","options":[{"value":"a","name":"A"},{"value":"b","name":"B","description":"d","_meta":{}}]})"},
        {"undeclared members dropped",
         R"({"id":"i","name":"N","extra":{"deep":[1]},"type":"select","currentValue":"v","options":[],"_meta":{"k":null}})",
         {},
         R"({"id":"i","name":"N","type":"select","currentValue":"v","options":[],"_meta":{"k":null}})"},
    };
    for (const Case& c : cases) run(c);
    // Every other category shape fails as NoVariant. That covers a number, a boolean, an array, a
    // map whose key names no category (speed), a map whose value is not null (1 or {}), and a map
    // of two keys.
    const Case bad_categories[] = {
        {"number", R"({"id":"i","name":"N","category":1,"type":"select","currentValue":"v","options":[]})",
         ErrorKind::NoVariant, "SessionConfigOptionCategory"},
        {"boolean", R"({"id":"i","name":"N","category":true,"type":"select","currentValue":"v","options":[]})",
         ErrorKind::NoVariant, "SessionConfigOptionCategory"},
        {"array", R"({"id":"i","name":"N","category":["mode"],"type":"select","currentValue":"v","options":[]})",
         ErrorKind::NoVariant, "SessionConfigOptionCategory"},
        {"map of another key",
         R"({"id":"i","name":"N","category":{"speed":null},"type":"select","currentValue":"v","options":[]})",
         ErrorKind::NoVariant, "SessionConfigOptionCategory"},
        {"map with a value",
         R"({"id":"i","name":"N","category":{"mode":1},"type":"select","currentValue":"v","options":[]})",
         ErrorKind::NoVariant, "SessionConfigOptionCategory"},
        {"map with an empty object",
         R"({"id":"i","name":"N","category":{"mode":{}},"type":"select","currentValue":"v","options":[]})",
         ErrorKind::NoVariant, "SessionConfigOptionCategory"},
        {"map of two",
         R"({"id":"i","name":"N","category":{"mode":null,"model":null},"type":"select","currentValue":"v","options":[]})",
         ErrorKind::NoVariant, "SessionConfigOptionCategory"},
    };
    for (const Case& c : bad_categories) run(c);
}

// config_options_json joins each option's text into one array, [] for none, and escapes again what
// the reader unescaped (the name's newline and quotes). A list read fails as a whole when any
// element fails, here the second option, which lacks options.
TEST(ConfigOption, ListsAndTheirText) {
    EXPECT_EQ(config_options_json({}), "[]");
    auto one_bad = from_value<std::vector<SessionConfigOption>>(
        json::parse(
            R"([{"id":"a","name":"A","type":"select","currentValue":"x","options":[]},{"id":"b","name":"B","type":"select","currentValue":"x"}])")
            .value());
    ASSERT_FALSE(one_bad);
    EXPECT_EQ(one_bad.error().kind, ErrorKind::MissingField);
    auto list = from_value<std::vector<SessionConfigOption>>(
        json::parse(
            R"([{"id":"a","name":"A\n\"q\"","type":"select","currentValue":"x","options":[]},{"id":"b","name":"B","type":"select","currentValue":"y","options":[]}])")
            .value());
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_EQ(config_options_json(*list),
              R"([{"id":"a","name":"A\n\"q\"","type":"select","currentValue":"x","options":[]},)"
              R"({"id":"b","name":"B","type":"select","currentValue":"y","options":[]}])");
    // A buffered input from text keeps repeats: a repeated option member fails there.
    auto dup = from_text<SessionConfigOption>(
        R"({"id":"a","id":"b","name":"A","type":"select","currentValue":"x","options":[]})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().kind, ErrorKind::DuplicateField);
    // The same holds for the tag: type given twice fails as DuplicateField even though both copies
    // say select.
    auto dup_type = from_text<SessionConfigOption>(
        R"({"id":"a","name":"A","type":"select","type":"select","currentValue":"x","options":[]})");
    ASSERT_FALSE(dup_type);
    EXPECT_EQ(dup_type.error().kind, ErrorKind::DuplicateField);
}

}  // namespace
}  // namespace acp
