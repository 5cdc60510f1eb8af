// Throughput of decoding the agent's "session/update" notifications, the hot path of a prompt
// turn: message chunks and tool-call updates, each as a single line and as a mixed stream; for the plainest chunks
// also the connection's direct reading of them from the parsed text.
// Prints MB/s and updates/s per sample and operation; asserts nothing.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "acp/session_notification.hpp"
#include "json/json.hpp"
#include "json/reader.hpp"

#include "timing.hpp"

namespace {

using Kind = acp::SessionUpdate::Kind;

struct Sample {
    const char* name;
    std::string params;  // the notification's params, as the connection layer reads them
};

std::vector<Sample> samples() {
    std::vector<Sample> out;
    out.push_back({"message_chunk",
                   R"({"sessionId":"sess_01J9ZK4Q7X2M5N8P3R6T","update":{"sessionUpdate":"agent_message_chunk",)"
                   R"("content":{"type":"text","text":"Let me look at the failing test first; the assertion on )"
                   R"(line 42 compares \"expected\" with the parsed value."}}})"});
    out.push_back({"short_chunk",
                   R"({"sessionId":"sess_01J9ZK4Q7X2M5N8P3R6T","update":{"sessionUpdate":"agent_message_chunk",)"
                   R"("content":{"type":"text","text":" the"}}})"});
    out.push_back(
        {"tool_call_update",
         R"({"sessionId":"sess_01J9ZK4Q7X2M5N8P3R6T","update":{"sessionUpdate":"tool_call_update",)"
         R"("toolCallId":"call_7f3a9c2e","status":"completed","title":"Read src/parser/lexer.cpp","kind":"read",)"
         R"("locations":[{"path":"/home/dev/project/src/parser/lexer.cpp","line":120}],)"
         R"("rawInput":{"file_path":"/home/dev/project/src/parser/lexer.cpp","offset":100,"limit":60},)"
         R"("content":[{"type":"content","content":{"type":"text","text":"   100\tstd::optional<Token> Lexer::next() {\n)"
         R"(   101\t  skip_whitespace();\n   102\t  if (pos_ >= src_.size()) return std::nullopt;\n   103\t  char c = src_[pos_];\n)"
         R"(   104\t  switch (c) {\n   105\t    case '(': return single(TokenKind::LParen);\n   106\t    case ')': return )"
         R"(single(TokenKind::RParen);\n   107\t    case '\"': return string_literal();\n   108\t    default: break;\n)"
         R"(   109\t  }\n   110\t  if (is_digit(c)) return number();\n   111\t  return identifier();\n   112\t}\n"}}],)"
         R"("_meta":{"durationMs":12.5,"cached":false}}})"});
    out.push_back({"tool_call_update_status",
                   R"({"sessionId":"sess_01J9ZK4Q7X2M5N8P3R6T","update":{"sessionUpdate":"tool_call_update",)"
                   R"("toolCallId":"call_7f3a9c2e","status":"in_progress"}})"});
    return out;
}

void report(const char* sample, const char* op, std::size_t bytes, double seconds, double updates = 1) {
    std::printf("%-24s %-18s %7zu B  %9.1f MB/s  %11.0f updates/s\n", sample, op, bytes,
                static_cast<double>(bytes) / seconds / 1e6, updates / seconds);
}

// The texts the client hands Python for a tool-call update: its contents and locations.
std::size_t write_tool_texts(const acp::SessionNotification& n, std::string& out) {
    const auto* update = n.update.get_if<Kind::ToolCallUpdate>();
    if (update == nullptr) return 0;
    out.clear();
    if (update->fields.content) acp::serialize_list(*update->fields.content, out);
    if (update->fields.locations) acp::serialize_list(*update->fields.locations, out);
    return out.size();
}

}  // namespace

int main() {
    std::printf("acp_updates_bench: decoding session/update params (parse = JSON text to value tree)\n");
    std::vector<Sample> all = samples();
    for (const Sample& s : all) {
        const auto value = json::parse(s.params);
        if (!value || !acp::SessionNotification::parse_params(*value)) {
            std::printf("%s: sample does not decode\n", s.name);
            return 1;
        }
        const std::size_t bytes = s.params.size();
        volatile std::size_t sink = 0;

        report(s.name, "decode", bytes, timing::seconds_per_call([&] {
                   sink = sink + acp::SessionNotification::parse_params(*value).has_value();
               }));
        report(s.name, "parse+decode", bytes, timing::seconds_per_call([&] {
                   auto v = json::parse(s.params);
                   sink = sink + acp::SessionNotification::parse_params(*v).has_value();
               }));
        json::Reader reader;
        acp::SessionNotification direct;
        if (acp::SessionNotification::read_plain_chunk(*reader.fast_parse_view(s.params), direct)) {
            // The connection's way with the plainest chunk: read straight from the parsed text, no value tree.
            report(s.name, "parse+read_direct", bytes, timing::seconds_per_call([&] {
                       acp::SessionNotification n;
                       auto view = reader.fast_parse_view(s.params);
                       sink = sink + acp::SessionNotification::read_plain_chunk(*view, n);
                   }));
        }
        const auto decoded = acp::SessionNotification::parse_params(*value);
        std::string out;
        if (decoded->update.kind() == Kind::ToolCallUpdate &&
            decoded->update.get<Kind::ToolCallUpdate>().fields.content) {
            report(s.name, "write_tool_texts", bytes,
                   timing::seconds_per_call([&] { sink = sink + write_tool_texts(*decoded, out); }));
        }
    }

    // A turn's stream as it arrives: mostly message chunks, with a tool-call update every tenth
    // line; parsed, decoded and (for tool calls) written out again, as the client does.
    std::vector<json::Value> stream;
    std::size_t stream_bytes = 0;
    for (int i = 0; i < 100; ++i) {
        const Sample& s = i % 10 == 9 ? all[2] : (i % 2 == 0 ? all[0] : all[1]);
        stream.push_back(*json::parse(s.params));
        stream_bytes += s.params.size();
    }
    std::string out;
    volatile std::size_t sink = 0;
    report("stream(90 chunks+10 tc)", "decode+write", stream_bytes, timing::seconds_per_call([&] {
               for (const json::Value& v : stream) {
                   auto n = acp::SessionNotification::parse_params(v);
                   sink = sink + write_tool_texts(*n, out);
               }
           }),
           static_cast<double>(stream.size()));
    return 0;
}
