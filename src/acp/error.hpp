// The failure of reading an ACP record: one kind and a message.
//
// Callers act on the kind only (a failed result becomes the JSON-RPC parse error, a failed
// content JSON falls back to plain text); the message is for diagnostics and tests, except for
// the no-variant text, which quotes the untagged enumeration by name.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace acp {

enum class ErrorKind : std::uint8_t {
    MissingField,    // a required member is absent (also a missing enum tag)
    DuplicateField,  // a declared key twice in one object (only possible in buffered text)
    InvalidType,     // a value of the wrong JSON type
    InvalidValue,    // the right JSON type, out of range; an enum object without exactly one key
    InvalidLength,   // an array form too short or too long
    UnknownVariant,  // an enum string that names no variant
    NoVariant,       // no variant of an untagged enumeration reads
    Syntax,          // the JSON text itself is malformed, too deep, or followed by other text
};

std::string_view kind_name(ErrorKind kind) noexcept;

struct Error {
    ErrorKind kind = ErrorKind::Syntax;
    std::string message;
    // When the failure is a tag of an internally tagged enumeration that names no variant: that
    // enumeration's name and the tag. A reader can then tell a variant added by a newer protocol
    // revision from a malformed document.
    std::string_view unknown_tag_of;
    std::string unknown_tag;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace acp
