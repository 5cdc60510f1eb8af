// The reader tests run against both reading paths. `Path::fast` reads through json::parse (the fast path where
// it accepts, the exact path where it refuses) and checks on the way that whatever the fast path accepted, from a
// copied unpadded text and from a padded buffer, is the exact path's tree, and that the combined result, errors
// included, is the exact path's. `Path::exact` reads with the exact path alone.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/parse.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"

namespace read_paths {

enum class Path { fast, exact };

inline auto all() { return testing::Values(Path::fast, Path::exact); }
inline std::string name(const testing::TestParamInfo<Path>& info) {
    return info.param == Path::fast ? "Fast" : "Exact";
}

// A tree or an error as text that tells every difference apart: kinds and float bits show in the written form
// (1 and 1.0, 0.0 and -0.0), member order of a buffered tree too.
template <class Node>
std::string describe(const std::expected<Node, json::ParseError>& result) {
    if (!result) return "error: " + result.error().text();
    return "value: " + json::to_string(*result);
}
template <class Node>
std::string describe(const std::optional<Node>& result) {
    return result ? "value: " + json::to_string(*result) : "refused";
}

inline json::Reader& reader() {
    static json::Reader reader;
    return reader;
}

// `text` copied into a buffer followed by json::read_padding bytes of junk, which must not matter.
class Padded {
public:
    explicit Padded(std::string_view text) : bytes_(text.size() + json::read_padding, '}') {
        std::memcpy(bytes_.data(), text.data(), text.size());
        size_ = text.size();
    }
    std::string_view view() const { return {bytes_.data(), size_}; }

private:
    std::vector<char> bytes_;
    std::size_t size_;
};

template <class Node>
std::expected<Node, json::ParseError> read(Path path, std::string_view text) {
    constexpr bool generic = std::is_same_v<Node, json::Value>;
    std::expected<Node, json::ParseError> exact;
    if constexpr (generic) {
        exact = json::parse_exact(text);
    } else {
        exact = json::parse_buffered_exact(text);
    }
    if (path == Path::exact) return exact;

    const std::string copy(text);  // no readable bytes after it beyond what std::string happens to hold
    Padded padded(text);
    std::optional<Node> fast, fast_padded;
    std::expected<Node, json::ParseError> combined;
    if constexpr (generic) {
        fast = reader().fast_parse(copy);
        fast_padded = reader().fast_parse(padded.view(), /*padded=*/true);
        combined = json::parse(text);
    } else {
        fast = reader().fast_parse_buffered(copy);
        fast_padded = reader().fast_parse_buffered(padded.view(), /*padded=*/true);
        combined = json::parse_buffered(text);
    }
    if (fast) {
        EXPECT_EQ("value: " + json::to_string(*fast), describe(exact)) << "fast path on: " << text;
    }
    EXPECT_EQ(describe(fast_padded), describe(fast)) << "padded fast path on: " << text;
    EXPECT_EQ(describe(combined), describe(exact)) << text;
    return combined;
}

// Reader tests derive their suites from this fixture and read through parse() and parse_buffered().
class ReadTest : public testing::TestWithParam<Path> {
protected:
    std::expected<json::Value, json::ParseError> parse(std::string_view text) {
        return read<json::Value>(GetParam(), text);
    }
    std::expected<json::Buffered, json::ParseError> parse_buffered(std::string_view text) {
        return read<json::Buffered>(GetParam(), text);
    }
};

}  // namespace read_paths
