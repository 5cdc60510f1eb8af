// The fast path: simdjson's DOM parser validates the whole input (structure, UTF-8, escapes, numbers) and
// lays it out on its tape; the tree builders below walk that tape. This is the only file that includes
// simdjson's (large) header.
//
// simdjson is as strict as the exact path wherever it accepts: no byte order mark, only JSON whitespace, no
// trailing text or NUL, no unescaped control characters, no lone surrogate escapes, integers only within the
// 64-bit ranges, finite floats only (both round correctly). What it rejects, the exact path reads, so every
// error text comes from there. The nesting budget is checked here as well as by simdjson's own depth limit.
#include "json/reader.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace json {

namespace {

namespace dom = simdjson::dom;

// A parser that has read a larger input lets go of its buffers afterwards.
constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;
// simdjson's depth limit stops a far too deep input early (with room to spare: the builders enforce the exact
// budget).
constexpr std::size_t kParserDepth = nesting_budget + 1;

static_assert(read_padding >= simdjson::SIMDJSON_PADDING);

// Byte order of keys (as unsigned bytes, like std::string's operator<), inline for the short keys of the usual
// object rather than a call to memcmp per comparison.
inline bool key_before(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
}

// Walks the tape into one of the two trees; recursion is bounded by the nesting budget, checked on the way down.
// Keeps its scratch space between inputs.
class TreeBuilder {
public:
    template <class Node>
    bool build(dom::element element, std::size_t depth, Node& out) {
        switch (element.type()) {
        case dom::element_type::ARRAY:
            if (depth + 1 >= nesting_budget) return false;
            return array(element.get_array().value_unsafe(), depth + 1, out);
        case dom::element_type::OBJECT:
            if (depth + 1 >= nesting_budget) return false;
            return object(element.get_object().value_unsafe(), depth + 1, out);
        case dom::element_type::INT64:
            // -0 is on the tape as integer 0, which is UInt 0 as on the exact path.
            out = Node(element.get_int64().value_unsafe());
            return true;
        case dom::element_type::UINT64:
            out = Node(element.get_uint64().value_unsafe());
            return true;
        case dom::element_type::DOUBLE:
            out = Node(element.get_double().value_unsafe());
            return true;
        case dom::element_type::STRING:
            out = Node(std::string(element.get_string().value_unsafe()));
            return true;
        case dom::element_type::BOOL:
            out = Node(element.get_bool().value_unsafe());
            return true;
        case dom::element_type::NULL_VALUE:
            out = Node();
            return true;
        }
        return false;
    }

    // The members of a top-level object (depth 1), in input order, values generic.
    bool members(dom::object object, std::vector<Member>& out) {
        out.reserve(object.size());
        for (dom::key_value_pair field : object) {
            Member& member = out.emplace_back(Member{std::string(field.key), Value()});
            if (!build(field.value, 1, member.value)) return false;
        }
        return true;
    }

private:
    template <class Node>
    bool array(dom::array array, std::size_t depth, Node& out) {
        std::vector<Node> items;
        items.reserve(array.size());
        for (dom::element item : array) {
            if (!build(item, depth, items.emplace_back())) return false;
        }
        out = Node(std::move(items));
        return true;
    }

    bool object(dom::object object, std::size_t depth, Buffered& out) {
        BufferedObject members;
        members.reserve(object.size());
        for (dom::key_value_pair field : object) {
            BufferedMember& member = members.emplace_back(BufferedMember{std::string(field.key), Buffered()});
            if (!build(field.value, depth, member.value)) return false;
        }
        out = Buffered(std::move(members));
        return true;
    }

    // Members are put in key order (stable, so the last of a repeated key stays last) while they are still views
    // into the tape, so only the kept members are built, each once and in place. The views wait in one scratch
    // stack shared by all levels.
    bool object(dom::object object, std::size_t depth, Value& out) {
        const std::size_t first = fields_.size();
        fields_.insert(fields_.end(), object.begin(), object.end());
        const std::size_t last = fields_.size();
        const auto begin = fields_.begin() + static_cast<std::ptrdiff_t>(first);
        const auto end = fields_.end();
        auto key_less = [](const dom::key_value_pair& a, const dom::key_value_pair& b) {
            return key_before(a.key, b.key);
        };
        if (last - first < 2) {
            // Nothing to order (and no iterator arithmetic on a scratch stack that may hold nothing yet).
        } else if (last - first <= 16) {
            // Insertion sort: stable, and cheap for the few members of the usual object.
            for (auto i = begin + 1; i < end; ++i) {
                if (!key_less(*i, *(i - 1))) continue;
                const dom::key_value_pair moving = *i;
                auto j = i;
                for (; j != begin && key_less(moving, *(j - 1)); --j) *j = *(j - 1);
                *j = moving;
            }
        } else {
            std::stable_sort(begin, end, key_less);
        }
        std::vector<Member> members;
        members.reserve(last - first);
        bool ok = true;
        for (std::size_t i = first; i < last && ok; ++i) {
            // Copied: building the value may grow the scratch stack.
            const dom::key_value_pair field = fields_[i];
            if (i + 1 < last && fields_[i + 1].key == field.key) {
                // A later value follows; this one is dropped, but its nesting counts as on the exact path.
                ok = within_budget(field.value, depth);
                continue;
            }
            Member& member = members.emplace_back(Member{std::string(field.key), Value()});
            ok = build(field.value, depth, member.value);
        }
        fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(first), fields_.end());
        if (!ok) return false;
        out = Value(Object::from_sorted_members(std::move(members)));
        return true;
    }

