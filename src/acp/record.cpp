// The one walker behind every record, unit enumeration and internally tagged enumeration.
#include "acp/record.hpp"

#include <cassert>
#include <limits>

#include "json/parse.hpp"
#include "json/write.hpp"

namespace acp {
namespace {

// The sentinel for "no member" from find_member and for "no tag read yet" in read_tagged. No real
// index reaches it, because read_record_fields asserts at most 64 members.
constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

// Optional and OptionalDefaulted members treat null as absent, so the field keeps its
// default-constructed empty std::optional.
bool may_be_null(Presence p) noexcept { return p == Presence::Optional || p == Presence::OptionalDefaulted; }

// Only these kinds may be left off the tail of the array form. Plain Optional may not.
bool has_default(Presence p) noexcept { return p == Presence::Defaulted || p == Presence::OptionalDefaulted; }

// A flattened member has no position, so any Flatten member makes read_array_fields refuse the
// array form.
bool has_flatten(const RecordSpec& spec) noexcept {
    for (const MemberSpec& m : spec.members) {
        if (m.presence == Presence::Flatten) return true;
    }
    return false;
}

// Linear search by key in declared order. Flatten members are skipped, so their empty key never
// matches. The returned index doubles as the member's bit in read_object_fields' `seen` mask.
std::size_t find_member(const RecordSpec& spec, std::string_view key) noexcept {
    for (std::size_t i = 0; i < spec.members.size(); ++i) {
        const MemberSpec& m = spec.members[i];
        if (m.presence != Presence::Flatten && m.key == key) return i;
    }
    return npos;
}

std::string struct_name(const RecordSpec& spec) { return "struct " + std::string(spec.name); }

// For example, 3 members gives "struct X with 3 elements", and 1 member gives "struct X with 1
// element".
std::string struct_with_elements(const RecordSpec& spec) {
    std::string text = struct_name(spec) + " with ";
    json::write_uint(text, spec.members.size());
    text += spec.members.size() == 1 ? " element" : " elements";
    return text;
}

// Switches the reading mode to buffered for the lifetime of the guard.
class BufferedMode {
public:
    // Saves the previous mode and restores it in the destructor, so every return path, failures
    // included, leaves the caller's mode as it was.
    explicit BufferedMode(Ctx& c) noexcept : c_(c), was_(c.buffered) { c.buffered = true; }
    ~BufferedMode() { c_.buffered = was_; }
    BufferedMode(const BufferedMode&) = delete;
    BufferedMode& operator=(const BufferedMode&) = delete;

private:
    Ctx& c_;
    bool was_;
};

// Reads in three passes: keys in input order, then the required check, then flattened members. In
// `seen`, bit i marks member i's key. For example, "name" as member 1 sets bit 2, and a second
// "name" fails as a duplicate.
bool read_object_fields(const RecordSpec& spec, const Fields& in, void* out, Ctx& c) {
    const Node n = in.node;
    std::uint64_t seen = 0;
    const std::size_t size = n.size();
    for (std::size_t i = 0; i < size; ++i) {
        const std::string_view key = n.key(i);
        // Excluded keys belong to an enclosing tag or record. They are skipped before lookup, so
        // they are neither read nor counted as duplicates here.
        if (in.excluded != nullptr && in.excluded->excludes(key)) continue;
        const std::size_t index = find_member(spec, key);
        if (index == npos) continue;  // undeclared: skipped whatever its value
        const std::uint64_t bit = std::uint64_t{1} << index;
        // A repeat is caught even when the first occurrence was null and so was never read.
        if ((seen & bit) != 0) return c.duplicate_field(key);
        seen |= bit;
        const MemberSpec& m = spec.members[index];
        const Node value = n.value(i);
        // The key still counts as seen, so a repeated null key is a duplicate. The field stays
        // empty.
        if (value.is_null() && may_be_null(m.presence)) continue;
        if (!m.read(value, out, c)) return false;
    }
    // Runs only after every present value has read successfully. It reports the first missing
    // Required member in declared order.
    for (std::size_t i = 0; i < spec.members.size(); ++i) {
        const MemberSpec& m = spec.members[i];
        if (m.presence == Presence::Required && (seen & (std::uint64_t{1} << i)) == 0) {
            return c.missing_field(m.key);
        }
    }
    // Flattened members see what is left once this record has taken its own keys.
    for (const MemberSpec& m : spec.members) {
        if (m.presence != Presence::Flatten) continue;
        // Excludes every key this record declares, present or not, plus the enclosing exclusions.
        // The flattened reader then walks the same object from its start. `mine` lives only for
        // this iteration.
        const Exclusion mine{.key = {}, .record = &spec, .next = in.excluded};
        const BufferedMode mode(c);
        if (!m.read_flat(Fields{n, 0, &mine}, out, c)) return false;
    }
    return true;
}

// Elements from `in.first` map to members by position. For example, with 3 members and the last
// OptionalDefaulted, 2 elements leave the third empty, while 4 elements fail with
// invalid_length(4).
bool read_array_fields(const RecordSpec& spec, const Fields& in, void* out, Ctx& c) {
    const Node n = in.node;
    if (has_flatten(spec)) return c.invalid_type(n, struct_name(spec));
    const std::size_t count = n.size() - in.first;
    for (std::size_t i = 0; i < spec.members.size(); ++i) {
        const MemberSpec& m = spec.members[i];
        if (i >= count) {
            // For example, 1 element for 2 Required members fails with invalid_length(1), the
            // index where the array ran out.
            if (has_default(m.presence)) continue;
            return c.invalid_length(i, struct_with_elements(spec));
        }
        const Node value = n.element(in.first + i);
        if (value.is_null() && may_be_null(m.presence)) continue;
        if (!m.read(value, out, c)) return false;
    }
    if (count > spec.members.size()) return c.invalid_length(count, struct_with_elements(spec));
    return true;
}

// Sets `index` only on success. A string is matched against tags in declared order. An unknown
// string reports the tag list and also fills the error's unknown_tag_of and unknown_tag fields.
bool read_tag(const TaggedSpec& spec, Node tag, std::size_t& index, Ctx& c) {
    switch (tag.kind()) {
    case json::Kind::String: {
        const std::string_view s = tag.as_string();
        for (std::size_t i = 0; i < spec.variants.size(); ++i) {
            if (spec.variants[i].tag == s) {
                index = i;
                return true;
            }
        }
        std::vector<std::string_view> tags;
        for (const VariantSpec& v : spec.variants) tags.push_back(v.tag);
        c.unknown_variant(s, tags);
        c.error.unknown_tag_of = spec.name;
        c.error.unknown_tag = s;
        return false;
    }
    case json::Kind::UInt:
        // A variant number only where the input was buffered; directly read text or values
        // name their variant by string alone.
        if (!c.buffered) break;
        // For example, with 3 variants a tag of 2 selects variant 2, while 3 fails with "variant
        // index 0 <= i < 3".
        if (tag.as_uint() < spec.variants.size()) {
            index = static_cast<std::size_t>(tag.as_uint());
            return true;
        } else {
            std::string expected = "variant index 0 <= i < ";
            json::write_uint(expected, spec.variants.size());
            return c.invalid_value(describe(tag), expected);
        }
    default:
        break;
    }
    // Any other kind, and an integer in direct mode, ends up here.
    return c.invalid_type(tag, "variant identifier");
}

// Writes a comma before every key but the first. `first` is shared with flattened and tagged
// writers, so their members continue the same object.
void write_key(std::string& out, std::string_view key, bool& first) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, key);
    out.push_back(':');
}

}  // namespace

