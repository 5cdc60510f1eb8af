// The small records below a content block: embedded resources (inline text or blob contents),
// annotations, and the role of an annotation's audience.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "acp/record.hpp"

namespace acp {

// Not the Python MessageRole: ACP knows only these two.
enum class Role : std::uint8_t { Assistant, User };

struct Annotations {
    std::optional<std::vector<Role>> audience;  // [] is present and differs from absent
    std::optional<std::string> last_modified;   // kept as given, no date check
    std::optional<double> priority;
    Meta meta;
};

struct TextResourceContents {
    std::optional<std::string> mime_type;
    std::string text;
    std::string uri;
    Meta meta;
};

struct BlobResourceContents {
    std::string blob;  // in the sender's encoding, never decoded
    std::optional<std::string> mime_type;
    std::string uri;
    Meta meta;
};

// Untagged: text contents when the members make one, else blob contents.
struct EmbeddedResourceResource {
    std::variant<TextResourceContents, BlobResourceContents> value;
};

struct EmbeddedResource {
    std::optional<Annotations> annotations;
    EmbeddedResourceResource resource;
    Meta meta;
};

template <>
struct Codec<EmbeddedResourceResource> {
    static bool read(Node n, EmbeddedResourceResource& out, Ctx& c);
    static json::Value write_value(const EmbeddedResourceResource& v);
    static void write_text(const EmbeddedResourceResource& v, std::string& out);
};

ACP_ENUM(Role);
ACP_RECORD(Annotations);
ACP_RECORD(TextResourceContents);
ACP_RECORD(BlobResourceContents);
ACP_RECORD(EmbeddedResource);

}  // namespace acp
