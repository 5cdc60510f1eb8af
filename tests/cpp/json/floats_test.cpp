// Float layout: shortest text that reads back exactly; ".0" on whole numbers; exponent form only
// outside [1e-5, 1e16).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "json/parse.hpp"
#include "json/write.hpp"

#include "read_paths.hpp"

namespace {

using JsonFloats = read_paths::ReadTest;

std::string float_text(double d) {
    std::string out;
    json::write_float(out, d);
    return out;
}

TEST_P(JsonFloats, Layout) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {5.0, "5.0"},
        {-3.0, "-3.0"},
        {0.25, "0.25"},
        {0.1, "0.1"},
        {1.5, "1.5"},
        {100.0, "100.0"},
        {123456.789, "123456.789"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
        // Upper threshold: below 1e16 plain, from 1e16 exponent form.
        {9007199254740993.0, "9007199254740992.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {-1e16, "-1e16"},
        {1.5e16, "1.5e16"},
        {1e21, "1e21"},
        {18446744073709551616.0, "1.8446744073709552e19"},
        {1.5e300, "1.5e300"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        // Lower threshold: from 1e-5 plain, below exponent form.
        {0.00001, "0.00001"},
        {0.000015, "0.000015"},
        {0.0000099, "9.9e-6"},
        {0.000001, "1e-6"},
        {2.5e-7, "2.5e-7"},
        {-1.25e-10, "-1.25e-10"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        // Not finite: no JSON form, written as null.
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.value;
}

TEST_P(JsonFloats, EveryWrittenFloatReadsBackExactlyAsAFloat) {
    // Random bit patterns cover every magnitude; a fixed seed keeps the run repeatable.
    std::mt19937_64 rng(20261212);
    int checked = 0;
    while (checked < 200'000) {
        const double d = std::bit_cast<double>(rng());
        if (!std::isfinite(d)) continue;
        ++checked;
        const std::string text = float_text(d);
        auto back = parse(text);
        ASSERT_TRUE(back) << text;
        ASSERT_TRUE(back->is_float()) << text;  // never looks like an integer
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back->as_float()), std::bit_cast<std::uint64_t>(d)) << text;
    }
}

TEST_P(JsonFloats, ReadFloatsAreWrittenInLayout) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"[1.0,1e3,5E0,0.50,-0e0,1E-7,12345678901234567890.0]", "[1.0,1000.0,5.0,0.5,-0.0,1e-7,1.2345678901234567e19]"},
        {"18446744073709551616", "1.8446744073709552e19"},
    };
    for (const Case& c : cases) {
        auto value = parse(c.in);
        EXPECT_TRUE(value) << value.error().text();
        if (!value) continue;
        EXPECT_EQ(json::to_string(*value), c.out);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, JsonFloats, read_paths::all(), read_paths::name);

}  // namespace
