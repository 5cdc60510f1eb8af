// The record engine on a few small records declared here, so that each rule is seen in
// isolation from the protocol's own records.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "acp/record.hpp"
#include "acp/record_table.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace acp {
namespace {

// LightBlue checks that the wire name "light_blue" and the display name "LightBlue" stay distinct.
enum class Color : std::uint8_t { Red, Green, LightBlue };
// Other sits at index 2, the fallback that Mood's definition below names.
enum class Mood : std::uint8_t { Calm, Busy, Other };

// The smallest record with an array form: elements are read in declared order x, y, _meta.
struct Point {
    std::int64_t x = 0;
    std::optional<std::int64_t> y;
    std::optional<json::Object> meta;
};

// Carries one member of each rule kind. The in-class default Color::Green matches the "green"
// written for an absent color.
struct Widget {
    std::string id;
    std::optional<std::string> title;
    Color color = Color::Green;
    std::vector<Point> points;
    std::optional<std::string> note;
    std::optional<json::Object> meta;
};

struct Circle {
    double radius = 0;
    std::optional<json::Object> meta;
};
struct Square {
    std::uint32_t side = 0;
    std::optional<Mood> mood;
};
// An internally tagged enum over Circle and Square, with the tag key "kind" given in its
// definition.
struct Shape {
    std::variant<Circle, Square> value;
};

// The flattened Shape shares Holder's object level: the name, the tag and the variant's members
// sit side by side.
struct Holder {
    std::string name;
    Shape shape;
    std::optional<json::Object> meta;
};

}  // namespace

// These declarations sit at acp scope, outside the unnamed namespace, after every test type is
// complete.
ACP_ENUM(Color);
ACP_ENUM(Mood);
ACP_RECORD(Point);
ACP_RECORD(Widget);
ACP_RECORD(Circle);
ACP_RECORD(Square);
ACP_TAGGED(Shape);
ACP_RECORD(Holder);

// Each pair gives the wire name, then the display name. null_unit accepts a string, or a one-key
// object whose value is null.
ACP_DEFINE_ENUM(Color, "Color", EnumRules::null_unit(), {"red", "Red"}, {"green", "Green"},
                {"light_blue", "LightBlue"});
// Any unknown name reads as index 2, Other. An empty-object value also counts as unit, but only on
// the buffered path, as UnitEnumerations shows.
ACP_DEFINE_ENUM(Mood, "Mood", EnumRules::null_or_empty_unit().falling_back_to(2), {"calm", "Calm"}, {"busy", "Busy"},
                {"other", "Other"});
ACP_DEFINE_RECORD(Point, "Point", required<&Point::x>("x"), optional<&Point::y>("y"), meta<&Point::meta>());
// WhenAbsent::Null writes an absent title as "title":null. An absent optional_defaulted note is
// omitted from the output, as the expected texts show.
ACP_DEFINE_RECORD(Widget, "Widget", required<&Widget::id>("id"), optional<&Widget::title>("title", WhenAbsent::Null),
                  defaulted<&Widget::color>("color"), defaulted<&Widget::points>("points"),
                  optional_defaulted<&Widget::note>("note"), meta<&Widget::meta>());
ACP_DEFINE_RECORD(Circle, "Circle", required<&Circle::radius>("radius"), meta<&Circle::meta>());
ACP_DEFINE_RECORD(Square, "Square", required<&Square::side>("side"), optional<&Square::mood>("mood"));
// The tag strings are matched by case. A numeric tag reads as the position in this list, so 0 is
// circle and 1 is square.
ACP_DEFINE_TAGGED(Shape, "Shape", "kind", {"circle", &Codec<Circle>::spec}, {"square", &Codec<Square>::spec});
// Holder has no array form; an array input fails with InvalidType.
ACP_DEFINE_RECORD(Holder, "Holder", required<&Holder::name>("name"), flatten<&Holder::shape>(), meta<&Holder::meta>());