// Walks the chain. A record link excludes any key that record declares, and a key link excludes
// exactly that one key.
bool Exclusion::excludes(std::string_view k) const noexcept {
    for (const Exclusion* e = this; e != nullptr; e = e->next) {
        if (e->record != nullptr) {
            if (find_member(*e->record, k) != npos) return true;
        } else if (e->key == k) {
            return true;
        }
    }
    return false;
}

bool read_record(const RecordSpec& spec, Node node, void* out, Ctx& c) {
    return read_record_fields(spec, Fields{node}, out, c);
}

// The assert keeps `seen` within 64 bits. Objects and arrays are the only accepted forms; anything
// else fails as "struct <name>".
bool read_record_fields(const RecordSpec& spec, const Fields& in, void* out, Ctx& c) {
    assert(spec.members.size() <= 64);
    switch (in.node.kind()) {
    case json::Kind::Object:
        return read_object_fields(spec, in, out, c);
    case json::Kind::Array:
        return read_array_fields(spec, in, out, c);
    default:
        return c.invalid_type(in.node, struct_name(spec));
    }
}

// Flattened members append into the same vector. Members without a `present` accessor are always
// written. An absent optional is dropped, or written as null when WhenAbsent::Null.
void write_record_members_value(const RecordSpec& spec, const void* record, std::vector<json::Member>& out) {
    for (const MemberSpec& m : spec.members) {
        if (m.presence == Presence::Flatten) {
            m.write_members_value(record, out);
        } else if (m.present != nullptr && !m.present(record)) {
            if (m.when_absent == WhenAbsent::Null) out.push_back({std::string(m.key), json::Value()});
        } else {
            out.push_back({std::string(m.key), m.write_value(record)});
        }
    }
}

json::Value write_record_value(const RecordSpec& spec, const void* record) {
    std::vector<json::Member> members;
    // Reserves only this record's own members; flattened members may append more.
    members.reserve(spec.members.size());
    write_record_members_value(spec, record, members);
    return json::Value(json::Object::from_members(std::move(members)));
}

// Same choices as the value writer, emitted as text in declared order.
void write_record_members_text(const RecordSpec& spec, const void* record, std::string& out, bool& first) {
    for (const MemberSpec& m : spec.members) {
        if (m.presence == Presence::Flatten) {
            m.write_members_text(record, out, first);
        } else if (m.present != nullptr && !m.present(record)) {
            if (m.when_absent == WhenAbsent::Null) {
                write_key(out, m.key, first);
                out += "null";
            }
        } else {
            write_key(out, m.key, first);
            m.write_text(record, out);
        }
    }
}

