/*
 * Gives ids a debug form and makes new request ids as random version-4 UUID text.
 */
#include "tavo/id.hpp"

#include <array>
#include <boost/uuid/random_generator.hpp>
#include <random>

#include "tavo/trace.hpp"

namespace tavo::jsonrpc {

std::string Id::debug() const {
    if (is_string()) return "String(" + trace::quoted(string()) + ")";
    if (is_number()) return "Number(" + std::to_string(number()) + ")";
    return "Null";
}

namespace {

std::array<unsigned char, 16> random_bytes() {
    std::array<unsigned char, 16> bytes{};
    try {
        // One generator per thread, created on first use in that thread.
        thread_local boost::uuids::random_generator_pure generator;
        auto uuid = generator();
        std::copy(uuid.begin(), uuid.end(), bytes.begin());
    } catch (...) {
        // The OS source failing is not expected; random_device still draws from it where it can.
        std::random_device device;
        // Each draw keeps only its low byte.
        for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
    }
    return bytes;
}

}  // namespace

Id new_request_id() {
    auto bytes = random_bytes();
    // Forcing the version nibble to 4 and the top two bits of byte 8 to 10 makes the 13th hex
    // digit always 4 and the 17th one of 8, 9, a or b.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in
        // all, matching the reserve.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(kHex[bytes[i] >> 4]);
        text.push_back(kHex[bytes[i] & 0x0f]);
    }
    return Id(std::move(text));
}

}  // namespace tavo::jsonrpc
