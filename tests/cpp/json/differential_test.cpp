// The fast path against the exact path on generated lines and on mutations of them: whatever the fast path
// accepts reads as the exact path's tree, and the combined reader's result, errors included, is always the
// exact path's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"

#include "read_paths.hpp"

namespace {

using read_paths::describe;

// Builds random but always valid JSON lines from a seeded std::mt19937_64, so one seed always
// yields the same sequence of lines and a failing line can be reproduced.
class LineGenerator {
public:
    // The tests seed it with 20261212 and 7, so each run draws the same lines.
    explicit LineGenerator(std::uint64_t seed) : rng_(seed) {}

    // One document; `doubtful` is set when it holds something the fast path is allowed to refuse (an integer
    // beyond 64 bits).
    std::string line(bool& doubtful) {
        // Reset first; only a number draw from kBeyond64 sets it, and nothing clears it again
        // until the next line.
        doubtful = false;
        std::string out;
        // Whitespace before and after the top-level value checks that both paths skip it alike.
        space(out);
        value(out, 0, doubtful);
        space(out);
        return out;
    }

private:
    // Uniform in [0, n-1], so callers pass n of at least 1; pick(3) gives 0, 1 or 2.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    // True for 0 to percent-1 out of 100 outcomes, so chance(20) holds on 20 of 100.
    bool chance(int percent) { return pick(100) < static_cast<std::size_t>(percent); }

    void space(std::string& out) {
        // The empty entry fills three of seven slots, so most gaps hold no whitespace; the others
        // mix space, tab, CR and LF.
        static constexpr const char* kSpaces[] = {"", "", "", " ", "\t", "\r\n", "  \n "};
        out += kSpaces[pick(std::size(kSpaces))];
    }

    void value(std::string& out, int depth, bool& doubtful) {
        // Kinds 0 to 4 are scalars, 5 an array and 6 an object; from depth 6 on only scalars can
        // be drawn, so a generated line nests at most six containers deep.
        const std::size_t kinds = depth >= 6 ? 5 : 7;
        switch (pick(kinds)) {
        case 0:
            // Literals take one of seven slots, numbers and strings two each.
            out += (const char*[]){"null", "true", "false"}[pick(3)];
            return;
        case 1:
        case 2:
            number(out, doubtful);
            return;
        case 3:
        case 4:
            string(out);
            return;
        case 5: {
            out += '[';
            // Zero to five elements; n of 0 writes "[]".
            const std::size_t n = pick(6);
            for (std::size_t i = 0; i < n; ++i) {
                // Commas go only between elements, never after the last, so the array stays valid.
                if (i) out += ',';
                space(out);
                value(out, depth + 1, doubtful);
                space(out);
            }
            out += ']';
            return;
        }
        default: {
            out += '{';
            // Zero to six members drawn from eight keys, so a key often repeats within one object.
            const std::size_t n = pick(7);
            for (std::size_t i = 0; i < n; ++i) {
                if (i) out += ',';
                space(out);
                // Few distinct keys, so repeats are common; "_meta" sorts before lower-case keys, "\xc3\xa9" after all.
                string(out, (const char*[]){"a", "b", "_meta", "z", "ab", "", "a\\u0000", "\xc3\xa9"}[pick(8)]);
                space(out);
                out += ':';
                space(out);
                value(out, depth + 1, doubtful);
            }
            out += '}';
            return;
        }
        }
    }

