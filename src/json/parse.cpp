// The exact path of the reader: nlohmann::json's SAX parser does the lexing (UTF-8 validation, escapes, surrogate
// pairs, number classification, trailing-text check); this file only builds our trees from its
// events and enforces the nesting and value budgets. The parser keeps its own state on the heap, and so do
// the builders below, so nothing here recurses on the input's nesting.
#include "json/parse.hpp"

#include "json/reader.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace json {

namespace {

using Sax = nlohmann::json;

// The generic tree: objects are sorted and de-duplicated as they close.
struct ValueTree {
    using Node = Value;
    static Node make_array(std::vector<Node>::iterator first, std::vector<Node>::iterator last) {
        return Node(Array(std::make_move_iterator(first), std::make_move_iterator(last)));
    }
    static Node make_object(std::vector<std::string>::iterator key, std::vector<Node>::iterator first,
                            std::vector<Node>::iterator last) {
        std::vector<Member> members;
        members.reserve(static_cast<std::size_t>(last - first));
        for (; first != last; ++first, ++key) members.push_back({std::move(*key), std::move(*first)});
        return Node(Object::from_members(std::move(members)));
    }
};

// The buffered tree: objects keep input order and repeats.
struct BufferedTree {
    using Node = Buffered;
    static Node make_array(std::vector<Node>::iterator first, std::vector<Node>::iterator last) {
        return Node(BufferedArray(std::make_move_iterator(first), std::make_move_iterator(last)));
    }
    static Node make_object(std::vector<std::string>::iterator key, std::vector<Node>::iterator first,
                            std::vector<Node>::iterator last) {
        BufferedObject members;
        members.reserve(static_cast<std::size_t>(last - first));
        for (; first != last; ++first, ++key) members.push_back({std::move(*key), std::move(*first)});
        return Node(std::move(members));
    }
};

// Builds a tree from SAX events. Values wait on one flat stack until their container closes,
// keys on another, so a whole parse reuses a few buffers instead of one per container.
template <class Tree>
class Builder {
public:
    using Node = typename Tree::Node;

    explicit Builder(std::size_t value_budget) : value_budget_(value_budget) {}

    bool null() { return counted() && push(Node()); }
    bool boolean(bool b) { return counted() && push(Node(b)); }
    // -0 lands on UInt 0
    bool number_integer(Sax::number_integer_t n) { return counted() && push(Node(n)); }
    bool number_unsigned(Sax::number_unsigned_t n) { return counted() && push(Node(n)); }
    bool number_float(Sax::number_float_t d, const Sax::string_t&) {
        if (!std::isfinite(d)) return fail_here("number out of range");
        return counted() && push(Node(d));
    }
    bool string(Sax::string_t& s) {
        if (!counted()) return false;
        tally_.text += s.size();
        return push(Node(std::move(s)));
    }
    bool binary(Sax::binary_t&) { return false; }  // never produced by the text lexer

    bool start_object(std::size_t) { return counted() && open(true); }
    bool key(Sax::string_t& k) {
        ++tally_.keys;
        tally_.text += k.size();
        keys_.push_back(std::move(k));
        return true;
    }
    bool end_object() {
        Frame f = frames_.back();
        frames_.pop_back();
        auto first = values_.begin() + static_cast<std::ptrdiff_t>(f.value_start);
        Node object = Tree::make_object(keys_.begin() + static_cast<std::ptrdiff_t>(f.key_start), first, values_.end());
        values_.erase(first, values_.end());
        keys_.resize(f.key_start);
        return push(std::move(object));
    }

    bool start_array(std::size_t) { return counted() && open(false); }
    bool end_array() {
        Frame f = frames_.back();
        frames_.pop_back();
        auto first = values_.begin() + static_cast<std::ptrdiff_t>(f.value_start);
        Node array = Tree::make_array(first, values_.end());
        values_.erase(first, values_.end());
        return push(std::move(array));
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
        error_ = Failure{position, describe(e.what())};
        return false;
    }

    struct Failure {
        std::size_t position;  // bytes read when the parser stopped (0: none)
        std::string message;
    };
    // Set when the parse fails; a failure without position is one of the budgets (see below).
    const std::optional<Failure>& failure() const { return error_; }
    bool over_budget() const { return over_budget_; }
    bool too_many_values() const { return too_many_values_; }
    const Tally& tally() const { return tally_; }
    Node take_result() { return std::move(values_.front()); }

private:
    struct Frame {
        std::size_t value_start;
        std::size_t key_start;
    };

    bool push(Node&& node) {
        values_.push_back(std::move(node));
        return true;
    }

    // Counts a value about to be read; false (the parse stops) for the one beyond the budget, before anything of it
    // is kept.
    bool counted() {
        if (tally_.values == value_budget_) {
            too_many_values_ = true;
            return false;
        }
        ++tally_.values;
        return true;
    }

    bool open(bool /*object*/) {
        // Opening a container makes the depth frames_.size() + 1; the budget allows up to 127.
        if (frames_.size() + 1 >= nesting_budget) {
            over_budget_ = true;
            return false;
        }
        frames_.push_back({values_.size(), keys_.size()});
        return true;
    }