    // Whether the containers in `element`, at `depth`, stay within the budget (for values that are not built).
    static bool within_budget(dom::element element, std::size_t depth) {
        if (element.is_array()) {
            if (depth + 1 >= nesting_budget) return false;
            const dom::array items = element.get_array().value_unsafe();
            for (dom::element item : items) {
                if (!within_budget(item, depth + 1)) return false;
            }
        } else if (element.is_object()) {
            if (depth + 1 >= nesting_budget) return false;
            const dom::object fields = element.get_object().value_unsafe();
            for (dom::key_value_pair field : fields) {
                if (!within_budget(field.value, depth + 1)) return false;
            }
        }
        return true;
    }

    std::vector<dom::key_value_pair> fields_;
};

}  // namespace

struct Reader::Impl {
    dom::parser parser;
    TreeBuilder builder;

    Impl() { shrink(); }

    // Small buffers and the depth limit; should the allocation fail, the next parse allocates what it needs.
    void shrink() {
        if (parser.allocate(4096, kParserDepth) != simdjson::SUCCESS) return;
    }

    // Parses `text` and hands its root to `build`; false where the fast path refuses the input.
    template <class Build>
    bool parse(std::string_view text, bool padded, Build&& build) {
        // A byte order mark is not JSON whitespace; the exact path names it as the error.
        if (text.starts_with("\xEF\xBB\xBF")) return false;
        // simdjson copies an unpadded text into a buffer of its own, which it keeps; a large one gets a padded
        // copy here instead, which goes with this call.
        std::unique_ptr<char[]> copy;
        if (!padded && text.size() > kKeptCapacity) {
            copy.reset(new char[text.size() + simdjson::SIMDJSON_PADDING]);
            std::memcpy(copy.get(), text.data(), text.size());
            text = std::string_view(copy.get(), text.size());
            padded = true;
        }
        auto root = parser.parse(text.data(), text.size(), /*realloc_if_needed=*/!padded);
        const bool built = !root.error() && build(root.value_unsafe());
        if (parser.capacity() > kKeptCapacity) shrink();
        return built;
    }

    template <class Node>
    std::optional<Node> fast(std::string_view text, bool padded) {
        std::optional<Node> out;
        const bool built = parse(text, padded, [&](dom::element root) {
            out.emplace();
            return builder.build(root, 0, *out);
        });
        if (!built) out.reset();
        return out;
    }

    std::optional<std::vector<Member>> fast_members(std::string_view text, bool padded) {
        std::optional<std::vector<Member>> out;
        const bool built = parse(text, padded, [&](dom::element root) {
            if (!root.is_object()) return false;
            out.emplace();
            return builder.members(root.get_object().value_unsafe(), *out);
        });
        if (!built) out.reset();
        return out;
    }
};

std::optional<std::vector<Member>> Reader::fast_parse_members(std::string_view text, bool padded) {
    return impl_->fast_members(text, padded);
}

Reader::Reader() : impl_(std::make_unique<Impl>()) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

std::optional<Value> Reader::fast_parse(std::string_view text, bool padded) { return impl_->fast<Value>(text, padded); }

std::optional<Buffered> Reader::fast_parse_buffered(std::string_view text, bool padded) {
    return impl_->fast<Buffered>(text, padded);
}

std::expected<Value, ParseError> Reader::parse(std::string_view text, bool padded) {
    if (auto value = fast_parse(text, padded)) return std::move(*value);
    return parse_exact(text);
}

std::expected<Buffered, ParseError> Reader::parse_buffered(std::string_view text, bool padded) {
    if (auto value = fast_parse_buffered(text, padded)) return std::move(*value);
    return parse_buffered_exact(text);
}

}  // namespace json