    // Writes one number text and sets `doubtful` only for integers beyond both 64-bit ranges.
    void number(std::string& out, bool& doubtful) {
        static constexpr const char* kEdges[] = {"0",
                                                 "-0",
                                                 "1",
                                                 "-1",
                                                 "9223372036854775807",
                                                 "9223372036854775808",
                                                 "-9223372036854775808",
                                                 "18446744073709551615",
                                                 "-0.0",
                                                 "0.0",
                                                 "1e0",
                                                 "1E+2",
                                                 "2.5e-3",
                                                 "1e308",
                                                 "4.9e-324",
                                                 "1e-400",
                                                 "2.2250738585072011e-308",
                                                 "0.1",
                                                 "123456789012345678901234567890e-20",
                                                 "3.14159265358979323846264338327950288419716939937510"};
        static constexpr const char* kBeyond64[] = {"18446744073709551616", "-9223372036854775809",
                                                    "100000000000000000000000"};
        // Five branches: a fixed edge text, a signed 64-bit integer, an unsigned one of random
        // width, a double from random bits, or a short decimal with an optional exponent.
        switch (pick(5)) {
        case 0:
            out += kEdges[pick(std::size(kEdges))];
            return;
        case 1:
            // Only this branch writes integers that fit neither uint64 nor int64, and it flags the
            // line so the test allows a fast-path refusal.
            if (chance(20)) {
                out += kBeyond64[pick(std::size(kBeyond64))];
                doubtful = true;
            } else {
                // Casting a full 64-bit draw covers the whole int64 range, negatives included.
                json::write_int(out, static_cast<std::int64_t>(rng_()));
            }
            return;
        case 2:
            // Shifting by 0 to 63 spreads magnitudes: a shift of 63 leaves 0 or 1, a shift of 0
            // the full uint64 range.
            json::write_uint(out, rng_() >> pick(64));
            return;
        case 3: {
            // Any finite double, from its bits.
            double d;
            // Redraws while the bits are an infinity or NaN, since write_float has no finite JSON
            // text for them.
            do {
                std::uint64_t bits = rng_();
                std::memcpy(&d, &bits, sizeof d);
            } while (!std::isfinite(d));
            json::write_float(out, d);
            return;
        }
        default:
            // Integer part 0 to 999 and fraction digits 0 to 99999, for example "12.345" or "0.7".
            out += std::to_string(pick(1000));
            out += '.';
            out += std::to_string(pick(100000));
            // Exponents reach at most 305, so the largest value, about 999.99999e305, stays below
            // the largest double and the number remains finite.
            if (chance(50)) out += (const char*[]){"e", "E", "e-", "e+"}[pick(4)] + std::to_string(pick(306));
            return;
        }
    }

    void string(std::string& out, const char* fixed = nullptr) {
        out += '"';
        if (fixed) {
            out += fixed;
        } else {
            // Every piece is a valid escape or a valid raw byte sequence, so any concatenation is
            // still a legal string body.
            static constexpr const char* kPieces[] = {"a",
                                                      "text ",
                                                      "\\\"",
                                                      "\\\\",
                                                      "\\/",
                                                      "\\b\\f\\n\\r\\t",
                                                      "\\u0000",
                                                      "\\u00e9",
                                                      "\\u20AC",
                                                      "\xc3\xa9",
                                                      "\xe2\x82\xac",
                                                      "\xf0\x9f\x98\x80",
                                                      "\\ud83d\\ude00",
                                                      "\\uDBFF\\uDFFF",
                                                      "\x7f",
                                                      "{[,:]}",
                                                      "\\u001f"};
            // Zero to seven pieces; zero writes the empty string "".
            const std::size_t n = pick(8);
            for (std::size_t i = 0; i < n; ++i) out += kPieces[pick(std::size(kPieces))];
        }
        out += '"';
    }

