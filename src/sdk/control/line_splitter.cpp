/*
 * `next_line` hands out views straight into the fed chunk; only a line begun in an earlier chunk
 * is gathered in `partial_`. The clearing of `partial_` waits until the call after it was handed
 * out, so the view returned stays valid until then.
 */
#include "sdk/control/line_splitter.hpp"

namespace sdk::control {
namespace {

std::string_view without_carriage_return(std::string_view line) noexcept {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

std::optional<std::string_view> LineSplitter::next_line() {
    if (partial_taken_) {
        partial_.clear();  // keeps its capacity for the next long line
        partial_taken_ = false;
    }
    const auto end = rest_.find('\n');
    // With no line feed left, the rest of the chunk joins `partial_` and the caller must feed
    // more.
    if (end == std::string_view::npos) {
        partial_.append(rest_);
        rest_ = {};
        return std::nullopt;
    }
    std::string_view line = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    if (!partial_.empty()) {
        partial_.append(line);
        partial_taken_ = true;
        line = partial_;
    }
    // For example, `"ab\r\n"` gives `"ab"`; only one carriage return right before the feed is
    // dropped.
    return without_carriage_return(line);
}

std::optional<std::string_view> LineSplitter::last_line() {
    // Nothing is left, or the rest was already handed out by the last call.
    if (partial_taken_ || partial_.empty()) return std::nullopt;
    partial_taken_ = true;
    return std::string_view(partial_);
}

}  // namespace sdk::control
