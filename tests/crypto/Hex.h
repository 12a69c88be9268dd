/*
 * Turns hex text into bytes and back, and builds constant-filled buffers for the crypto tests.
 */
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/crypto/Bytes.h"

namespace vt::testing {

inline Bytes hex(std::string_view text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    Bytes out;
    // The bound i + 1 keeps the loop from reading past an odd last digit. For "abc" it decodes ab
    // and stops, and the length check below then throws instead of dropping the c.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    }
    if (text.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    return out;
}

inline std::string toHex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline Bytes repeated(std::uint8_t value, std::size_t count) { return Bytes(count, value); }

}  // namespace vt::testing
