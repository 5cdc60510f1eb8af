// Identifier newtypes (session ids, mode ids, configuration ids, ...): an immutable string in
// shared ownership, so copying a record that names a session copies a pointer, not the text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acp/record.hpp"
#include "text/quoted.hpp"

namespace acp {

// Tag supplies `static constexpr std::string_view name` (the printed type name).
template <class Tag>
class Identifier {
public:
    Identifier() = default;
    explicit Identifier(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
    explicit Identifier(std::string_view text) : Identifier(std::string(text)) {}
    explicit Identifier(const char* text) : Identifier(std::string(text)) {}

    // The identifier of `text` as read from a peer, which names one session (or tool call) message after
    // message: the one last read on this thread is shared again while the text stays the same.
    static Identifier read(std::string_view text) {
        thread_local std::optional<Identifier> last;
        if (!last || last->str() != text) last.emplace(text);
        return *last;
    }

    std::string_view str() const noexcept { return text_ ? std::string_view(*text_) : std::string_view(); }

    // "SessionId(\"abc\")": only ASCII controls are escaped
    std::string printed() const {
        return std::string(Tag::name) + "(" + text::quoted(str(), text::Escape::AsciiControls) + ")";
    }

    friend bool operator==(const Identifier& a, const Identifier& b) noexcept { return a.str() == b.str(); }
    friend bool operator==(const Identifier& a, std::string_view b) noexcept { return a.str() == b; }

private:
    std::shared_ptr<const std::string> text_;
};

bool read_identifier_text(Node n, std::string& out, Ctx& c);

template <class Tag>
struct Codec<Identifier<Tag>> {
    static bool read(Node n, Identifier<Tag>& out, Ctx& c) {
        std::string text;
        if (!read_identifier_text(n, text, c)) return false;
        out = Identifier<Tag>::read(text);
        return true;
    }
    static json::Value write_value(const Identifier<Tag>& v) { return json::Value(v.str()); }
    static void write_text(const Identifier<Tag>& v, std::string& out) { write_text_string(out, v.str()); }
};

}  // namespace acp
