#pragma once
// A small structured-trace facade: events and spans with a target, a level and named fields.
//
// Nothing is printed unless a sink is installed. Every emitting helper checks one relaxed atomic flag before it
// builds any field, so a connection without a sink pays one load per would-be event.

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/quoted.hpp"

namespace tavo::trace {

enum class Level : unsigned char { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);

struct Field {
    std::string_view name;
    std::string value;
};

using Fields = std::vector<Field>;

// A span: a named context that events emitted while it is entered belong to.
struct Span {
    std::string_view target;
    Level level = Level::Info;
    std::string_view name;
    Fields fields;
};

struct Event {
    std::string_view target;
    Level level;
    std::string_view message;
    std::span<const Field> fields;
    std::span<const Span* const> spans;  // outermost first
};

class Sink {
public:
    virtual ~Sink() = default;
    // Called on whatever thread emits the event; a sink shared by several connections must be thread-safe.
    virtual void on_event(const Event& event) = 0;
};

// Installs the process-wide sink (nullptr removes it). Returns the previous one.
std::shared_ptr<Sink> install_sink(std::shared_ptr<Sink> sink);

namespace detail {
extern std::atomic<bool> g_active;
void emit(Level level, std::string_view target, std::string_view message, Fields fields);
}  // namespace detail

inline bool active() noexcept { return detail::g_active.load(std::memory_order_relaxed); }

// Emits an event; `make_fields` runs only when a sink is installed.
template <class MakeFields>
void event(Level level, std::string_view target, std::string_view message, MakeFields&& make_fields) {
    if (!active()) return;
    detail::emit(level, target, message, std::forward<MakeFields>(make_fields)());
}

inline void event(Level level, std::string_view target, std::string_view message) {
    if (!active()) return;
    detail::emit(level, target, message, {});
}

// Enters a span on the current thread for the guard's lifetime. Events emitted meanwhile carry it.
class Entered {
public:
    explicit Entered(const Span* span);
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

private:
    const Span* span_;
};

// Text helpers for fields.
// "s" with backslash escapes, as debug forms print strings; bytes beyond ASCII go as they are.
inline std::string quoted(std::string_view s) { return text::quoted(s, text::Escape::AsciiControls); }
inline std::string boolean(bool value) { return value ? "true" : "false"; }

}  // namespace tavo::trace
