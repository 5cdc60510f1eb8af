#pragma once
// Shared by the decoders of the agent's messages: the params of one message as JSON text go through the
// connection's reader and the record's decoder; a record that decodes is written (as a value tree and as
// text, which must agree), decoded again from what was written, and written the same way.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "acp/record.hpp"
#include "check.hpp"
#include "json/parse.hpp"

template <class Record>
void check_record_round_trip(const std::uint8_t* data, std::size_t size) {
    auto params = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!params) return;
    auto record = Record::parse_params(*params);
    if (!record) return;
    const json::Value written = acp::to_value(*record);
    auto as_text = json::parse(acp::to_text(*record));
    FUZZ_CHECK(as_text.has_value());
    FUZZ_CHECK(*as_text == written);
    auto again = Record::parse_params(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(acp::to_value(*again) == written);
}
