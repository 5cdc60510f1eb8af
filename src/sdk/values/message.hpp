#pragma once
// ContentBlock and Message: a conversation message as Python sees it.
#include <optional>
#include <string>
#include <vector>

#include "py/class_info.hpp"
#include "sdk/values/enums.hpp"

namespace sdk {

struct ContentBlock {
    ContentType content_type = ContentType::Text;
    std::optional<std::string> text;
    std::optional<std::string> tool_name;
    std::optional<std::string> tool_input;
    std::optional<std::string> tool_use_id;
};

struct Message {
    MessageRole role = MessageRole::Assistant;
    std::vector<ContentBlock> content;  // owned copies of the blocks
    std::optional<std::string> session_id;
    std::optional<std::string> stop_reason;

    // The text of every Text block that has one, in order, joined with nothing between.
    std::string text() const;
};

}  // namespace sdk

// py::wrap(Message{...}) builds one object; Convert<std::vector<Message>>::to a list of them.
template <>
struct py::ClassInfo<sdk::ContentBlock> {
    static constexpr bool exposed = true;
    static const ClassDef& def();
};
template <>
struct py::ClassInfo<sdk::Message> {
    static constexpr bool exposed = true;
    static const ClassDef& def();
};
