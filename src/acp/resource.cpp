/*
 * Maps the resource records declared in the header to their JSON member names and provides the
 * hand-written codec for the untagged text-or-blob variant. Each record table marks every member
 * as required, optional or the record's meta, listed in the struct's declaration order.
 * EmbeddedResourceResource reads through read_untagged and writes by visiting whichever
 * alternative it holds, so no tag member is ever read or written for it.
 */
#include "acp/resource.hpp"

#include "acp/record_table.hpp"

namespace acp {

// Each pair ties a wire string ("assistant", "user") to a name for a Role value.
ACP_DEFINE_ENUM(Role, "Role", EnumRules::null_or_empty_unit(), {"assistant", "Assistant"}, {"user", "User"});

ACP_DEFINE_RECORD(Annotations, "Annotations", optional<&Annotations::audience>("audience"),
                  optional<&Annotations::last_modified>("lastModified"), optional<&Annotations::priority>("priority"),
                  meta<&Annotations::meta>());

ACP_DEFINE_RECORD(TextResourceContents, "TextResourceContents", optional<&TextResourceContents::mime_type>("mimeType"),
                  required<&TextResourceContents::text>("text"), required<&TextResourceContents::uri>("uri"),
                  meta<&TextResourceContents::meta>());

ACP_DEFINE_RECORD(BlobResourceContents, "BlobResourceContents", required<&BlobResourceContents::blob>("blob"),
                  optional<&BlobResourceContents::mime_type>("mimeType"), required<&BlobResourceContents::uri>("uri"),
                  meta<&BlobResourceContents::meta>());

ACP_DEFINE_RECORD(EmbeddedResource, "EmbeddedResource", optional<&EmbeddedResource::annotations>("annotations"),
                  required<&EmbeddedResource::resource>("resource"), meta<&EmbeddedResource::meta>());

bool Codec<EmbeddedResourceResource>::read(Node n, EmbeddedResourceResource& out, Ctx& c) {
    // The type name is passed so that a failure can be reported against this type rather than
    // against either alternative.
    return read_untagged("EmbeddedResourceResource", n, out.value, c);
}

json::Value Codec<EmbeddedResourceResource>::write_value(const EmbeddedResourceResource& v) {
    // The held contents are written as that record alone, so a reader can tell text from blob only
    // by their members.
    return std::visit([](const auto& contents) { return to_value(contents); }, v.value);
}

void Codec<EmbeddedResourceResource>::write_text(const EmbeddedResourceResource& v, std::string& out) {
    // decltype of a const auto& parameter is a const reference, so std::decay_t is needed to name
    // the alternative's own Codec.
    std::visit([&](const auto& contents) { Codec<std::decay_t<decltype(contents)>>::write_text(contents, out); },
               v.value);
}

}  // namespace acp
