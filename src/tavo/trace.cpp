#include "tavo/trace.hpp"

#include <array>
#include <mutex>

#include "rt/fork.hpp"

namespace tavo::trace {
namespace detail {
std::atomic<bool> g_active{false};
}  // namespace detail

namespace {

// The sink is swapped rarely and read only while active, so a plain mutex around the pointer is enough.
std::mutex g_sink_mutex;
std::shared_ptr<Sink> g_sink;

thread_local std::vector<const Span*> t_spans;

std::shared_ptr<Sink> current_sink() {
    std::lock_guard lock(g_sink_mutex);
    return g_sink;
}

}  // namespace

std::string_view level_name(Level level) {
    static constexpr std::array<std::string_view, 5> kNames{"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    return kNames[static_cast<std::size_t>(level)];
}

std::shared_ptr<Sink> install_sink(std::shared_ptr<Sink> sink) {
    // Held across a fork once a sink was ever installed (before that, nothing takes it): a forked child must not
    // inherit it held by a thread that does not exist there.
    static const bool guarded =
        (rt::at_fork([] { g_sink_mutex.lock(); }, [] { g_sink_mutex.unlock(); }, [] { g_sink_mutex.unlock(); }), true);
    (void)guarded;
    std::lock_guard lock(g_sink_mutex);
    detail::g_active.store(sink != nullptr, std::memory_order_relaxed);
    return std::exchange(g_sink, std::move(sink));
}

void detail::emit(Level level, std::string_view target, std::string_view message, Fields fields) {
    auto sink = current_sink();
    if (!sink) return;
    sink->on_event(Event{target, level, message, fields, t_spans});
}

// Work dispatched inline from other work of the same span enters it once only.
Entered::Entered(const Span* span) : span_(span && (t_spans.empty() || t_spans.back() != span) ? span : nullptr) {
    if (span_) t_spans.push_back(span_);
}

Entered::~Entered() {
    if (span_) t_spans.pop_back();
}

}  // namespace tavo::trace
