/*
 * Reads identifier text the same way as a plain string member.
 */
#include "acp/identifier.hpp"

namespace acp {

bool read_identifier_text(Node n, std::string& out, Ctx& c) { return Codec<std::string>::read(n, out, c); }

}  // namespace acp
