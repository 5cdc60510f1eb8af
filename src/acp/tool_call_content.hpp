// What a tool call produced or touched: its contents (a content block, a file diff or a
// terminal) and the file locations it names. Both are handed to Python as compact JSON text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "acp/content_block.hpp"
#include "acp/identifier.hpp"
#include "json/value.hpp"

namespace acp {

struct TerminalIdTag {
    static constexpr std::string_view name = "TerminalId";
};
using TerminalId = Identifier<TerminalIdTag>;

struct Content {
    ContentBlock content;
    Meta meta;
};

// Paths are kept exactly as the agent wrote them: never normalised, never checked.
struct Diff {
    std::string path;
    std::optional<std::string> old_text;  // absent for a new file
    std::string new_text;
    Meta meta;
};

struct Terminal {
    TerminalId terminal_id;
    Meta meta;
};

// Tagged by "type": "content", "diff" or "terminal" (or their index, beneath a buffered input).
struct ToolCallContent {
    std::variant<Content, Diff, Terminal> value;

    // {"type":...,<the variant's members in declared order>}; a diff always carries "oldText"
    // (null when absent) so that Python can tell a new file from an edit.
    void serialize(std::string& out) const;
};

struct ToolCallLocation {
    std::string path;
    std::optional<std::uint32_t> line;
    Meta meta;

    // {"path":...} then "line" and "_meta" only when present.
    void serialize(std::string& out) const;
};

ACP_RECORD(Content);
ACP_RECORD(Diff);
ACP_RECORD(Terminal);
ACP_TAGGED(ToolCallContent);
ACP_RECORD(ToolCallLocation);

// "[" + the elements' text forms joined by "," + "]", for any list of records with `serialize`
// (tool-call contents and locations, plan entries, available commands).
template <class List>
void serialize_list(const List& items, std::string& out) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : items) {
        if (!first) out.push_back(',');
        first = false;
        item.serialize(out);
    }
    out.push_back(']');
}

template <class List>
std::string serialize_list(const List& items) {
    std::string out;
    serialize_list(items, out);
    return out;
}

}  // namespace acp
