/*
 * Binds the content block records to their keys and dispatches the ContentBlock union on its
 * "type" tag; the embedded resource record comes from the resource header. Three entry points
 * share the same codecs. One builds a generic value, one appends compact text to a string, and the
 * others read from a buffered value or from the caller's prompt text.
 */
#include "acp/content_block.hpp"

#include "acp/record_table.hpp"

namespace acp {

ACP_DEFINE_RECORD(TextContent, "TextContent", optional<&TextContent::annotations>("annotations"),
                  required<&TextContent::text>("text"), meta<&TextContent::meta>());

ACP_DEFINE_RECORD(ImageContent, "ImageContent", optional<&ImageContent::annotations>("annotations"),
                  required<&ImageContent::data>("data"), required<&ImageContent::mime_type>("mimeType"),
                  optional<&ImageContent::uri>("uri"), meta<&ImageContent::meta>());

ACP_DEFINE_RECORD(AudioContent, "AudioContent", optional<&AudioContent::annotations>("annotations"),
                  required<&AudioContent::data>("data"), required<&AudioContent::mime_type>("mimeType"),
                  meta<&AudioContent::meta>());

ACP_DEFINE_RECORD(ResourceLink, "ResourceLink", optional<&ResourceLink::annotations>("annotations"),
                  optional<&ResourceLink::description>("description"), optional<&ResourceLink::mime_type>("mimeType"),
                  required<&ResourceLink::name>("name"), optional<&ResourceLink::size>("size"),
                  optional<&ResourceLink::title>("title"), required<&ResourceLink::uri>("uri"),
                  meta<&ResourceLink::meta>());

// Each tag string selects the spec of one alternative; for example, {"type":"audio",...} is read
// through AudioContent's spec.
ACP_DEFINE_TAGGED(ContentBlock, "ContentBlock", "type", {"text", &Codec<TextContent>::spec},
                  {"image", &Codec<ImageContent>::spec}, {"audio", &Codec<AudioContent>::spec},
                  {"resource_link", &Codec<ResourceLink>::spec}, {"resource", &Codec<EmbeddedResource>::spec});

// Builds a generic JSON value rather than text, for embedding in a larger value.
json::Value ContentBlock::serialize_to_value() const { return to_value(*this); }

void ContentBlock::serialize(std::string& out) const { Codec<ContentBlock>::write_text(*this, out); }

// Reading goes through the buffered path, unlike parse_content_json below, which reads the text
// directly.
Result<ContentBlock> deserialize_content_block_buffered(const json::Buffered& value) {
    return from_buffered<ContentBlock>(value);
}

Result<std::vector<ContentBlock>> parse_content_json(std::string_view text) {
    // Reads the whole text as one array of blocks into a single Result.
    return from_text<std::vector<ContentBlock>>(text);
}

}  // namespace acp
