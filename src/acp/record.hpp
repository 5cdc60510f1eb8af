// The record engine: how ACP records, enumerations and their members are read from JSON and
// written back.
//
// A record is declared once, as a table of its members (see record_table.hpp, which only the
// .cpp file defining the record includes); the engine walks that table for every reading path
// and both writers. Everything here is type-erased behind `void*` and function pointers so that
// the walking code exists once, in record.cpp, and each record adds only its small table.
//
// Reading paths:
//   from_value<T>    a generic JSON value (results and params from the connection layer)
//   from_buffered<T> a buffered value (input taken beneath a tagged/untagged enum or flattening)
//   from_text<T>     JSON text (texts that Python hands over), buffered, so repeats are seen
// Writers:
//   to_value<T>      a generic JSON value: objects end up in ascending key order
//   to_text<T>       compact JSON text in declared order, an enum tag first
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/error.hpp"
#include "acp/node.hpp"
#include "json/buffered.hpp"
#include "json/value.hpp"

namespace acp {

// The `_meta` member of nearly every record: extension data, any members, handed on unchanged.
using Meta = std::optional<json::Object>;

// The state of one read.
struct Ctx {
    // True beneath an internally tagged or untagged enumeration or a flattened member, where the
    // input is (conceptually) a buffered copy: there an enum tag may also be a variant number, and
    // enumerations that allow it accept a unit variant written as {"name": {}}.
    bool buffered = false;
    Error error;

    // Each records the failure and returns false, so readers can `return c.missing_field(k);`.
    bool fail(ErrorKind kind, std::string message);
    bool missing_field(std::string_view key);
    bool duplicate_field(std::string_view key);
    bool invalid_type(Node found, std::string_view expected);
    bool invalid_value(std::string_view found, std::string_view expected);
    bool invalid_length(std::size_t length, std::string_view expected);
    bool unknown_variant(std::string_view found, std::span<const std::string_view> expected);
    bool no_variant(std::string_view enum_name);
};

// "null", "boolean `true`", "integer `5`", "string \"x\"", "sequence", "map", ...
std::string describe(Node node);

// Codec<T> says how one type is read and written:
//   static bool read(Node, T&, Ctx&);          reads into a default-constructed T
//   static json::Value write_value(const T&);
//   static void write_text(const T&, std::string& out);
// Records and tagged enums also offer read_fields / write_members_* (used for flattening).
template <class T>
struct Codec;

// ---- records --------------------------------------------------------------------------------

enum class Presence : std::uint8_t {
    Required,           // must be present; null is read by the type (and so usually fails)
    Optional,           // std::optional field: absent or null -> absent; no default in array form
    Defaulted,          // absent -> the field's initial value; null is read by the type
    OptionalDefaulted,  // both: absent or null -> absent, and may be left off an array's tail
    Flatten,            // no key: takes the members that the record does not declare
};

// How an absent optional member is written (both writers).
enum class WhenAbsent : std::uint8_t { Omit, Null };

struct RecordSpec;

// Keys that belong to an enclosing construct and so are not the record's to see: the tag of an
// internally tagged enum, or the keys of the record that flattens this one.
struct Exclusion {
    std::string_view key;                // used when `record` is null
    const RecordSpec* record = nullptr;  // every key this record declares
    const Exclusion* next = nullptr;
    bool excludes(std::string_view k) const noexcept;
};

// The input of a record: an object's members, or an array's elements from `first` on.
struct Fields {
    Node node;
    std::size_t first = 0;
    const Exclusion* excluded = nullptr;
};

struct MemberSpec {
    std::string_view key;
    Presence presence = Presence::Required;
    WhenAbsent when_absent = WhenAbsent::Omit;
    bool (*read)(Node, void* record, Ctx&) = nullptr;  // a non-null value, or null for Required
    bool (*present)(const void* record) = nullptr;     // Optional kinds only
    json::Value (*write_value)(const void* record) = nullptr;
    void (*write_text)(const void* record, std::string& out) = nullptr;
    // Flatten only.
    bool (*read_flat)(const Fields&, void* record, Ctx&) = nullptr;
    void (*write_members_value)(const void* record, std::vector<json::Member>& out) = nullptr;
    void (*write_members_text)(const void* record, std::string& out, bool& first) = nullptr;
};

struct RecordSpec {
    std::string_view name;  // "SessionMode": errors say "struct SessionMode"
    std::span<const MemberSpec> members;
};

bool read_record(const RecordSpec& spec, Node node, void* out, Ctx& c);
bool read_record_fields(const RecordSpec& spec, const Fields& in, void* out, Ctx& c);
json::Value write_record_value(const RecordSpec& spec, const void* record);
void write_record_members_value(const RecordSpec& spec, const void* record, std::vector<json::Member>& out);
void write_record_text(const RecordSpec& spec, const void* record, std::string& out);
void write_record_members_text(const RecordSpec& spec, const void* record, std::string& out, bool& first);

// Declares the Codec of record T (inside namespace acp); its table is defined with
// ACP_DEFINE_RECORD in T's .cpp file (record_table.hpp).
#define ACP_RECORD(T)                                                                                               \
    template <>                                                                                                     \
    struct Codec<T> {                                                                                               \
        static const RecordSpec& spec() noexcept;                                                                   \
        static bool read(Node n, T& out, Ctx& c) { return read_record(spec(), n, &out, c); }                        \
        static bool read_fields(const Fields& f, T& out, Ctx& c) { return read_record_fields(spec(), f, &out, c); } \
        static json::Value write_value(const T& v) { return write_record_value(spec(), &v); }                       \
        static void write_members_value(const T& v, std::vector<json::Member>& out) {                               \
            write_record_members_value(spec(), &v, out);                                                            \
        }                                                                                                           \
        static void write_text(const T& v, std::string& out) { write_record_text(spec(), &v, out); }                \
        static void write_members_text(const T& v, std::string& out, bool& first) {                                 \
            write_record_members_text(spec(), &v, out, first);                                                      \
        }                                                                                                           \
    }

// ---- unit enumerations ----------------------------------------------------------------------

struct EnumVariant {
    std::string_view wire;     // "end_turn"
    std::string_view display;  // "EndTurn"
};

// What an enumeration accepts beyond its wire strings.
struct EnumRules {
    // The variant that every unknown string reads as, or -1 when unknown strings fail.
    int fallback = -1;
    // Beneath a buffered input, {"name": {}} is taken like {"name": null}.
    bool unit_may_be_empty_object = false;

