// Throughput of the JSON reader and writer on lines shaped like an agent's traffic.
// Prints MB/s and lines/s per line kind and operation, the reader's fast and exact paths beside Python's json.loads
// on the same lines, with their ratios; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "json/reader.hpp"

#include "python_json.hpp"
#include "timing.hpp"

namespace {

// name labels each printed row; line is one complete JSON-RPC line as it would arrive.
struct Sample {
    const char* name;
    std::string line;
};

std::vector<Sample> samples() {
    std::vector<Sample> out;
    out.push_back(
        {"message_chunk",
         R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess_01J9ZK4Q7X2M5N8P3R6T",)"
         R"("update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Let me look at )"
         R"(the failing test first; the assertion on line 42 compares \"expected\" with the parsed value."}}}})"});
    out.push_back(
        {"tool_call_update",
         R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess_01J9ZK4Q7X2M5N8P3R6T",)"
         R"("update":{"sessionUpdate":"tool_call_update","toolCallId":"call_7f3a9c2e","status":"completed",)"
         R"("title":"Read src/parser/lexer.cpp","kind":"read","locations":[{"path":"/home/dev/project/src/parser/lexer.cpp",)"
         R"("line":120}],"rawInput":{"file_path":"/home/dev/project/src/parser/lexer.cpp","offset":100,"limit":60},)"
         R"("content":[{"type":"content","content":{"type":"text","text":"   100\tstd::optional<Token> Lexer::next() {\n)"
         R"(   101\t  skip_whitespace();\n   102\t  if (pos_ >= src_.size()) return std::nullopt;\n   103\t  char c = src_[pos_];\n)"
         R"(   104\t  switch (c) {\n   105\t    case '(': return single(TokenKind::LParen);\n   106\t    case ')': return )"
         R"(single(TokenKind::RParen);\n   107\t    case '\"': return string_literal();\n   108\t    default: break;\n)"
         R"(   109\t  }\n   110\t  if (is_digit(c)) return number();\n   111\t  return identifier();\n   112\t}\n"}}],)"
         R"("_meta":{"durationMs":12.5,"cached":false}}}})"});
    // A response rather than a notification, with a string id placed after the result.
    out.push_back({"prompt_response",
                   R"({"jsonrpc":"2.0","result":{"stopReason":"end_turn","usage":{"inputTokens":18342,)"
                   R"("outputTokens":911,"totalTokens":19253,"cachedReadTokens":16000}},)"
                   R"("id":"4f0b8e1c-2a7d-4c55-9e0a-7b3d2f61c9a8"})"});
    return out;
}

void report(const char* sample, const char* op, std::size_t bytes, double seconds) {
    std::printf("%-18s %-24s %6zu B  %9.1f MB/s  %11.0f lines/s\n", sample, op, bytes,
                static_cast<double>(bytes) / seconds / 1e6, 1.0 / seconds);
}

}  // namespace

