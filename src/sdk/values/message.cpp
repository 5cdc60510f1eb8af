/*
 * Gives ContentBlock and Message their Python classes. Message::text joins the text of the Text
 * blocks. Message's printed form uses the first 60 code points of that text, and text() is also
 * exposed as a Python method. ContentBlock prints only its type. Both constructors accept their
 * fields without checking that they agree with the block type or role.
 */
#include "sdk/values/message.hpp"

#include "py/declare.hpp"
#include "sdk/values/quoted.hpp"
#include "text/utf8.hpp"

namespace sdk {

// For example, blocks [Text "Hi ", ToolUse with text "x", Text "there", Text with no text] give
// "Hi there": any other block type is skipped even when its text is set, and an empty Message
// gives "".
std::string Message::text() const {
    std::string out;
    for (const auto& b : content)
        if (b.content_type == ContentType::Text && b.text) out += *b.text;
    return out;
}

namespace {

// Any mix is accepted, such as a Text block with tool_name set and no text.
py::Result<ContentBlock> make_block(ContentType content_type, std::optional<std::string> text,
                                    std::optional<std::string> tool_name, std::optional<std::string> tool_input,
                                    std::optional<std::string> tool_use_id) {
    return ContentBlock{content_type, std::move(text), std::move(tool_name), std::move(tool_input),
                        std::move(tool_use_id)};
}

constexpr auto block_new = py::constructor<make_block>(
    "ContentBlock(content_type, text=None, tool_name=None, tool_input=None, tool_use_id=None)",
    "A single content block inside a [`Message`].");

// Only the type name is printed, e.g. ContentBlock(type=ToolUse).
std::string block_repr(const ContentBlock& b) {
    std::string s = "ContentBlock(type=";
    s += member_name(b.content_type);
    s += ')';
    return s;
}

const PyGetSetDef block_getset[] = {
    py::readonly<&ContentBlock::content_type>("content_type"),  // none of these has a docstring of its own
    py::readonly<&ContentBlock::text>("text"),
    py::readonly<&ContentBlock::tool_name>("tool_name"),
    py::readonly<&ContentBlock::tool_input>("tool_input"),
    py::readonly<&ContentBlock::tool_use_id>("tool_use_id"),
    {},
};

// The content list is taken by value, so the Message keeps its own blocks.
py::Result<Message> make_message(MessageRole role, std::vector<ContentBlock> content,
                                 std::optional<std::string> session_id, std::optional<std::string> stop_reason) {
    return Message{role, std::move(content), std::move(session_id), std::move(stop_reason)};
}

constexpr auto message_new = py::constructor<make_message>("Message(role, content, session_id=None, stop_reason=None)",
                                                           "A message exchanged between client and agent.");

// The text is cut with text::first_code_points at 60, quoted, and always followed by "..."
// whatever its length, e.g. Message(role=User, text="hello"...).
std::string message_repr(const Message& m) {
    std::string s = "Message(role=";
    s += member_name(m.role);
    s += ", text=";
    append_quoted(s, text::first_code_points(m.text(), 60));
    s += "...)";
    return s;
}

// A free function wrapping the member, so py::method can bind it; the text is rebuilt on every
// call.
std::string message_text(const Message& m) { return m.text(); }

constexpr auto text_ =
    py::method<message_text>("text()", "Convenience: return concatenated text of all `Text` content blocks.");

const PyGetSetDef message_getset[] = {
    py::readonly<&Message::role>("role"),
    py::readonly<&Message::content>("content"),
    py::readonly<&Message::session_id>("session_id"),
    py::readonly<&Message::stop_reason>("stop_reason", "Why the prompt turn ended (e.g. \"EndTurn\", \"Cancelled\")."),
    {},
};

}  // namespace
}  // namespace sdk

const py::ClassDef& py::ClassInfo<sdk::ContentBlock>::def() {
    static const ClassDef d = value_class<sdk::block_new, sdk::block_repr>(sdk::block_getset);
    return d;
}

// Unlike ContentBlock, Message's class also gets the text() method.
const py::ClassDef& py::ClassInfo<sdk::Message>::def() {
    static const ClassDef d = value_class<sdk::message_new, sdk::message_repr, sdk::text_>(sdk::message_getset);
    return d;
}