    // Shared by every draw, so the order of calls fixes what each seed produces.
    std::mt19937_64 rng_;
};

// Small edits of a line, biased towards the bytes that matter to a JSON reader.
std::string mutate(std::string line, std::mt19937_64& rng) {
    // Same uniform draw as LineGenerator::pick, over the caller's engine.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    // A plain char array with no terminator, so `sizeof kBytes` is its element count.
    static constexpr char kBytes[] = {'"',  '\\', '{',  '}', '[', ']', ',',    ':',    '0',    '-',    'e',    '.',
                                      '\0', ' ',  '\n', 'u', 'D', 'n', '\x01', '\xff', '\xc3', '\xed', '\xa0', '\x80'};
    // A position in [0, size-1], or 0 for an empty line, so insert and resize stay in range.
    const std::size_t at = line.empty() ? 0 : pick(line.size());
    switch (pick(7)) {
    case 0:
        if (!line.empty()) line[at] = kBytes[pick(sizeof kBytes)];
        break;
    case 1:
        // Inserts before `at`; on an empty line the byte becomes the whole line.
        line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), kBytes[pick(sizeof kBytes)]);
        break;
    case 2:
        // Removes one to three bytes; std::string::erase clamps the count at the end of the line.
        if (!line.empty()) line.erase(at, 1 + pick(3));
        break;
    case 3:
        // Truncates to `at` bytes; at 0 the line becomes empty.
        line.resize(at);
        break;
    case 4:
        // Prefixes three fixed bytes, the same ones the edge lines place before "{}".
        line = "\xEF\xBB\xBF" + line;
        break;
    case 5:
        // std::string("\0", 1) is needed because a plain "\0" literal reads as an empty C string;
        // half the time "{}" follows the NUL.
        line += std::string("\0", 1) + (pick(2) ? "" : "{}");
        break;
    default: {
        // Wrapped just inside or just beyond the nesting budget.
        const std::size_t depth = json::max_depth - 2 + pick(4);
        line = std::string(depth, '[') + line + std::string(depth, ']');
        break;
    }
    }
    return line;
}

// Compares both trees' fast path and combined reading with the exact path; returns whether the fast path
// accepted the generic reading.
bool check(json::Reader& reader, const std::string& line) {
    const auto exact = json::parse_exact(line);
    const auto exact_buffered = json::parse_buffered_exact(line);
    // The fast readers return an empty optional on refusal, which is allowed; only what they
    // accept must match the exact tree.
    const auto fast = reader.fast_parse(line);
    const auto fast_buffered = reader.fast_parse_buffered(line);
    if (fast) {
        EXPECT_EQ(describe(fast), describe(exact)) << line;
    }
    if (fast_buffered) {
        EXPECT_EQ(describe(fast_buffered), describe(exact_buffered)) << line;
    }
    // Both fast readers must accept or refuse the same text.
    EXPECT_EQ(fast.has_value(), fast_buffered.has_value()) << line;

    read_paths::Padded padded(line);
    // Padded input with padded=true must give the unpadded fast result, refusals included.
    EXPECT_EQ(describe(reader.fast_parse(padded.view(), true)), describe(fast)) << line;
    // The combined readers must reproduce the exact result, errors included, on both unpadded and
    // padded input.
    EXPECT_EQ(describe(reader.parse(line)), describe(exact)) << line;
    EXPECT_EQ(describe(reader.parse_buffered(padded.view(), true)), describe(exact_buffered)) << line;

    // A top-level object's members, values generic: the buffered tree's members with their values converted, and
    // nothing left over from the reader's earlier inputs.
    if (auto members = reader.fast_parse_members(padded.view(), true)) {
        EXPECT_TRUE(fast_buffered && fast_buffered->is_object()) << line;
        if (fast_buffered && fast_buffered->is_object()) {
            const auto& expected = fast_buffered->as_object();
            EXPECT_EQ(members->size(), expected.size()) << line;
            // Bounded by the smaller size, since a size mismatch is already reported above.
            for (std::size_t i = 0; i < std::min(members->size(), expected.size()); ++i) {
                EXPECT_EQ((*members)[i].key, expected[i].key) << line;
                // Compared as written text, since the members hold generic values while the
                // buffered tree's values must first be converted.
                EXPECT_EQ(json::to_string((*members)[i].value), json::to_string(expected[i].value.to_value())) << line;
            }
        }
    } else {
        // A refusal is allowed only where the buffered fast path also refused or the top level is
        // not an object.
        EXPECT_FALSE(fast_buffered && fast_buffered->is_object()) << line;
    }
    return fast.has_value();
}

