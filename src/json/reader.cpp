// The fast path: simdjson's DOM parser validates the whole input (structure, UTF-8, escapes, numbers) and
// lays it out on its tape; the tree builders below walk that tape. This is the only file that includes
// simdjson's (large) header.
//
// simdjson is as strict as the exact path wherever it accepts: no byte order mark, only JSON whitespace, no
// trailing text or NUL, no unescaped control characters, no lone surrogate escapes, integers only within the
// 64-bit ranges, finite floats only (both round correctly). What it rejects, the exact path reads, so every
// error text comes from there. The nesting budget is checked here as well as by simdjson's own depth limit; the
// value budget before simdjson sees the text, by a bound that a short text never reaches (see may_exceed).
#include "json/reader.hpp"

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace json {

namespace {

namespace dom = simdjson::dom;

// A parser that has read a larger input lets go of its buffers afterwards.
constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;
// Room for the top-level members of the usual message, kept between reads.
constexpr std::size_t kKeptMembers = 64;
// simdjson's depth limit stops a far too deep input early (with room to spare: the builders enforce the exact
// budget).
constexpr std::size_t kParserDepth = nesting_budget + 1;

static_assert(read_padding >= simdjson::SIMDJSON_PADDING);

// Whether `text` may hold more than `budget` values, before it is parsed, so that simdjson's tape (some 16 bytes a
// value) is never laid out for a text that the budget refuses. Every value but the outermost takes a byte of its
// own beside the one that brings it (a ',', a ':', or for an array's first item the array's ']'), so a text of n
// bytes holds at most (n + 1) / 2 values: shorter texts are not looked at. A longer one holds at most one value more
// than its '[', ',' and ':' bytes, wherever they stand; strings holding such bytes make the bound loose, and the
// exact path then reads the text, with the same result.
bool may_exceed(std::string_view text, std::size_t budget) noexcept {
    if (text.size() / 2 < budget) return false;
    // Sixteen bytes at a time (about ten times the speed of a loop over bytes), a counter per lane, added up before
    // it can wrap.
    using Bytes = unsigned char __attribute__((vector_size(16)));
    std::size_t separators = 0;
    std::size_t at = 0;
    while (at + sizeof(Bytes) <= text.size()) {
        Bytes counts{};
        for (int round = 0; round < 255 && at + sizeof(Bytes) <= text.size(); ++round, at += sizeof(Bytes)) {
            Bytes bytes;
            std::memcpy(&bytes, text.data() + at, sizeof(Bytes));
            counts -= reinterpret_cast<Bytes>((bytes == ',') | (bytes == ':') | (bytes == '['));  // a match is -1
        }
        for (std::size_t lane = 0; lane < sizeof(Bytes); ++lane) separators += counts[lane];
    }
    for (; at < text.size(); ++at) separators += text[at] == ',' || text[at] == ':' || text[at] == '[';
    return separators >= budget;
}

// Byte order of keys (as unsigned bytes, like std::string's operator<), inline for the short keys of the usual
// object rather than a call to memcmp per comparison.
inline bool key_before(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
}

// Copies `n` bytes; the short copies of the usual keys and values inline, without a call to memcpy.
inline void copy_bytes(char* to, const char* from, std::size_t n) noexcept {
    if (n > 16) {
        std::memcpy(to, from, n);
    } else if (n >= 8) {
        std::uint64_t head, tail;  // two copies that overlap in the middle
        std::memcpy(&head, from, 8);
        std::memcpy(&tail, from + n - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4) {
        std::uint32_t head, tail;
        std::memcpy(&head, from, 4);
        std::memcpy(&tail, from + n - 4, 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + n - 4, &tail, 4);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

inline std::string copy_text(std::string_view text) {
    std::string out;
    // The size is taken from `text`, not from the callback's argument: libstdc++ 12 may pass the grown capacity
    // there instead of the size asked for.
    out.resize_and_overwrite(text.size(), [text](char* to, std::size_t) {
        copy_bytes(to, text.data(), text.size());
        return text.size();
    });
    return out;
}

// Walks the tape into one of the two trees; recursion is bounded by the nesting budget, checked on the way down.
// Every node is built where it ends up: a member's key and value are made by conversions that the member's
// construction calls, and a container's items likewise, so no node is built and then moved. Keeps its scratch
// space between inputs.
class TreeBuilder {
public:
    // The tree of `root`; false where it is refused (nesting beyond the budget).
    template <class Node>
    bool build(dom::element root, std::optional<Node>& out) {
        refused_ = false;
        tally_ = {.values = 1};
        out.emplace(Made<Node>{this, root, 0});
        return !refused_;
    }

    // The members of a top-level object (depth 1), in input order, values generic.
    bool members(dom::object object, std::vector<Member>& out) {
        refused_ = false;
        const std::size_t size = object.size();
        tally_ = {.values = 1 + size, .keys = size};
        out.reserve(size);
        for (dom::key_value_pair field : object) {
            out.emplace_back(key(field.key), Made<Value>{this, field.value, 1});
            if (refused_) return false;
        }
        return true;
    }

    // What the last tree (or set of members) built holds.
    const Tally& tally() const noexcept { return tally_; }

private:
    // A key or string value, converted where it is stored.
    struct Text {
        std::string_view text;
        operator std::string() const { return copy_text(text); }
    };
    // A node at `depth`, converted where it is stored.
    template <class Node>
    struct Made {
        TreeBuilder* builder;
        dom::element element;
        std::size_t depth;
        operator Node() const { return builder->make<Node>(element, depth); }
    };

    // A refused node is null; the flag makes the whole tree refused.
    template <class Node>
    Node refuse() {
        refused_ = true;
        return Node();
    }

    // A key, its text counted (the key itself is counted with its object, and a value with its container, a few
    // additions per container rather than one per node).
    Text key(std::string_view text) noexcept {
        tally_.text += text.size();
        return Text{text};
    }

    template <class Node>
    Node make(dom::element element, std::size_t depth) {
        switch (element.type()) {
        case dom::element_type::ARRAY:
            if (depth + 1 >= nesting_budget) return refuse<Node>();
            return array<Node>(element.get_array().value_unsafe(), depth + 1);
        case dom::element_type::OBJECT:
            if (depth + 1 >= nesting_budget) return refuse<Node>();
            return object(element.get_object().value_unsafe(), depth + 1, static_cast<Node*>(nullptr));
        case dom::element_type::INT64:
            // -0 is on the tape as integer 0, which is UInt 0 as on the exact path.
            return Node(element.get_int64().value_unsafe());
        case dom::element_type::UINT64:
            return Node(element.get_uint64().value_unsafe());
        case dom::element_type::DOUBLE:
            return Node(element.get_double().value_unsafe());
        case dom::element_type::STRING: {
            const std::string_view text = element.get_string().value_unsafe();
            tally_.text += text.size();
            return Node(copy_text(text));
        }
        case dom::element_type::BOOL:
            return Node(element.get_bool().value_unsafe());
        case dom::element_type::NULL_VALUE:
            return Node();
        }
        return refuse<Node>();
    }

    template <class Node>
    Node array(dom::array array, std::size_t depth) {
        std::vector<Node> items;
        const std::size_t size = array.size();
        tally_.values += size;
        items.reserve(size);
        for (dom::element item : array) {
            items.emplace_back(Made<Node>{this, item, depth});
            if (refused_) break;
        }
        return Node(std::move(items));
    }

    Buffered object(dom::object object, std::size_t depth, Buffered*) {
        BufferedObject members;
        const std::size_t size = object.size();
        tally_.values += size;
        tally_.keys += size;
        members.reserve(size);
        for (dom::key_value_pair field : object) {
            members.emplace_back(key(field.key), Made<Buffered>{this, field.value, depth});
            if (refused_) break;
        }
        return Buffered(std::move(members));
    }

    // Members are put in key order (stable, so the last of a repeated key stays last) while they are still views
    // into the tape, so only the kept members are built, each once and in place. The views wait in one scratch
    // stack shared by all levels.
    Value object(dom::object object, std::size_t depth, Value*) {
        const std::size_t first = fields_.size();
        fields_.insert(fields_.end(), object.begin(), object.end());
        const std::size_t last = fields_.size();
        tally_.values += last - first;  // a repeated key's values too, which are not built
        tally_.keys += last - first;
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
        for (std::size_t i = first; i < last && !refused_; ++i) {
            // Copied: building the value may grow the scratch stack.
            const dom::key_value_pair field = fields_[i];
            if (i + 1 < last && fields_[i + 1].key == field.key) {
                // A later value follows; this one is dropped, but its nesting counts as on the exact path.
                if (!within_budget(field.value, depth)) refused_ = true;
                continue;
            }
            members.emplace_back(key(field.key), Made<Value>{this, field.value, depth});
        }
        fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(first), fields_.end());
        return Value(Object::from_sorted_members(std::move(members)));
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
    bool refused_ = false;
    Tally tally_;
};

}  // namespace

// A view holds the parser's handle of its node as it is, in a type of the same layout.
struct ViewAccess {
    static_assert(std::is_trivially_copyable_v<dom::element> && sizeof(dom::element) == sizeof(View::Handle));

    static View make(dom::element element) noexcept {
        View view;
        view.node_ = std::bit_cast<View::Handle>(element);
        return view;
    }
    static dom::element element(const View& view) noexcept { return std::bit_cast<dom::element>(view.node_); }
};

Kind View::kind() const noexcept {
    const dom::element element = ViewAccess::element(*this);
    switch (element.type()) {
    case dom::element_type::ARRAY:
        return Kind::Array;
    case dom::element_type::OBJECT:
        return Kind::Object;
    case dom::element_type::INT64:
        return element.get_int64().value_unsafe() < 0 ? Kind::NegInt : Kind::UInt;
    case dom::element_type::UINT64:
        return Kind::UInt;
    case dom::element_type::DOUBLE:
        return Kind::Float;
    case dom::element_type::STRING:
        return Kind::String;
    case dom::element_type::BOOL:
        return Kind::Bool;
    case dom::element_type::NULL_VALUE:
        break;
    }
    return Kind::Null;
}

bool View::is_string() const noexcept { return ViewAccess::element(*this).is_string(); }

bool View::is_object() const noexcept { return ViewAccess::element(*this).is_object(); }

std::string_view View::as_string() const noexcept {
    assert(is_string());
    return ViewAccess::element(*this).get_string().value_unsafe();
}

bool View::exact_members(const std::string_view* names, View* values, std::size_t count) const noexcept {
    assert(is_object());
    const dom::object object = ViewAccess::element(*this).get_object().value_unsafe();
    if (object.size() != count) return false;
    std::uint32_t seen = 0;  // a bit per name
    for (dom::key_value_pair field : object) {
        std::size_t i = 0;
        while (i < count && field.key != names[i]) ++i;
        if (i == count || (seen >> i & 1U) != 0) return false;
        seen |= 1U << i;
        values[i] = ViewAccess::make(field.value);
    }
    return true;  // `count` members, each under another of the `count` names
}

struct Reader::Impl {
    dom::parser parser;
    TreeBuilder builder;
    const std::size_t value_budget;
    Tally tally;  // of the last tree built, by either path

    explicit Impl(std::size_t values) : value_budget(values) { shrink(); }

    // Small buffers and the depth limit; should the allocation fail, the next parse allocates what it needs.
    void shrink() {
        if (parser.allocate(4096, kParserDepth) != simdjson::SUCCESS) return;
    }

    // Parses `text` and hands its root to `build`; false where the fast path refuses the input. The parse's
    // document stays until the next one, for views of it; a large one lets go of its buffers then, or once
    // `build` is done with it when `keep` is false.
    template <class Build>
    bool parse(std::string_view text, bool padded, Build&& build, bool keep = false) {
        if (parser.capacity() > kKeptCapacity) shrink();
        // A byte order mark is not JSON whitespace; the exact path names it as the error.
        if (text.starts_with("\xEF\xBB\xBF")) return false;
        if (text.size() / 2 >= value_budget && may_exceed(text, value_budget)) return false;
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
        if (!keep && parser.capacity() > kKeptCapacity) shrink();
        return built;
    }

    template <class Node>
    std::optional<Node> fast(std::string_view text, bool padded) {
        std::optional<Node> out;
        const bool built = parse(text, padded, [&](dom::element root) { return builder.build(root, out); });
        tally = builder.tally();
        if (!built) out.reset();
        return out;
    }

    // The members of the last root that members_of_root built, kept for their vector's room.
    std::vector<Member> members;

    std::optional<View> fast_view(std::string_view text, bool padded) {
        std::optional<View> root;
        const bool parsed = parse(
            text, padded,
            [&](dom::element element) {
                root = ViewAccess::make(element);
                return true;
            },
            /*keep=*/true);
        if (!parsed) return std::nullopt;
        return root;
    }

    // The room of `members` is kept unless it has grown large; nothing is kept where `root` is no object or its
    // tree is refused. The document is done with afterwards, so a large one lets go of its buffers here.
    std::optional<std::span<Member>> members_of_root(View view) {
        if (members.capacity() > kKeptMembers) {
            std::vector<Member>().swap(members);
        } else {
            members.clear();
        }
        const dom::element root = ViewAccess::element(view);
        const bool built = root.is_object() && builder.members(root.get_object().value_unsafe(), members);
        tally = builder.tally();
        if (parser.capacity() > kKeptCapacity) shrink();
        if (!built) {
            members.clear();
            return std::nullopt;
        }
        return std::span<Member>(members);
    }
};

std::optional<std::span<Member>> Reader::fast_parse_members(std::string_view text, bool padded) {
    auto root = impl_->fast_view(text, padded);
    if (!root) return std::nullopt;
    return impl_->members_of_root(*root);
}

std::optional<View> Reader::fast_parse_view(std::string_view text, bool padded) {
    return impl_->fast_view(text, padded);
}

std::optional<std::span<Member>> Reader::members_of_root(View root) { return impl_->members_of_root(root); }

Reader::Reader(std::size_t values) : impl_(std::make_unique<Impl>(values)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

std::optional<Value> Reader::fast_parse(std::string_view text, bool padded) { return impl_->fast<Value>(text, padded); }

std::optional<Buffered> Reader::fast_parse_buffered(std::string_view text, bool padded) {
    return impl_->fast<Buffered>(text, padded);
}

std::expected<Value, ParseError> Reader::parse(std::string_view text, bool padded) {
    if (auto value = fast_parse(text, padded)) return std::move(*value);
    return parse_exact(text, &impl_->tally, impl_->value_budget);
}

std::expected<Buffered, ParseError> Reader::parse_buffered(std::string_view text, bool padded) {
    if (auto value = fast_parse_buffered(text, padded)) return std::move(*value);
    return parse_buffered_exact(text, &impl_->tally, impl_->value_budget);
}

const Tally& Reader::tally() const noexcept { return impl_->tally; }

}  // namespace json
