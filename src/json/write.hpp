// Writing compact JSON text (no spaces, no line breaks), appended to a caller's buffer.
//
// Writing cannot fail: values hold only finite floats, and strings are taken to be valid UTF-8
// (everything the reader produces is; callers building values from other sources must ensure it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace json {

class Value;
class Buffered;

// Objects of a Value come out in ascending key order; those of a Buffered in their input order,
// repeats included.
void write(std::string& out, const Value& value);
void write(std::string& out, const Buffered& value);
std::string to_string(const Value& value);
std::string to_string(const Buffered& value);

// A JSON string: `"` and `\` get a backslash, U+0008/09/0A/0C/0D become \b \t \n \f \r, every
// other byte below 0x20 becomes \u00XX (lower-case hex); everything else, the solidus, DEL and
// all non-ASCII text included, is copied unchanged.
void write_string(std::string& out, std::string_view utf8);

// The shortest decimal that reads back as the same double. Plain notation for magnitudes in
// [1e-5, 1e16), with ".0" on whole numbers (1.0, 0.0, -0.0, 0.25, 0.00001); exponent notation
// outside it (1e16, 1.5e300, 1e-6, 2.5e-7). A non-finite value is written as null.
void write_float(std::string& out, double value);

void write_uint(std::string& out, std::uint64_t value);
void write_int(std::string& out, std::int64_t value);

}  // namespace json