int main() {
    std::printf("json_bench: reader and writer throughput (compact lines)\n");
    const auto all = samples();
    std::vector<std::string> lines;
    for (const Sample& s : all) lines.push_back(s.line);
    // python[i] belongs to all[i] by position. The vector is empty when Python could not be run or
    // printed a different count of rates, which the i < python.size() test below handles.
    const std::vector<double> python = python_json::loads_per_second(lines);
    // One reader is reused for every fast-path parse of every sample.
    json::Reader reader;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Sample& s = all[i];
        // These exact parses also feed the write and to_value rows below, which dereference them
        // unchecked and rely on the check that follows.
        const auto value = json::parse_exact(s.line);
        const auto buffered = json::parse_buffered_exact(s.line);
        // All four parses must succeed, otherwise the program exits with status 1 and prints
        // nothing further.
        if (!value || !buffered || !reader.fast_parse(s.line) || !reader.fast_parse_buffered(s.line)) {
            std::printf("%s: sample does not parse on both paths\n", s.name);
            return 1;
        }
        const std::size_t bytes = s.line.size();
        // As the line transport hands lines over: in a buffer with the reader's padding after them.
        std::vector<char> padded(bytes + json::read_padding);
        std::copy(s.line.begin(), s.line.end(), padded.begin());
        const std::string_view in_place(padded.data(), bytes);
        // Being volatile, every store to sink must happen, so no timed parse or write can be
        // dropped as unused.
        volatile std::size_t sink = 0;

        // The four parse times are kept as numbers rather than printed at once, because the ratio
        // line needs all of them.
        const double fast =
            timing::best_seconds_per_call([&] { sink = sink + reader.parse(in_place, true)->is_object(); });
        const double fast_buffered =
            timing::best_seconds_per_call([&] { sink = sink + reader.parse_buffered(in_place, true)->is_object(); });
        const double exact =
            timing::best_seconds_per_call([&] { sink = sink + json::parse_exact(s.line)->is_object(); });
        const double exact_buffered =
            timing::best_seconds_per_call([&] { sink = sink + json::parse_buffered_exact(s.line)->is_object(); });
        report(s.name, "parse (fast path)", bytes, fast);
        report(s.name, "parse_buffered (fast)", bytes, fast_buffered);
        report(s.name, "parse (exact path)", bytes, exact);
        report(s.name, "parse_buffered (exact)", bytes, exact_buffered);
        // exact / fast compares two seconds-per-call figures, and 1 / fast / python[i] compares a
        // rate with Python's rate. For example, fast at 1 µs against json.loads at 200000 lines/s
        // prints 1000000 / 200000 = 5.0x.
        if (i < python.size()) {
            // Turns Python's lines per second back into seconds per line, so report derives MB/s
            // the same way as for the other rows.
            report(s.name, "Python json.loads", bytes, 1.0 / python[i]);
            std::printf(
                "%-18s ratios: fast/exact %.1fx (buffered %.1fx); fast/json.loads %.1fx (buffered %.1fx); "
                "exact/json.loads %.1fx\n",
                s.name, exact / fast, exact_buffered / fast_buffered, 1.0 / fast / python[i],
                1.0 / fast_buffered / python[i], 1.0 / exact / python[i]);
        } else {
            std::printf("%-18s ratios: fast/exact %.1fx (buffered %.1fx); no Python to compare with\n", s.name,
                        exact / fast, exact_buffered / fast_buffered);
        }

        std::string out;
        // Reserving twice the input size keeps buffer growth out of the timed writes whenever the
        // output stays within that size.
        out.reserve(bytes * 2);
        report(s.name, "write", bytes, timing::seconds_per_call([&] {
                   // clear keeps the capacity, so repeated writes reuse the same storage.
                   out.clear();
                   json::write(out, *value);
                   sink = sink + out.size();
               }));
        report(s.name, "write_buffered", bytes, timing::seconds_per_call([&] {
                   out.clear();
                   json::write(out, *buffered);
                   sink = sink + out.size();
               }));
        // Converts the already parsed buffered tree into a value tree, timed with no parsing at
        // all.
        report(s.name, "to_value", bytes,
               timing::seconds_per_call([&] { sink = sink + buffered->to_value().is_object(); }));
    }

    // Floats on their own: the layout step runs for every float written.
    std::vector<double> floats;
    // Each value equals i × 0.371, for example 1.113 for i = 3, so every value after the first has
    // fractional digits, and i = 0 gives 0.
    for (int i = 0; i < 1000; ++i) floats.push_back(i * 0.37 + 1e-3 * i);
    std::string out;
    double per_batch = timing::seconds_per_call([&] {
        out.clear();
        for (double d : floats) json::write_float(out, d);
    });
    // per_batch covers 1000 writes, so size / per_batch / 1e6 is millions of floats per second;
    // for example, 50 µs per batch prints 20.0.
    std::printf("%-18s %-16s %9.1f M floats/s\n", "floats", "write_float",
                static_cast<double>(floats.size()) / per_batch / 1e6);
    return 0;
}
