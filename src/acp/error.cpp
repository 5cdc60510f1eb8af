/*
 * Builds the human-readable messages for read failures. Each Ctx helper formats its text and hands
 * it to fail, which replaces any earlier error and returns false, so a reader can end with `return
 * c.missing_field(...)`. describe renders the offending JSON value for invalid_type messages, and
 * kind_name names each kind.
 */
#include <charconv>
#include <string>

#include "acp/record.hpp"
#include "json/write.hpp"

namespace acp {

std::string_view kind_name(ErrorKind kind) noexcept {
    switch (kind) {
    case ErrorKind::MissingField:
        return "missing field";
    case ErrorKind::DuplicateField:
        return "duplicate field";
    case ErrorKind::InvalidType:
        return "invalid type";
    case ErrorKind::InvalidValue:
        return "invalid value";
    case ErrorKind::InvalidLength:
        return "invalid length";
    case ErrorKind::UnknownVariant:
        return "unknown variant";
    case ErrorKind::NoVariant:
        return "no variant";
    case ErrorKind::Syntax:
        return "syntax";
    }
    // Reached only for a value outside the declared enumerators.
    return "?";
}

// Numbers get an opening backtick here and the closing one after the switch; strings are quoted by
// write_string and returned before that. For example, the integer 7 gives "integer `7`", and the
// string abc gives "string " followed by its quoted form.
std::string describe(Node node) {
    std::string out;
    switch (node.kind()) {
    case json::Kind::Null:
        return "null";
    case json::Kind::Bool:
        return node.as_bool() ? "boolean `true`" : "boolean `false`";
    case json::Kind::UInt:
        out = "integer `";
        json::write_uint(out, node.as_uint());
        break;
    case json::Kind::NegInt:
        out = "integer `";
        json::write_int(out, node.as_negint());
        break;
    case json::Kind::Float:
        out = "floating point `";
        json::write_float(out, node.as_float());
        break;
    case json::Kind::String:
        out = "string ";
        json::write_string(out, node.as_string());
        return out;
    case json::Kind::Array:
        return "sequence";
    case json::Kind::Object:
        return "map";
    }
    out.push_back('`');
    return out;
}

bool Ctx::fail(ErrorKind kind, std::string message) {
    // The unknown-tag fields start empty here; only the kind and the message are filled.
    error = Error{kind, std::move(message), {}, {}};
    return false;
}

bool Ctx::missing_field(std::string_view key) {
    return fail(ErrorKind::MissingField, "missing field `" + std::string(key) + "`");
}

bool Ctx::duplicate_field(std::string_view key) {
    return fail(ErrorKind::DuplicateField, "duplicate field `" + std::string(key) + "`");
}

bool Ctx::invalid_type(Node found, std::string_view expected) {
    // For example, a null found where a protocol version is expected reads "invalid type: null,
    // expected a protocol version number or string".
    return fail(ErrorKind::InvalidType, "invalid type: " + describe(found) + ", expected " + std::string(expected));
}

bool Ctx::invalid_value(std::string_view found, std::string_view expected) {
    return fail(ErrorKind::InvalidValue,
                "invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

// For example, a length of 3 gives "invalid length 3, expected " followed by the expected text.
bool Ctx::invalid_length(std::size_t length, std::string_view expected) {
    std::string text = "invalid length ";
    json::write_uint(text, length);
    text += ", expected ";
    text += expected;
    return fail(ErrorKind::InvalidLength, std::move(text));
}

bool Ctx::unknown_variant(std::string_view found, std::span<const std::string_view> expected) {
    std::string text = "unknown variant `";
    text += found;
    text += "`, expected ";
    // With one name the text reads "expected `a`"; with names a and b it reads "expected one of
    // `a`, `b`".
    if (expected.size() == 1) {
        text += "`" + std::string(expected[0]) + "`";
    } else {
        text += "one of ";
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (i != 0) text += ", ";
            text += "`" + std::string(expected[i]) + "`";
        }
    }
    return fail(ErrorKind::UnknownVariant, std::move(text));
}

bool Ctx::no_variant(std::string_view enum_name) {
    // The name is quoted bare, without backticks, and ends the message.
    return fail(ErrorKind::NoVariant, "data did not match any variant of untagged enum " + std::string(enum_name));
}

}  // namespace acp
