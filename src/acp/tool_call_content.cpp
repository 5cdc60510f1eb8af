/*
 * Defines the wire tables for a tool call's contents and locations, and their text writers. The
 * tagged content picks Content, Diff or Terminal by its "type" string, and both serialize methods
 * hand the value to the codec those tables build.
 */
#include "acp/tool_call_content.hpp"

#include "acp/record_table.hpp"

namespace acp {

// WhenAbsent::Null on Diff's "oldText" is what lets its written form carry that key as null for a
// new file.
ACP_DEFINE_RECORD(Content, "Content", required<&Content::content>("content"), meta<&Content::meta>())

ACP_DEFINE_RECORD(Diff, "Diff", required<&Diff::path>("path"), optional<&Diff::old_text>("oldText", WhenAbsent::Null),
                  required<&Diff::new_text>("newText"), meta<&Diff::meta>())

ACP_DEFINE_RECORD(Terminal, "Terminal", required<&Terminal::terminal_id>("terminalId"), meta<&Terminal::meta>())

ACP_DEFINE_TAGGED(ToolCallContent, "ToolCallContent", "type", {"content", &Codec<Content>::spec},
                  {"diff", &Codec<Diff>::spec}, {"terminal", &Codec<Terminal>::spec})

ACP_DEFINE_RECORD(ToolCallLocation, "ToolCallLocation", required<&ToolCallLocation::path>("path"),
                  optional<&ToolCallLocation::line>("line"), meta<&ToolCallLocation::meta>())

void ToolCallContent::serialize(std::string& out) const { Codec<ToolCallContent>::write_text(*this, out); }

// The keys written here are those listed in the ToolCallLocation table above.
void ToolCallLocation::serialize(std::string& out) const { Codec<ToolCallLocation>::write_text(*this, out); }

}  // namespace acp