TEST(JsonDifferential, GeneratedLinesReadAlikeOnBothPaths) {
    LineGenerator generator(20261212);
    // One reader serves all 3000 lines, so state carried between calls is exercised.
    json::Reader reader;
    int refused = 0;
    for (int i = 0; i < 3000; ++i) {
        bool doubtful = false;
        const std::string line = generator.line(doubtful);
        // Generated lines are valid by construction, so the exact path must accept every one.
        ASSERT_TRUE(json::parse_exact(line)) << line;
        const bool accepted = check(reader, line);
        // The fast path must carry the ordinary lines, or it would be a fast path in name only.
        if (!doubtful) {
            EXPECT_TRUE(accepted) << line;
        }
        // Adds 1 for each refusal, doubtful lines included.
        refused += !accepted;
    }
    // Refusals must stay under a third of the 3000 lines.
    EXPECT_LT(refused, 1000);
}

TEST(JsonDifferential, MutatedLinesReadAlikeOnBothPaths) {
    LineGenerator generator(7);
    std::mt19937_64 rng(11);
    json::Reader reader;
    for (int i = 0; i < 3000; ++i) {
        bool doubtful = false;
        std::string line = generator.line(doubtful);
        // One to three chained edits; the result may be valid or not, and check only requires both
        // paths to agree.
        for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) line = mutate(std::move(line), rng);
        check(reader, line);
    }
}

TEST(JsonDifferential, EdgeLinesReadAlikeOnBothPaths) {
    using namespace std::string_literals;
    json::Reader reader;
    // The edge lines mix nesting at and past the budget, numbers outside every range, surrogate
    // escapes, NUL bytes, a prefix and trailing text.
    const std::string lines[] = {
        R"({"a":{}})",  // first: an empty object while the reader's scratch space is still unallocated
        "-0",
        "[-0,-0.0,0e0,-0e-0]",
        "1e400",
        "-1e400",
        "1e-400",
        "18446744073709551616",
        "-9223372036854775809",
        "123456789012345678901234567890",
        R"({"a":1,"a":2,"_meta":{},"a":3})",
        R"("\ud800")",
        R"("\udc00")",
        R"("\uDBFF\uDFFF")",
        "\xEF\xBB\xBF{}",
        "{}\0"s,
        "1\0 "s,
        R"("\u0000")",
        "[" + std::string(127, '[') + "]",
        std::string(127, '[') + std::string(127, ']'),
        std::string(128, '[') + std::string(128, ']'),
        std::string(129, '{'),
        "\"\xed\xa0\x80\"",
        "\"\xf4\x90\x80\x80\"",
        " \t\r\n1\n",
        "\f1",
        "nul",
        "[1,]"};
    for (const std::string& line : lines) check(reader, line);
    // A repeated key's dropped value still counts towards the nesting budget.
    const std::string dropped_deep = R"({"a":)" + std::string(127, '[') + std::string(127, ']') + R"(,"a":1})";
    check(reader, dropped_deep);
    // The combined reader must refuse it even though the deep value is later replaced.
    EXPECT_FALSE(reader.parse(dropped_deep));
    // Deepest accepted nesting is read by the fast path itself.
    EXPECT_TRUE(reader.fast_parse(std::string(127, '[') + std::string(127, ']')));
}

TEST(JsonDifferential, ReaderKeepsWorkingAfterLargeAndFailedInputs) {
    json::Reader reader;
    std::string big = "[";
    // 200000 elements of up to seven bytes each make an input of about 1.4 MB.
    for (int i = 0; i < 200000; ++i) big += i ? ",\"item\"" : "\"item\"";
    big += "]";
    check(reader, big);
    // Dropping the closing ']' leaves unfinished input after a large read; both paths must report
    // the same error.
    check(reader, big.substr(0, big.size() - 1));
    // After the large and failed inputs, the fast path must still accept a small object.
    EXPECT_TRUE(check(reader, R"({"small":true})"));
    std::string wide = "{";
    // i % 700 yields keys k0 to k699, so k0 to k299 appear twice among the 1000 members.
    for (int i = 0; i < 1000; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i % 700) + "\":" + std::to_string(i);
    wide += "}";
    EXPECT_TRUE(check(reader, wide));
    // A repeated key whose values differ in kind must still be accepted and read alike.
    EXPECT_TRUE(check(reader, R"({"small":true,"small":[false]})"));
}

}  // namespace
