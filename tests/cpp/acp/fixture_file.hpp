// Reads one of the JSONL fixture files under tests/fixtures/acp: one JSON document a line, blank
// lines skipped. A line that does not parse, or a missing or empty file, fails the calling test.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace acp::fixtures {

inline std::vector<json::Value> load_jsonl(const std::string& file) {
    std::ifstream in(std::string(ACP_FIXTURE_DIR) + "/" + file);
    EXPECT_TRUE(in.good()) << file;
    std::vector<json::Value> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        auto v = json::parse(line);
        EXPECT_TRUE(v.has_value()) << file << ": " << line;
        if (v) lines.push_back(std::move(*v));
    }
    EXPECT_FALSE(lines.empty()) << file;
    return lines;
}

}  // namespace acp::fixtures
