/*
 * Builds the debug text of a message for trace fields: the method quoted, then the params.
 */
#include "tavo/untyped_message.hpp"

#include "tavo/trace.hpp"

namespace tavo::jsonrpc {

std::string UntypedMessage::debug() const {
    return "UntypedMessage { method: " + trace::quoted(method) + ", params: " + debug_value(params) + " }";
}

}  // namespace tavo::jsonrpc