    static constexpr EnumRules null_unit() noexcept { return {}; }
    static constexpr EnumRules null_or_empty_unit() noexcept { return {-1, true}; }
    constexpr EnumRules falling_back_to(int variant) const noexcept { return {variant, unit_may_be_empty_object}; }
};

struct EnumSpec {
    std::string_view name;
    EnumRules rules;
    std::span<const EnumVariant> variants;  // by variant number
};

bool read_unit_enum(const EnumSpec& spec, Node node, std::size_t& index, Ctx& c);
void write_text_string(std::string& out, std::string_view s);

// Declares the Codec of unit enumeration E (an enum numbered from 0 in declared order).
#define ACP_ENUM(E)                                                                    \
    template <>                                                                        \
    struct Codec<E> {                                                                  \
        static const EnumSpec& spec() noexcept;                                        \
        static bool read(Node n, E& out, Ctx& c) {                                     \
            std::size_t i = 0;                                                         \
            if (!read_unit_enum(spec(), n, i, c)) return false;                        \
            out = static_cast<E>(i);                                                   \
            return true;                                                               \
        }                                                                              \
        static json::Value write_value(const E& v) {                                   \
            return json::Value(spec().variants[static_cast<std::size_t>(v)].wire);     \
        }                                                                              \
        static void write_text(const E& v, std::string& out) {                         \
            write_text_string(out, spec().variants[static_cast<std::size_t>(v)].wire); \
        }                                                                              \
    }

// The wire string ("end_turn") and display name ("EndTurn") of a unit enumeration's value.
template <class E>
std::string_view wire_name(E v) noexcept {
    return Codec<E>::spec().variants[static_cast<std::size_t>(v)].wire;
}
template <class E>
std::string_view display_name(E v) noexcept {
    return Codec<E>::spec().variants[static_cast<std::size_t>(v)].display;
}

// ---- internally tagged enumerations ---------------------------------------------------------

struct VariantSpec {
    std::string_view tag;
    const RecordSpec& (*record)() noexcept;
};

// A tagged enum type T is a struct whose member `value` is a std::variant of records.
struct TaggedSpec {
    std::string_view name;     // errors say "internally tagged enum <name>"
    std::string_view tag_key;  // "type"
    std::span<const VariantSpec> variants;
    void* (*emplace)(void* t, std::size_t index);
    std::size_t (*index)(const void* t);
    const void* (*get)(const void* t);
};

// An object (tag anywhere among the members) or an array (tag first). The tag is read in the
// current mode; the variant's record beneath it is read in buffered mode.
bool read_tagged(const TaggedSpec& spec, const Fields& in, void* out, Ctx& c);
json::Value write_tagged_value(const TaggedSpec& spec, const void* t);
void write_tagged_members_value(const TaggedSpec& spec, const void* t, std::vector<json::Member>& out);
void write_tagged_text(const TaggedSpec& spec, const void* t, std::string& out);
void write_tagged_members_text(const TaggedSpec& spec, const void* t, std::string& out, bool& first);

#define ACP_TAGGED(T)                                                                                        \
    template <>                                                                                              \
    struct Codec<T> {                                                                                        \
        static const TaggedSpec& spec() noexcept;                                                            \
        static bool read(Node n, T& out, Ctx& c) { return read_tagged(spec(), Fields{n}, &out, c); }         \
        static bool read_fields(const Fields& f, T& out, Ctx& c) { return read_tagged(spec(), f, &out, c); } \
        static json::Value write_value(const T& v) { return write_tagged_value(spec(), &v); }                \
        static void write_members_value(const T& v, std::vector<json::Member>& out) {                        \
            write_tagged_members_value(spec(), &v, out);                                                     \
        }                                                                                                    \
        static void write_text(const T& v, std::string& out) { write_tagged_text(spec(), &v, out); }         \
        static void write_members_text(const T& v, std::string& out, bool& first) {                          \
            write_tagged_members_text(spec(), &v, out, first);                                               \
        }                                                                                                    \
    }

// ---- primitive members ----------------------------------------------------------------------

#define ACP_PRIMITIVE(T)                                      \
    template <>                                               \
    struct Codec<T> {                                         \
        static bool read(Node n, T& out, Ctx& c);             \
        static json::Value write_value(const T& v);           \
        static void write_text(const T& v, std::string& out); \
    }

ACP_PRIMITIVE(std::string);    // a JSON string
ACP_PRIMITIVE(bool);           // true or false
ACP_PRIMITIVE(std::uint64_t);  // a non-negative integer
ACP_PRIMITIVE(std::uint32_t);  // a non-negative integer up to 2^32-1
ACP_PRIMITIVE(std::int64_t);   // any integer in the signed 64-bit range
ACP_PRIMITIVE(double);         // any number, rounded to the nearest double
ACP_PRIMITIVE(json::Value);    // any JSON value, kept whole
ACP_PRIMITIVE(json::Object);   // a JSON object (`_meta`): a repeated key keeps its last value

#undef ACP_PRIMITIVE

// A list: a JSON array whose elements are all read by the element type; the first failing
// element fails the list with its own error.
template <class T>
struct Codec<std::vector<T>> {
    static bool read(Node n, std::vector<T>& out, Ctx& c) {
        if (n.kind() != json::Kind::Array) return c.invalid_type(n, "a sequence");
        const std::size_t size = n.size();
        out.reserve(size);
        for (std::size_t i = 0; i < size; ++i) {
            if (!Codec<T>::read(n.element(i), out.emplace_back(), c)) return false;
        }
        return true;
    }
    static json::Value write_value(const std::vector<T>& v) {
        json::Array a;
        a.reserve(v.size());
        for (const T& e : v) a.push_back(Codec<T>::write_value(e));
        return json::Value(std::move(a));
    }
    static void write_text(const std::vector<T>& v, std::string& out) {
        out.push_back('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i != 0) out.push_back(',');
            Codec<T>::write_text(v[i], out);
        }
        out.push_back(']');
    }
};

// ---- entry points ---------------------------------------------------------------------------

template <class T>
Result<T> from_value(const json::Value& value) {
    T out{};
    Ctx c;
    if (Codec<T>::read(Node(value), out, c)) return out;
    return std::unexpected(std::move(c.error));
}

template <class T>
Result<T> from_buffered(const json::Buffered& value) {
    T out{};
    Ctx c;
    c.buffered = true;
    if (Codec<T>::read(Node(value), out, c)) return out;
    return std::unexpected(std::move(c.error));
}

// Reads the whole text first (its syntax, nesting budget and trailing characters are checked
// before any record rule), then reads T from it in the direct mode.
Result<json::Buffered> buffer_text(std::string_view text);

template <class T>
Result<T> from_text(std::string_view text) {
    Result<json::Buffered> buffered = buffer_text(text);
    if (!buffered) return std::unexpected(std::move(buffered.error()));
    T out{};
    Ctx c;
    if (Codec<T>::read(Node(*buffered), out, c)) return out;
    return std::unexpected(std::move(c.error));
}

template <class T>
json::Value to_value(const T& v) {
    return Codec<T>::write_value(v);
}

template <class T>
std::string to_text(const T& v) {
    std::string out;
    Codec<T>::write_text(v, out);
    return out;
}

}  // namespace acp
