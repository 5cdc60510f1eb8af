#include "sdk/values/message.hpp"

#include "py/bind.hpp"
#include "sdk/values/quoted.hpp"
#include "text/utf8.hpp"

namespace sdk {

std::string Message::text() const {
    std::string out;
    for (const auto& b : content)
        if (b.content_type == ContentType::Text && b.text) out += *b.text;
    return out;
}

namespace {

constexpr auto block_sig =
    py::signature("ContentBlock.__new__", 1, "content_type", "text", "tool_name", "tool_input", "tool_use_id");

py::Result<ContentBlock> make_block(ContentType content_type, std::optional<std::string> text,
                                    std::optional<std::string> tool_name, std::optional<std::string> tool_input,
                                    std::optional<std::string> tool_use_id) {
    return ContentBlock{content_type, std::move(text), std::move(tool_name), std::move(tool_input),
                        std::move(tool_use_id)};
}

std::string block_repr(const ContentBlock& b) {
    std::string s = "ContentBlock(type=";
    s += member_name(b.content_type);
    s += ')';
    return s;
}

const PyGetSetDef block_getset[] = {
    {"content_type", py::getter<&ContentBlock::content_type>, nullptr, "", nullptr},
    {"text", py::getter<&ContentBlock::text>, nullptr, "", nullptr},
    {"tool_name", py::getter<&ContentBlock::tool_name>, nullptr, "", nullptr},
    {"tool_input", py::getter<&ContentBlock::tool_input>, nullptr, "", nullptr},
    {"tool_use_id", py::getter<&ContentBlock::tool_use_id>, nullptr, "", nullptr},
    {},
};

constexpr auto message_sig = py::signature("Message.__new__", 2, "role", "content", "session_id", "stop_reason");

py::Result<Message> make_message(MessageRole role, std::vector<ContentBlock> content,
                                 std::optional<std::string> session_id, std::optional<std::string> stop_reason) {
    return Message{role, std::move(content), std::move(session_id), std::move(stop_reason)};
}

std::string message_repr(const Message& m) {
    std::string s = "Message(role=";
    s += member_name(m.role);
    s += ", text=";
    append_quoted(s, text::first_code_points(m.text(), 60));
    s += "...)";
    return s;
}

std::string message_text(const Message& m) { return m.text(); }

const PyGetSetDef message_getset[] = {
    {"role", py::getter<&Message::role>, nullptr, "", nullptr},
    {"content", py::getter<&Message::content>, nullptr, "", nullptr},
    {"session_id", py::getter<&Message::session_id>, nullptr, "", nullptr},
    {"stop_reason", py::getter<&Message::stop_reason>, nullptr,
     "Why the prompt turn ended (e.g. \"EndTurn\", \"Cancelled\").", nullptr},
    {},
};

const PyMethodDef message_methods[] = {
    py::method_noargs_def<message_text>(
        "text", "text($self)\n--\n\nConvenience: return concatenated text of all `Text` content blocks."),
    {},
};

}  // namespace
}  // namespace sdk

const py::ClassDef& py::ClassInfo<sdk::ContentBlock>::def() {
    static const ClassDef d = value_class<sdk::ContentBlock, sdk::make_block, sdk::block_sig, sdk::block_repr>(
        "ContentBlock",
        "ContentBlock(content_type, text=None, tool_name=None, tool_input=None, tool_use_id=None)\n--\n\n"
        "A single content block inside a [`Message`].",
        sdk::block_getset);
    return d;
}

const py::ClassDef& py::ClassInfo<sdk::Message>::def() {
    static const ClassDef d = value_class<sdk::Message, sdk::make_message, sdk::message_sig, sdk::message_repr>(
        "Message",
        "Message(role, content, session_id=None, stop_reason=None)\n--\n\n"
        "A message exchanged between client and agent.",
        sdk::message_getset, sdk::message_methods);
    return d;
}
