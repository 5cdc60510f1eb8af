#pragma once

#include <string_view>

namespace tavo::jsonrpc {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace tavo::jsonrpc
