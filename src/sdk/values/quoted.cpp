/*
 * Builds the bracketed list form, for example ["a", "b"], or "[]" for an empty list.
 */
#include "sdk/values/quoted.hpp"

namespace sdk {

void append_quoted_list(std::string& out, const std::vector<std::string>& items) {
    out += '[';
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (k) out += ", ";
        append_quoted(out, items[k]);
    }
    out += ']';
}

}  // namespace sdk