    // The parser refuses an overflowing literal before calling us; this only keeps a non-finite
    // float from ever reaching a tree (it would turn into null there), should that change.
    bool fail_here(const char* message) {
        error_ = Failure{0, message};
        return false;
    }

    // nlohmann's texts look like "[json.exception.parse_error.101] parse error at line 1,
    // column 2: syntax error ..."; keep the part after the position, which we add ourselves.
    static std::string describe(std::string_view what) {
        if (what.starts_with('[')) {
            if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
        }
        if (what.starts_with("parse error")) {
            if (auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
        }
        // The lexer quotes the bytes it last read, which may be the very bytes that were not UTF-8;
        // spell non-ASCII bytes as \xNN so the message itself is always valid text.
        static constexpr char kHex[] = "0123456789abcdef";
        std::string message;
        message.reserve(what.size());
        for (char c : what) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x80) {
                message.push_back(c);
            } else {
                message.append({'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]});
            }
        }
        return message;
    }

    std::vector<Node> values_;
    std::vector<std::string> keys_;
    std::vector<Frame> frames_;
    std::optional<Failure> error_;
    bool over_budget_ = false;
    const std::size_t value_budget_;
    Tally tally_;
    bool too_many_values_ = false;
};

// Line (from 1) and byte column (from 1) of the byte at `offset`.
ParseError at_offset(std::string_view text, std::size_t offset, std::string message) {
    offset = std::min(offset, text.size());
    std::string_view before = text.substr(0, offset);
    std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    std::size_t line_start = before.rfind('\n');
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    return ParseError{std::move(message), line, offset - line_start + 1};
}

// Where the container that broke the nesting budget opens. Only called after the parser
// accepted everything before it, so a plain bracket count that skips strings is exact.
std::size_t offset_of_excess_nesting(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth >= nesting_budget) return i;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return text.size();
}

// Where the value beyond a budget of `budget` values begins. Only called after the parser accepted everything
// before that value, whose containers all stay within the nesting budget, so a scan that skips strings and tells
// keys from values is exact.
std::size_t offset_of_excess_value(std::string_view text, std::size_t budget) {
    std::array<bool, nesting_budget> in_object{};  // by depth: whether that container is an object
    std::size_t depth = 0;
    std::size_t values = 0;
    bool key_next = false;  // a string here is a key
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\r':
        case ':':
            continue;
        case ',':
            key_next = depth > 0 && in_object[depth - 1];
            continue;
        case ']':
        case '}':
            --depth;
            key_next = false;
            continue;
        default:
            break;
        }
        const bool key = std::exchange(key_next, false);
        if (!key && ++values > budget) return i;
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\') ++i;
            }
        } else if (c == '[' || c == '{') {
            in_object[depth++] = c == '{';
            key_next = c == '{';
        } else {
            // A number or a literal: up to the next delimiter.
            while (i + 1 < text.size() && std::string_view(" \t\n\r,:]}").find(text[i + 1]) == std::string_view::npos) {
                ++i;
            }
        }
    }
    return text.size();
}

template <class Tree>
std::expected<typename Tree::Node, ParseError> run(std::string_view text, Tally* tally, std::size_t value_budget) {
    // A byte order mark is not JSON whitespace; the lexer would skip it, we refuse it.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(at_offset(text, 0, "expected value"));
    Builder<Tree> builder(value_budget);
    const char* first = text.data();
    bool ok = Sax::sax_parse(first, first + text.size(), &builder, nlohmann::json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
    if (tally) *tally = builder.tally();
    if (ok) {
        // The lexer takes a NUL byte for the end of the input, so "1\0junk" would pass. A raw NUL
        // is never valid JSON (inside a string it is an unescaped control character), so any NUL
        // left over after a successful parse is trailing text.
        if (auto nul = text.find('\0'); nul != std::string_view::npos)
            return std::unexpected(at_offset(text, nul, "trailing characters after the value"));
        return builder.take_result();
    }
    if (builder.over_budget()) {
        return std::unexpected(at_offset(text, offset_of_excess_nesting(text), "nesting deeper than 127 levels"));
    }
    if (builder.too_many_values()) {
        return std::unexpected(at_offset(text, offset_of_excess_value(text, value_budget),
                                         "more than " + std::to_string(value_budget) + " values"));
    }
    if (const auto& failure = builder.failure()) {
        std::size_t offset = failure->position == 0 ? text.size() : failure->position - 1;
        return std::unexpected(at_offset(text, offset, failure->message));
    }
    return std::unexpected(at_offset(text, text.size(), "invalid JSON"));
}

}  // namespace

std::string ParseError::text() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<Value, ParseError> parse_exact(std::string_view text, Tally* tally, std::size_t values) {
    return run<ValueTree>(text, tally, values);
}

std::expected<Buffered, ParseError> parse_buffered_exact(std::string_view text, Tally* tally, std::size_t values) {
    return run<BufferedTree>(text, tally, values);
}

Reader& thread_reader() {
    thread_local Reader reader;
    return reader;
}

std::expected<Value, ParseError> parse(std::string_view text) { return thread_reader().parse(text); }

std::expected<Buffered, ParseError> parse_buffered(std::string_view text) {
    return thread_reader().parse_buffered(text);
}

}  // namespace json