void write_record_text(const RecordSpec& spec, const void* record, std::string& out) {
    out.push_back('{');
    bool first = true;
    write_record_members_text(spec, record, out, first);
    out.push_back('}');
}

// Accepts "name" or a one-key map {"name": null}. {"name": {}} is also accepted when the rules
// allow it and the read is buffered. An unknown name reads as the fallback variant when one is
// set, including as a map key.
bool read_unit_enum(const EnumSpec& spec, Node node, std::size_t& index, Ctx& c) {
    auto match = [&](std::string_view s) {
        for (std::size_t i = 0; i < spec.variants.size(); ++i) {
            if (spec.variants[i].wire == s) {
                index = i;
                return true;
            }
        }
        if (spec.rules.fallback >= 0) {
            index = static_cast<std::size_t>(spec.rules.fallback);
            return true;
        }
        std::vector<std::string_view> wire;
        for (const EnumVariant& v : spec.variants) wire.push_back(v.wire);
        return c.unknown_variant(s, wire);
    };
    switch (node.kind()) {
    case json::Kind::String:
        return match(node.as_string());
    case json::Kind::Object: {
        // For example, {} or a map with two keys fails as invalid_value.
        if (node.size() != 1) return c.invalid_value(describe(node), "a map with a single key");
        if (!match(node.key(0))) return false;
        const Node unit = node.value(0);
        if (unit.is_null()) return true;
        if (spec.rules.unit_may_be_empty_object && c.buffered && unit.kind() == json::Kind::Object &&
            unit.size() == 0) {
            return true;
        }
        return c.invalid_type(unit, "unit");
    }
    default:
        return c.invalid_type(node, "a string or a map");
    }
}

void write_text_string(std::string& out, std::string_view s) { json::write_string(out, s); }

// In an object, the tag may stand anywhere among the members. The body then skips the tag key
// through `tag_member`. In an array, the tag is the element at `in.first` and the body starts
// after it. The tag is read in the caller's mode and the body in buffered mode.
bool read_tagged(const TaggedSpec& spec, const Fields& in, void* out, Ctx& c) {
    const Node n = in.node;
    std::size_t index = npos;
    Fields body{n};
    Exclusion tag_member{.key = spec.tag_key, .record = nullptr, .next = in.excluded};
    switch (n.kind()) {
    case json::Kind::Object: {
        const std::size_t size = n.size();
        for (std::size_t i = 0; i < size; ++i) {
            const std::string_view key = n.key(i);
            if (key != spec.tag_key) continue;
            if (in.excluded != nullptr && in.excluded->excludes(key)) continue;
            // A second tag fails before its value is read.
            if (index != npos) return c.duplicate_field(key);
            if (!read_tag(spec, n.value(i), index, c)) return false;
        }
        if (index == npos) return c.missing_field(spec.tag_key);
        body.excluded = &tag_member;
        break;
    }
    case json::Kind::Array:
        if (n.size() <= in.first) return c.missing_field(spec.tag_key);
        if (!read_tag(spec, n.element(in.first), index, c)) return false;
        body.first = in.first + 1;
        body.excluded = in.excluded;
        break;
    default:
        return c.invalid_type(n, "internally tagged enum " + std::string(spec.name));
    }
    // Switches the variant to the chosen alternative, default-constructed, and returns its address
    // for the record reader.
    void* record = spec.emplace(out, index);
    const BufferedMode mode(c);
    return read_record_fields(spec.variants[index].record(), body, record, c);
}

// Writes the tag first, then the active alternative's members. `index` picks the VariantSpec and
// `get` yields the alternative's address.
void write_tagged_members_value(const TaggedSpec& spec, const void* t, std::vector<json::Member>& out) {
    const VariantSpec& variant = spec.variants[spec.index(t)];
    out.push_back({std::string(spec.tag_key), json::Value(variant.tag)});
    write_record_members_value(variant.record(), spec.get(t), out);
}

json::Value write_tagged_value(const TaggedSpec& spec, const void* t) {
    std::vector<json::Member> members;
    write_tagged_members_value(spec, t, members);
    return json::Value(json::Object::from_members(std::move(members)));
}

void write_tagged_members_text(const TaggedSpec& spec, const void* t, std::string& out, bool& first) {
    const VariantSpec& variant = spec.variants[spec.index(t)];
    write_key(out, spec.tag_key, first);
    json::write_string(out, variant.tag);
    write_record_members_text(variant.record(), spec.get(t), out, first);
}

void write_tagged_text(const TaggedSpec& spec, const void* t, std::string& out) {
    out.push_back('{');
    bool first = true;
    write_tagged_members_text(spec, t, out, first);
    out.push_back('}');
}

// A parse failure becomes an ErrorKind::Syntax error carrying the parser's text. No record rule
// runs on such input.
Result<json::Buffered> buffer_text(std::string_view text) {
    auto parsed = json::parse_buffered(text);
    if (!parsed) return std::unexpected(Error{ErrorKind::Syntax, parsed.error().text(), {}, {}});
    return std::move(*parsed);
}

}  // namespace acp
