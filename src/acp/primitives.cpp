// Codecs of the primitive member types.
#include <limits>

#include "acp/record.hpp"
#include "json/write.hpp"

namespace acp {

bool Codec<std::string>::read(Node n, std::string& out, Ctx& c) {
    // Any non-string, null included, is a type error; a string's characters are copied out of the
    // node.
    if (n.kind() != json::Kind::String) return c.invalid_type(n, "a string");
    out.assign(n.as_string());
    return true;
}
json::Value Codec<std::string>::write_value(const std::string& v) { return json::Value(v); }
void Codec<std::string>::write_text(const std::string& v, std::string& out) { json::write_string(out, v); }

bool Codec<bool>::read(Node n, bool& out, Ctx& c) {
    if (n.kind() != json::Kind::Bool) return c.invalid_type(n, "a boolean");
    out = n.as_bool();
    return true;
}
json::Value Codec<bool>::write_value(const bool& v) { return json::Value(v); }
void Codec<bool>::write_text(const bool& v, std::string& out) { out += v ? "true" : "false"; }

namespace {

// An unsigned integer of at most `max`: a negative or too large integer is out of range
// (invalid value); a float, even a whole one, is the wrong type.
bool read_unsigned(Node n, std::uint64_t max, std::string_view expected, std::uint64_t& out, Ctx& c) {
    // For example, with the u32 max of 4294967295, 4294967296 is an invalid value, while 1.0 is an
    // invalid type.
    switch (n.kind()) {
    case json::Kind::UInt:
        if (n.as_uint() > max) return c.invalid_value(describe(n), expected);
        out = n.as_uint();
        return true;
    case json::Kind::NegInt:
        // Any negative integer is out of range for an unsigned type, whatever its magnitude.
        return c.invalid_value(describe(n), expected);
    default:
        return c.invalid_type(n, expected);
    }
}

}  // namespace

bool Codec<std::uint64_t>::read(Node n, std::uint64_t& out, Ctx& c) {
    // With max at the full u64 range, the bound check never fails, so only negative integers and
    // non-integers are rejected.
    return read_unsigned(n, std::numeric_limits<std::uint64_t>::max(), "u64", out, c);
}
json::Value Codec<std::uint64_t>::write_value(const std::uint64_t& v) { return json::Value(v); }
void Codec<std::uint64_t>::write_text(const std::uint64_t& v, std::string& out) { json::write_uint(out, v); }

bool Codec<std::uint32_t>::read(Node n, std::uint32_t& out, Ctx& c) {
    std::uint64_t wide = 0;
    if (!read_unsigned(n, std::numeric_limits<std::uint32_t>::max(), "u32", wide, c)) return false;
    // The cast cannot truncate, since read_unsigned has already bounded wide by the u32 max.
    out = static_cast<std::uint32_t>(wide);
    return true;
}
json::Value Codec<std::uint32_t>::write_value(const std::uint32_t& v) { return json::Value(v); }
void Codec<std::uint32_t>::write_text(const std::uint32_t& v, std::string& out) { json::write_uint(out, v); }

bool Codec<std::int64_t>::read(Node n, std::int64_t& out, Ctx& c) {
    switch (n.kind()) {
    case json::Kind::UInt:
        // Values above 9223372036854775807 arrive as UInt but do not fit i64, so they are an
        // invalid value, not a type error.
        if (n.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return c.invalid_value(describe(n), "i64");
        }
        out = static_cast<std::int64_t>(n.as_uint());
        return true;
    case json::Kind::NegInt:
        // NegInt already holds a signed value, so it needs no range check.
        out = n.as_negint();
        return true;
    default:
        return c.invalid_type(n, "i64");
    }
}
json::Value Codec<std::int64_t>::write_value(const std::int64_t& v) { return json::Value(v); }
void Codec<std::int64_t>::write_text(const std::int64_t& v, std::string& out) { json::write_int(out, v); }

bool Codec<double>::read(Node n, double& out, Ctx& c) {
    switch (n.kind()) {
    case json::Kind::UInt:
    case json::Kind::NegInt:
    case json::Kind::Float:
        // Integers are accepted as f64 too, converted through number_as_double; an integer above
        // 2^53 may lose precision as a double.
        out = n.number_as_double();
        return true;
    default:
        return c.invalid_type(n, "f64");
    }
}
json::Value Codec<double>::write_value(const double& v) { return json::Value(v); }
void Codec<double>::write_text(const double& v, std::string& out) { json::write_float(out, v); }

bool Codec<json::Value>::read(Node n, json::Value& out, Ctx&) {
    // Every node kind is accepted, so this read cannot fail and never touches the context.
    out = n.to_value();
    return true;
}
json::Value Codec<json::Value>::write_value(const json::Value& v) { return v; }
void Codec<json::Value>::write_text(const json::Value& v, std::string& out) { json::write(out, v); }

bool Codec<json::Object>::read(Node n, json::Object& out, Ctx& c) {
    // Arrays, strings and null are rejected; only an object can become a map.
    if (n.kind() != json::Kind::Object) return c.invalid_type(n, "a map");
    out = n.to_object();
    return true;
}
json::Value Codec<json::Object>::write_value(const json::Object& v) { return json::Value(v); }
void Codec<json::Object>::write_text(const json::Object& v, std::string& out) {
    // The members are already in ascending key order, as every generic object's are.
    out.push_back('{');
    bool first = true;
    for (const json::Member& m : v) {
        if (!first) out.push_back(',');
        first = false;
        json::write_string(out, m.key);
        out.push_back(':');
        json::write(out, m.value);
    }
    out.push_back('}');
}

}  // namespace acp