namespace {

// value() assumes the text parses, which holds for the literals written here.
json::Value value_of(std::string_view text) { return json::parse(text).value(); }

// Reads `text` by the generic-value path and by the text path.
template <class T>
std::pair<Result<T>, Result<T>> both_paths(std::string_view text) {
    // The first result comes from the generic-value path, the second from the text path.
    return {from_value<T>(value_of(text)), from_text<T>(text)};
}

// `error` unset means the input must read, and `written` is then compared with to_text of the
// result.
struct Case {
    const char* name;
    const char* input;
    std::optional<ErrorKind> error;  // nullopt: reads
    const char* written = nullptr;   // the text form of what was read, when it reads
};

TEST(RecordEngine, ObjectAndArrayFormsOfOneRecord) {
    // Array inputs must have all six elements, because the last member, _meta, has no default. So
    // five elements fail, and seven fail too. A wrong-typed first element reports InvalidType
    // before any length check. A "y":null inside a point is written back without y.
    const Case cases[] = {
        {"minimal object takes the defaults",
         R"({"id":"w"})",
         {},
         R"({"id":"w","title":null,"color":"green","points":[]})"},
        {"undeclared keys of any value are skipped",
         R"({"zz":[1,{}],"id":"w","Id":null,"_x":{}})",
         {},
         R"({"id":"w","title":null,"color":"green","points":[]})"},
        {"null optional is absent",
         R"({"id":"w","title":null,"note":null,"_meta":null})",
         {},
         R"({"id":"w","title":null,"color":"green","points":[]})"},
        {"all members",
         R"({"_meta":{"b":1,"a":2},"note":"n","points":[{"x":-3,"y":null}],"color":"light_blue","title":"t","id":"w"})",
         {},
         R"({"id":"w","title":"t","color":"light_blue","points":[{"x":-3}],"note":"n","_meta":{"a":2,"b":1}})"},
        {"key differing in case is undeclared", R"({"ID":"w"})", ErrorKind::MissingField},
        {"defaulted member given null is read by its type", R"({"id":"w","color":null})", ErrorKind::InvalidType},
        {"defaulted list given null", R"({"id":"w","points":null})", ErrorKind::InvalidType},
        {"optional string of wrong type", R"({"id":"w","title":5})", ErrorKind::InvalidType},
        {"meta must be a map", R"({"id":"w","_meta":[]})", ErrorKind::InvalidType},
        {"meta given as a number", R"({"id":"w","_meta":1})", ErrorKind::InvalidType},
        {"empty meta is present",
         R"({"id":"w","_meta":{}})",
         {},
         R"({"id":"w","title":null,"color":"green","points":[],"_meta":{}})"},
        {"first failing list element fails the list", R"({"id":"w","points":[{"x":1},{"y":2},{"x":"3"}]})",
         ErrorKind::MissingField},
        {"not an object or array", R"("w")", ErrorKind::InvalidType},
        {"null record", "null", ErrorKind::InvalidType},
        // Array form: id, title, color, points, note, _meta.
        {"array with every member",
         R"(["w","t","red",[[1,2,null]],"n",{}])",
         {},
         R"({"id":"w","title":"t","color":"red","points":[{"x":1,"y":2}],"note":"n","_meta":{}})"},
        {"array one short of a non-default member", R"(["w","t","red",[],"n"])", ErrorKind::InvalidLength},
        {"array with a defaulted tail", R"(["w",null])", ErrorKind::InvalidLength},
        {"array one too long", R"(["w",null,"red",[],null,null,1])", ErrorKind::InvalidLength},
        {"array element of wrong type before the length check", R"([1,null,"red",[],null,null,1])",
         ErrorKind::InvalidType},
        {"empty array", "[]", ErrorKind::InvalidLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [from_v, from_t] = both_paths<Widget>(c.input);
        // Both paths must give the same outcome; SCOPED_TRACE adds the case name to any failure.
        for (const Result<Widget>* r : {&from_v, &from_t}) {
            if (c.error) {
                EXPECT_FALSE(r->has_value());
                // On an unexpected success, error() is not read.
                if (r->has_value()) continue;
                EXPECT_EQ(r->error().kind, *c.error) << r->error().message;
            } else {
                EXPECT_TRUE(r->has_value()) << r->error().message;
                if (!r->has_value()) continue;
                // to_text writes members in declared order; only the generic-value writer sorts
                // keys.
                EXPECT_EQ(to_text(**r), c.written);
            }
        }
    }
}

TEST(RecordEngine, ArrayFormReportsThePositionOfTheFirstMissingMemberWithoutDefault) {
    // id, title, color (default), points (default), note (default), _meta (optional, no default):
    // from three elements the reader passes over the defaults and stops at _meta, position 5.
    auto r = from_value<Widget>(value_of(R"(["w",null,"red"])"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidLength);
    // The message names the zero-based position of _meta, 5, among Widget's six elements.
    EXPECT_NE(r.error().message.find("invalid length 5"), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find("struct Widget with 6 elements"), std::string::npos);

    // Circle's array form has radius and _meta, so its message counts 2 elements.
    auto one = from_value<Circle>(value_of(R"([])"));
    ASSERT_FALSE(one);
    EXPECT_NE(one.error().message.find("struct Circle with 2 elements"), std::string::npos);
}

TEST(RecordEngine, MissingMembersAreReportedInDeclaredOrder) {
    // Holder declares name before its flattened shape: an input lacking both reports name.
    auto r = from_value<Holder>(value_of(R"({"radius":1})"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::MissingField);
    EXPECT_NE(r.error().message.find("`name`"), std::string::npos);
    // ...and the flattened enum's tag before its variant's members.
    auto t = from_value<Holder>(value_of(R"({"name":"h"})"));
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().message.find("`kind`"), std::string::npos) << t.error().message;
}

TEST(RecordEngine, RepeatedKeysWinSilentlyInValuesAndFailInText) {
    const char* text = R"({"id":"a","id":"b"})";
    // The value path keeps only the last of the repeated keys, so the record reads "b".
    auto v = from_value<Widget>(value_of(text));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->id, "b");
    auto t = from_text<Widget>(text);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, ErrorKind::DuplicateField);
    // A repeated undeclared key is still just skipped; a repeat inside _meta keeps the last.
    auto u = from_text<Widget>(R"({"x":1,"x":2,"id":"a","_meta":{"k":1,"k":2}})");
    ASSERT_TRUE(u) << u.error().message;
    EXPECT_EQ(to_text(*u), R"({"id":"a","title":null,"color":"green","points":[],"_meta":{"k":2}})");
    // Null does not hide a duplicate.
    EXPECT_EQ(from_text<Widget>(R"({"id":"a","note":null,"note":"n"})").error().kind, ErrorKind::DuplicateField);
}

// `buffered` selects from_buffered, the mode in which nested members are read, instead of
// from_value.
TEST(RecordEngine, UnitEnumerations) {
    struct EnumCase {
        const char* input;
        bool buffered;
        std::optional<ErrorKind> error;
        std::string_view read = {};
    };
    // A one-key object whose value is not null is InvalidType. An object with zero or two keys is
    // InvalidValue. An unknown name, including the display name "Red", is UnknownVariant.
    const EnumCase colors[] = {
        {R"("light_blue")", false, {}, "light_blue"},
        {R"({"green":null})", false, {}, "green"},
        {R"({"green":{}})", true, ErrorKind::InvalidType},  // this enum takes null only
        {R"({"green":1})", false, ErrorKind::InvalidType},
        {R"({})", false, ErrorKind::InvalidValue},
        {R"({"red":null,"green":null})", false, ErrorKind::InvalidValue},
        {R"({"blue":null})", false, ErrorKind::UnknownVariant},
        {R"("Red")", false, ErrorKind::UnknownVariant},
        {R"(0)", true, ErrorKind::InvalidType},
        {R"(null)", false, ErrorKind::InvalidType},
        {R"(["red"])", false, ErrorKind::InvalidType},
    };
    for (const EnumCase& c : colors) {
        SCOPED_TRACE(c.input);
        auto v = value_of(c.input);
        // json::Buffered::from wraps the parsed value so the buffered path reads it.
        auto r = c.buffered ? from_buffered<Color>(json::Buffered::from(v)) : from_value<Color>(v);
        if (c.error) {
            EXPECT_FALSE(r);
            if (r) continue;
            EXPECT_EQ(r.error().kind, *c.error) << r.error().message;
        } else {
            EXPECT_TRUE(r) << r.error().message;
            if (!r) continue;
            EXPECT_EQ(wire_name(*r), c.read);
        }
    }
    // Every unknown name falls back to Other, including "" and a differently cased "Busy". An
    // empty-object value counts as unit only when buffered, and only while empty.
    const EnumCase moods[] = {
        {R"("busy")", false, {}, "busy"},
        {R"("Busy")", false, {}, "other"},  // the fallback takes every unknown string
        {R"("")", false, {}, "other"},
        {R"({"weird":null})", false, {}, "other"},
        {R"({"busy":{}})", true, {}, "busy"},  // buffered: an empty object counts as unit
        {R"({"busy":{}})", false, ErrorKind::InvalidType},
        {R"({"busy":{"a":1}})", true, ErrorKind::InvalidType},
        {R"(3)", true, ErrorKind::InvalidType},
    };
    for (const EnumCase& c : moods) {
        SCOPED_TRACE(c.input);
        auto v = value_of(c.input);
        auto r = c.buffered ? from_buffered<Mood>(json::Buffered::from(v)) : from_value<Mood>(v);
        if (c.error) {
            EXPECT_FALSE(r);
            if (r) continue;
            EXPECT_EQ(r.error().kind, *c.error) << r.error().message;
        } else {
            EXPECT_TRUE(r) << r.error().message;
            if (!r) continue;
            EXPECT_EQ(wire_name(*r), c.read);
        }
    }
    // display_name returns the second string of the pair in the enum's definition.
    EXPECT_EQ(display_name(Color::LightBlue), "LightBlue");
}

TEST(RecordEngine, InternallyTaggedEnumerations) {
    struct TagCase {
        const char* input;
        bool buffered;
        std::optional<ErrorKind> error;
        const char* written = nullptr;
    };
    // Keys the variant does not declare are skipped, such as "radius" beside a square. The array
    // form puts the tag first: ["square",1,null] is full, so four elements is too long. A numeric
    // tag reads as a list position only when buffered: 1 gives square, 2 is out of range
    // (InvalidValue), and -1 and null are InvalidType. A radius of 2 is written as 2.0 because it
    // is a double.
    const TagCase cases[] = {
        {R"({"radius":2,"kind":"circle"})", false, {}, R"({"kind":"circle","radius":2.0})"},
        {R"({"kind":"square","side":3,"radius":"x"})", false, {}, R"({"kind":"square","side":3})"},
        {R"(["square",4,"busy"])", false, {}, R"({"kind":"square","side":4,"mood":"busy"})"},
        {R"({"kind":1,"side":3})", true, {}, R"({"kind":"square","side":3})"},
        {R"({"kind":1,"side":3})", false, ErrorKind::InvalidType},  // numbers only when buffered
        {R"({"kind":2,"side":3})", true, ErrorKind::InvalidValue},
        {R"({"kind":-1,"side":3})", true, ErrorKind::InvalidType},
        {R"({"kind":null,"side":3})", true, ErrorKind::InvalidType},
        {R"({"kind":"Circle","radius":1})", false, ErrorKind::UnknownVariant},
        {R"({"radius":1})", false, ErrorKind::MissingField},
        {R"([])", false, ErrorKind::MissingField},
        {R"(["square"])", false, ErrorKind::InvalidLength},
        {R"(["square",1,null,2])", false, ErrorKind::InvalidLength},
        {R"({"kind":"square"})", false, ErrorKind::MissingField},
        {R"("circle")", false, ErrorKind::InvalidType},
        // The variant's members are buffered: a unit enum beneath takes {"busy": {}}.
        {R"({"kind":"square","side":1,"mood":{"busy":{}}})", false, {}, R"({"kind":"square","side":1,"mood":"busy"})"},
    };
    for (const TagCase& c : cases) {
        SCOPED_TRACE(c.input);
        auto v = value_of(c.input);
        auto r = c.buffered ? from_buffered<Shape>(json::Buffered::from(v)) : from_value<Shape>(v);
        if (c.error) {
            EXPECT_FALSE(r);
            if (r) continue;
            EXPECT_EQ(r.error().kind, *c.error) << r.error().message;
        } else {
            EXPECT_TRUE(r) << r.error().message;
            if (!r) continue;
            EXPECT_EQ(to_text(*r), c.written);
        }
    }
    // Two tags fail in text even when they agree.
    EXPECT_EQ(from_text<Shape>(R"({"kind":"circle","kind":"circle","radius":1})").error().kind,
              ErrorKind::DuplicateField);
    // The generic-value writer sorts keys; the tag is just one of them.
    Shape s{Circle{1.5, json::Object{{"z", 1}}}};
    // to_value sorts keys, putting _meta before "kind".
    EXPECT_EQ(json::to_string(to_value(s)), R"({"_meta":{"z":1},"kind":"circle","radius":1.5})");
    // to_text writes the tag first, then the variant's members in declared order.
    EXPECT_EQ(to_text(s), R"({"kind":"circle","radius":1.5,"_meta":{"z":1}})");
}

TEST(RecordEngine, FlattenedMembersSeeOnlyWhatTheRecordDoesNotDeclare) {
    struct FlatCase {
        const char* input;
        std::optional<ErrorKind> error;
        const char* written = nullptr;
    };
    // Undeclared keys such as "extra" are skipped. A numeric tag is accepted beneath the flatten.
    // Holder's own members are checked before the tag, so a bad name wins over an unknown tag.
    const FlatCase cases[] = {
        {R"({"side":2,"name":"h","kind":"square","extra":1})", {}, R"({"name":"h","kind":"square","side":2})"},
        // The tag may be a number beneath a flattened member.
        {R"({"name":"h","kind":0,"radius":1,"_meta":{}})",
         {},
         R"({"name":"h","kind":"circle","radius":1.0,"_meta":{}})"},
        // The holder's own _meta is not the circle's.
        {R"({"name":"h","kind":"circle","radius":1,"_meta":{"a":1}})",
         {},
         R"({"name":"h","kind":"circle","radius":1.0,"_meta":{"a":1}})"},
        {R"({"name":5,"kind":"nope"})", ErrorKind::InvalidType},  // own members first
        {R"({"kind":"nope","name":"h"})", ErrorKind::UnknownVariant},
        {R"({"name":"h","kind":"square"})", ErrorKind::MissingField},
        {R"(["h","square",1,null])", ErrorKind::InvalidType},  // no array form
    };
    for (const FlatCase& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = from_value<Holder>(value_of(c.input));
        if (c.error) {
            EXPECT_FALSE(r);
            if (r) continue;
            EXPECT_EQ(r.error().kind, *c.error) << r.error().message;
        } else {
            EXPECT_TRUE(r) << r.error().message;
            if (!r) continue;
            EXPECT_EQ(to_text(*r), c.written);
        }
    }
    ASSERT_TRUE(from_value<Holder>(value_of(R"({"name":"h","kind":"circle","radius":1,"_meta":{"a":1}})")));
    // Holder declares _meta itself and consumes the key, so Holder's meta is present here.
    EXPECT_FALSE(
        from_value<Holder>(value_of(R"({"name":"h","kind":"circle","radius":1,"_meta":{"a":1}})"))->meta->empty());
    auto circle = std::get<Circle>(
        from_value<Holder>(value_of(R"({"name":"h","kind":"circle","radius":1,"_meta":{"a":1}})"))->shape.value);
    // The flattened circle never receives the _meta that Holder declared.
    EXPECT_FALSE(circle.meta.has_value());
}

// Variants are tried on the same input, and the first that reads wins. {"x":1,"radius":1} is a
// Point, since Point skips radius. {"y":1} fails both: Point lacks x and Circle lacks radius.
TEST(RecordEngine, UntaggedTriesEachVariantOnTheSameInput) {
    using Either = std::variant<Point, Circle>;
    struct UCase {
        const char* input;
        std::size_t index;  // 2: no variant
    };
    const UCase cases[] = {
        {R"({"x":1})", 0}, {R"({"radius":1})", 1}, {R"({"x":1,"radius":1})", 0}, {R"({"x":"1","radius":1})", 1},
        {R"({"y":1})", 2}, {R"([1.5,null])", 1},  // x must be an integer, so the array is a circle
        {R"(null)", 2},
    };
    for (const UCase& c : cases) {
        SCOPED_TRACE(c.input);
        json::Value v = value_of(c.input);
        Either out;
        Ctx ctx;
        // The first argument is the name used in the failure message, as the expected text shows.
        const bool ok = read_untagged("Either", Node(v), out, ctx);
        if (c.index == 2) {
            EXPECT_FALSE(ok);
            if (ok) continue;
            EXPECT_EQ(ctx.error.kind, ErrorKind::NoVariant);
            EXPECT_EQ(ctx.error.message, "data did not match any variant of untagged enum Either");
        } else {
            EXPECT_TRUE(ok) << ctx.error.message;
            if (!ok) continue;
            EXPECT_EQ(out.index(), c.index);
        }
        EXPECT_FALSE(ctx.buffered);  // the mode is restored
    }
}

TEST(RecordEngine, GenericValueWriterSortsAndFollowsTheAbsentRules) {
    Widget w;
    w.id = "w";
    // Absent title is written as null, absent note and _meta are omitted, and color and points are
    // always written.
    EXPECT_EQ(json::to_string(to_value(w)), R"({"color":"green","id":"w","points":[],"title":null})");
    w.meta = json::Object{};
    w.note = "n";
    EXPECT_EQ(json::to_string(to_value(w)),
              R"({"_meta":{},"color":"green","id":"w","note":"n","points":[],"title":null})");
}

TEST(RecordEngine, TextErrorsAreSyntaxErrors) {
    // The inputs are empty text, an unclosed object, trailing content and a trailing comma. Each
    // is a Syntax error, reported before any record rule applies.
    for (const char* text : {"", "{", R"({"id":"w"} x)", R"({"id":"w",})"}) {
        SCOPED_TRACE(text);
        auto r = from_text<Widget>(text);
        EXPECT_FALSE(r);
        if (r) continue;
        EXPECT_EQ(r.error().kind, ErrorKind::Syntax);
    }
}

}  // namespace
}  // namespace acp
