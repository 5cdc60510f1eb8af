// How numbers in JSON text are classified, by both readers.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>

#include "json/parse.hpp"
#include "json/write.hpp"

#include "read_paths.hpp"

namespace {

using JsonNumbers = read_paths::ReadTest;

// One case: the text, its expected kind and the expected value in the field for that kind; the
// other fields stay 0 and are never checked.
struct NumberCase {
    const char* text;
    json::Kind kind;
    std::uint64_t uint = 0;   // for Kind::UInt
    std::int64_t negint = 0;  // for Kind::NegInt
    double real = 0;          // for Kind::Float
};

// Parameterized over each case paired with each reading path.
class NumberTest : public testing::TestWithParam<std::tuple<NumberCase, read_paths::Path>> {};

TEST_P(NumberTest, ReadsKindAndValue) {
    const auto& [c, path] = GetParam();
    // Each case is read into both the generic and the buffered tree through the same path.
    auto value = read_paths::read<json::Value>(path, c.text);
    // Stops before dereferencing when the read failed.
    ASSERT_TRUE(value) << value.error().text();
    auto buffered = read_paths::read<json::Buffered>(path, c.text);
    ASSERT_TRUE(buffered) << buffered.error().text();
    EXPECT_EQ(value->kind(), c.kind);
    EXPECT_EQ(buffered->kind(), c.kind);
    switch (c.kind) {
    case json::Kind::UInt:
        EXPECT_EQ(value->as_uint(), c.uint);
        EXPECT_EQ(buffered->as_uint(), c.uint);
        break;
    case json::Kind::NegInt:
        EXPECT_EQ(value->as_negint(), c.negint);
        EXPECT_EQ(buffered->as_negint(), c.negint);
        break;
    case json::Kind::Float:
        // EXPECT_EQ compares doubles with ==, so 0.0 and -0.0 pass as equal here.
        EXPECT_EQ(value->as_float(), c.real);
        EXPECT_EQ(buffered->as_float(), c.real);
        break;
    default:
        // Every case in the table is a number kind, so this branch marks a table error.
        FAIL() << "not a number kind";
    }
}

constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();

// testing::Combine pairs the 17 cases with both paths, giving 34 instances.
INSTANTIATE_TEST_SUITE_P(
    Json, NumberTest,
    testing::Combine(
        testing::Values(
            NumberCase{"0", json::Kind::UInt, 0},
            NumberCase{"-0", json::Kind::UInt, 0},  // an integer that is not below zero
            NumberCase{"7", json::Kind::UInt, 7}, NumberCase{"18446744073709551615", json::Kind::UInt, kU64Max},
            NumberCase{"-1", json::Kind::NegInt, 0, -1},
            NumberCase{"-9223372036854775808", json::Kind::NegInt, 0, kI64Min},
            // Fraction or exponent: a float even when the value is whole.
            NumberCase{"1.0", json::Kind::Float, 0, 0, 1.0}, NumberCase{"1e3", json::Kind::Float, 0, 0, 1000.0},
            NumberCase{"1E+3", json::Kind::Float, 0, 0, 1000.0}, NumberCase{"2.5e-3", json::Kind::Float, 0, 0, 0.0025},
            NumberCase{"-0.0", json::Kind::Float, 0, 0, -0.0}, NumberCase{"-4.5", json::Kind::Float, 0, 0, -4.5},
            // Integers outside both 64-bit ranges become floats.
            NumberCase{"18446744073709551616", json::Kind::Float, 0, 0, 18446744073709551616.0},
            NumberCase{"-9223372036854775809", json::Kind::Float, 0, 0, -9223372036854775809.0},
            NumberCase{"1e308", json::Kind::Float, 0, 0, 1e308},
            NumberCase{"4.9e-324", json::Kind::Float, 0, 0, 4.9e-324},
            NumberCase{"1e-400", json::Kind::Float, 0, 0, 0.0}),  // underflow is finite: zero
        read_paths::all()));

TEST_P(JsonNumbers, NonFiniteAndMalformedNumbersAreRefused) {
    for (const char* text :
         {"1e400", "-1e400", "1e999", "NaN", "Infinity", "-Infinity", "01", "1.", ".5", "+1", "1e", "-", "0x10"}) {
        // Each text is refused as both a generic and a buffered tree.
        EXPECT_FALSE(parse(text)) << text;
        EXPECT_FALSE(parse_buffered(text)) << text;
    }
    // A 400-digit integer overflows every kind, including a double.
    std::string huge = "1" + std::string(400, '0');
    // Only the generic read is checked for this text.
    EXPECT_FALSE(parse(huge));
}

TEST_P(JsonNumbers, ConstructedValuesKeepTheirKind) {
    EXPECT_EQ(json::Value(5).kind(), json::Kind::UInt);
    // A zero int64 is not below zero, so it is stored as UInt like any non-negative integer.
    EXPECT_EQ(json::Value(std::int64_t{0}).kind(), json::Kind::UInt);
    // A negative int becomes NegInt.
    EXPECT_EQ(json::Value(-5).kind(), json::Kind::NegInt);
    EXPECT_EQ(json::Value(5.0).kind(), json::Kind::Float);
    EXPECT_EQ(json::Value(kU64Max).as_uint(), kU64Max);
    // Non-finite floats are never stored.
    EXPECT_TRUE(json::Value(std::numeric_limits<double>::infinity()).is_null());
    EXPECT_TRUE(json::Value(std::numeric_limits<double>::quiet_NaN()).is_null());
    EXPECT_TRUE(json::Buffered(-std::numeric_limits<double>::infinity()).is_null());
    // number_as_double reads a NegInt as a double.
    EXPECT_EQ(json::Value(-3).number_as_double(), -3.0);
}

}  // namespace

namespace {

TEST_P(JsonNumbers, IntegersAreWrittenInDecimal) {
    struct Case {
        json::Value value;
        const char* text;
    };
    // "-0" reads as UInt 0 and is written "0"; the array's three elements keep UInt, NegInt and
    // Float kinds, so only 3.0 keeps its ".0".
    const Case cases[] = {
        {json::Value(0), "0"},   {json::Value(kU64Max), "18446744073709551615"},
        {json::Value(-1), "-1"}, {json::Value(kI64Min), "-9223372036854775808"},
        {*parse("-0"), "0"},     {json::Value(json::Array{1u, -2, 3.0}), "[1,-2,3.0]"},
    };
    for (const Case& c : cases) EXPECT_EQ(json::to_string(c.value), c.text);
}

// Runs each JsonNumbers test once per path, named Fast and Exact.
INSTANTIATE_TEST_SUITE_P(Paths, JsonNumbers, read_paths::all(), read_paths::name);

}  // namespace
