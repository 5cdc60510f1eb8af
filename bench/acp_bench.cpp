// Decoding throughput of realistic agent messages through the record engine's three reading
// paths: from a generic value (what the connection layer hands over), from a buffered value
// (beneath tagged enums and flattening) and from JSON text (texts that Python hands over).
// Each path is timed from the text, so the JSON reader is included; "read only" times the
// record read from an already parsed value. Prints messages/s and MB/s; asserts nothing.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "acp/content_block.hpp"
#include "acp/initialize.hpp"
#include "acp/prompt.hpp"
#include "acp/session.hpp"
#include "acp/session_notification.hpp"
#include "json/json.hpp"

#include "timing.hpp"

namespace {

// Rates come from seconds per call: bytes / seconds / 1e6 gives MB/s and 1 / seconds gives
// messages/s. For example, a 250-byte message at 2 µs per call prints 125.0 MB/s and 500000
// messages/s.
void report(const char* sample, const char* path, std::size_t bytes, double seconds) {
    std::printf("%-22s %-16s %6zu B  %9.1f MB/s  %11.0f messages/s\n", sample, path, bytes,
                static_cast<double>(bytes) / seconds / 1e6, 1.0 / seconds);
}

// Each timed call adds 1 for a successful read and 0 for a failed one, so the final figure sums
// the outcomes of every timed call on every path.
std::size_t sink = 0;  // printed at the end so that no read can be optimised away

// Times one record type T over five rows. Three rows parse the text on every call, and two read
// from trees parsed once beforehand, so subtracting a read-only row from its full row leaves
// roughly the JSON reader's share.
template <class T>
void bench(const char* sample, const std::string& text) {
    // Parsed once, outside any timing, only for the two read-only rows at the end.
    const json::Value value = json::parse(text).value();
    const json::Buffered buffered = json::parse_buffered(text).value();
    // A sample that does not read as T from a value or from text is reported and skipped, and no
    // figures are printed for it.
    if (!acp::from_value<T>(value) || !acp::from_text<T>(text)) {
        std::printf("%-22s does not read\n", sample);
        return;
    }
    // Each call parses the same text anew. It parsed once already before timing, which is why the
    // result is dereferenced without a check.
    report(sample, "value", text.size(), timing::seconds_per_call([&] {
               auto v = json::parse(text);
               sink += acp::from_value<T>(*v).has_value();
           }));
    report(sample, "buffered", text.size(), timing::seconds_per_call([&] {
               auto b = json::parse_buffered(text);
               sink += acp::from_buffered<T>(*b).has_value();
           }));
    // Here the text goes straight to the record engine, with no tree handed in by the caller.
    report(sample, "text", text.size(), timing::seconds_per_call([&] { sink += acp::from_text<T>(text).has_value(); }));
    // Reuses the value parsed before timing, so this row holds the record read alone.
    report(sample, "value, read only", text.size(),
           timing::seconds_per_call([&] { sink += acp::from_value<T>(value).has_value(); }));
    report(sample, "buffered, r. only", text.size(),
           timing::seconds_per_call([&] { sink += acp::from_buffered<T>(buffered).has_value(); }));
}

// The raw literal keeps the \" escapes inside the JSON string, so the reader has to unescape them
// while reading.
const char* const message_chunk =
    R"({"sessionId":"sess_01J9ZK4Q7X2M5N8P3R6T","update":{"sessionUpdate":"agent_message_chunk",)"
    R"("content":{"type":"text","text":"Let me look at the failing test first; the assertion on )"
    R"(line 42 compares \"expected\" with the parsed value."}}})";

// Carries a locations array, an untyped rawInput object, escaped tabs and newlines in the text,
// and a _meta object with a float and a boolean. It exercises far more of the record reader than
// the plain chunk does.
const char* const tool_call_update =
    R"({"sessionId":"sess_01J9ZK4Q7X2M5N8P3R6T","update":{"sessionUpdate":"tool_call_update",)"
    R"("toolCallId":"call_7f3a9c2e","status":"completed","title":"Read src/parser/lexer.cpp","kind":"read",)"
    R"("locations":[{"path":"/home/dev/project/src/parser/lexer.cpp","line":120}],)"
    R"("rawInput":{"file_path":"/home/dev/project/src/parser/lexer.cpp","offset":100,"limit":60},)"
    R"("content":[{"type":"content","content":{"type":"text","text":"   100\tstd::optional<Token> Lexer::next() {\n)"
    R"(   101\t  skip_whitespace();\n   102\t  if (pos_ >= src_.size()) return std::nullopt;\n}\n"}}],)"
    R"("_meta":{"durationMs":12.5,"cached":false}}})";

const char* const initialize_result =
    R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,"promptCapabilities":{"image":true,)"
    R"("audio":false,"embeddedContext":true},"mcpCapabilities":{"http":true,"sse":false},)"
    R"("sessionCapabilities":{"fork":{},"list":{}}},"authMethods":[{"id":"oauth","name":"Log in with a browser",)"
    R"("description":"Opens the login page"}],"agentInfo":{"name":"demo-agent","title":"Demo Agent","version":"2.4.1"}})";

// The two select options differ in shape: the mode option lists plain value entries, while the
// model option lists named groups that each hold their own entries.
const char* const new_session_result =
    R"({"sessionId":"sess-2","modes":{"currentModeId":"ask","availableModes":[{"id":"ask","name":"Ask",)"
    R"("description":"Asks before every edit"},{"id":"code","name":"Code"},{"id":"plan","name":"Plan"}]},)"
    R"("configOptions":[{"id":"mode","name":"Mode","category":"mode","type":"select","currentValue":"ask",)"
    R"("options":[{"value":"ask","name":"Ask"},{"value":"code","name":"Code","description":"Edits freely"}]},)"
    R"({"id":"model","name":"Model","category":"model","type":"select","currentValue":"deep-2","options":[)"
    R"({"group":"fast","name":"Fast models","options":[{"value":"fast-1","name":"Fast 1"}]},)"
    R"({"group":"deep","name":"Deep models","options":[{"value":"deep-2","name":"Deep 2"}]}]}]})";

const char* const prompt_result =
    R"({"stopReason":"end_turn","usage":{"totalTokens":1840,"inputTokens":1200,"outputTokens":640,)"
    R"("thoughtTokens":210,"cachedReadTokens":800}})";

// The only sample whose top level is an array; its three elements are told apart by their type
// field.
const char* const prompt_content =
    R"([{"type":"text","text":"Explain why this test fails"},{"type":"resource_link","name":"lexer.cpp",)"
    R"("uri":"file:///home/dev/project/src/parser/lexer.cpp","mimeType":"text/x-c++src","size":4096},)"
    R"({"type":"resource","resource":{"uri":"file:///notes.md","text":"# Notes\n- flaky on CI","mimeType":"text/markdown"}}])";

}  // namespace

int main() {
    std::printf("ACP record decoding: the three reading paths (parse included unless \"read only\")\n");
    bench<acp::SessionNotification>("message_chunk", message_chunk);
    bench<acp::SessionNotification>("tool_call_update", tool_call_update);
    bench<acp::InitializeResponse>("initialize_result", initialize_result);
    bench<acp::NewSessionResponse>("new_session_result", new_session_result);
    bench<acp::PromptResponse>("prompt_result", prompt_result);
    // T is a vector here rather than a record, matching the array at the sample's top level.
    bench<std::vector<acp::ContentBlock>>("prompt_content", prompt_content);
    std::printf("(%zu reads)\n", sink);
    return 0;
}
