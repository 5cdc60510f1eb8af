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

#include <vector>

namespace json {

namespace {

namespace dom = simdjson::dom;

// A parser that has read a larger input lets go of its buffers afterwards.
constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;
// simdjson's depth limit stops a far too deep input early (with room to spare: the builders enforce the exact
// budget).
constexpr std::size_t kParserDepth = nesting_budget + 1;

// One walk of the tape per tree kind; recursion is bounded by the nesting budget, checked on the way down.
template <class Node>
struct TreeBuilder;

template <>
struct TreeBuilder<Value> {
    static bool object(dom::object object, std::size_t depth, Value& out) {
        std::vector<Member> members;
        members.reserve(object.size());
        for (dom::key_value_pair field : object) {
            Member& member = members.emplace_back(Member{std::string(field.key), Value()});
            if (!build(field.value, depth, member.value)) return false;
        }
        out = Value(Object::from_members(std::move(members)));
        return true;
    }
    static bool array(dom::array array, std::size_t depth, Value& out) {
        Array items;
        items.reserve(array.size());
        for (dom::element item : array) {
            if (!build(item, depth, items.emplace_back())) return false;
        }
        out = Value(std::move(items));
        return true;
    }
    static bool build(dom::element element, std::size_t depth, Value& out);
};

template <>
struct TreeBuilder<Buffered> {
    static bool object(dom::object object, std::size_t depth, Buffered& out) {
        BufferedObject members;
        members.reserve(object.size());
        for (dom::key_value_pair field : object) {
            BufferedMember& member = members.emplace_back(BufferedMember{std::string(field.key), Buffered()});
            if (!build(field.value, depth, member.value)) return false;
        }
        out = Buffered(std::move(members));
        return true;
    }
    static bool array(dom::array array, std::size_t depth, Buffered& out) {
        BufferedArray items;
        items.reserve(array.size());
        for (dom::element item : array) {
            if (!build(item, depth, items.emplace_back())) return false;
        }
        out = Buffered(std::move(items));
        return true;
    }
    static bool build(dom::element element, std::size_t depth, Buffered& out);
};

// Scalars are the same for both trees; containers go to the tree's own builder one level deeper.
template <class Node>
bool build_element(dom::element element, std::size_t depth, Node& out) {
    switch (element.type()) {
    case dom::element_type::ARRAY:
        if (depth + 1 >= nesting_budget) return false;
        return TreeBuilder<Node>::array(element.get_array().value_unsafe(), depth + 1, out);
    case dom::element_type::OBJECT:
        if (depth + 1 >= nesting_budget) return false;
        return TreeBuilder<Node>::object(element.get_object().value_unsafe(), depth + 1, out);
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

bool TreeBuilder<Value>::build(dom::element element, std::size_t depth, Value& out) {
    return build_element(element, depth, out);
}
bool TreeBuilder<Buffered>::build(dom::element element, std::size_t depth, Buffered& out) {
    return build_element(element, depth, out);
}

}  // namespace

struct Reader::Impl {
    dom::parser parser;

    Impl() { shrink(); }

    // Small buffers and the depth limit; should the allocation fail, the next parse allocates what it needs.
    void shrink() {
        if (parser.allocate(4096, kParserDepth) != simdjson::SUCCESS) return;
    }

    template <class Node>
    std::optional<Node> fast(std::string_view text, bool padded) {
        // A byte order mark is not JSON whitespace; the exact path names it as the error.
        if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
        auto root = parser.parse(text.data(), text.size(), /*realloc_if_needed=*/!padded);
        std::optional<Node> out;
        if (!root.error()) {
            out.emplace();
            if (!build_element(root.value_unsafe(), 0, *out)) out.reset();
        }
        if (parser.capacity() > kKeptCapacity) shrink();
        return out;
    }
};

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
