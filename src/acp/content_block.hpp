// Content blocks: one piece of what the client and the agent say to each other (text, image,
// audio, a link to a resource, or a resource carried inline).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acp/record.hpp"
#include "acp/resource.hpp"

namespace acp {

struct TextContent {
    std::optional<Annotations> annotations;
    std::string text;
    Meta meta;
};

struct ImageContent {
    std::optional<Annotations> annotations;
    std::string data;  // in the sender's encoding, never decoded
    std::string mime_type;
    std::optional<std::string> uri;
    Meta meta;
};

struct AudioContent {
    std::optional<Annotations> annotations;
    std::string data;
    std::string mime_type;
    Meta meta;
};

struct ResourceLink {
    std::optional<Annotations> annotations;
    std::optional<std::string> description;
    std::optional<std::string> mime_type;
    std::string name;
    std::optional<std::int64_t> size;  // may be negative: not checked
    std::optional<std::string> title;
    std::string uri;
    Meta meta;
};

// Internally tagged by "type": "text", "image", "audio", "resource_link", "resource".
struct ContentBlock {
    std::variant<TextContent, ImageContent, AudioContent, ResourceLink, EmbeddedResource> value;

    // A text block without annotations or `_meta`.
    static ContentBlock text(std::string text) {
        return ContentBlock{TextContent{std::nullopt, std::move(text), std::nullopt}};
    }

    // The generic JSON value (keys in ascending order at every depth), as sent in a prompt.
    json::Value serialize_to_value() const;
    // Compact JSON text, "type" first and then the members in declared order; appended.
    void serialize(std::string& out) const;
};

// A content block read from a buffered value (inside a session update or a tool call's
// content), where the tag may also be the variant's number.
Result<ContentBlock> deserialize_content_block_buffered(const json::Buffered& value);

// The caller's prompt content: exactly one JSON array of content blocks, whitespace around it
// allowed. Blocks read directly from text name their variant by string only.
Result<std::vector<ContentBlock>> parse_content_json(std::string_view text);

ACP_RECORD(TextContent);
ACP_RECORD(ImageContent);
ACP_RECORD(AudioContent);
ACP_RECORD(ResourceLink);
ACP_TAGGED(ContentBlock);

}  // namespace acp
