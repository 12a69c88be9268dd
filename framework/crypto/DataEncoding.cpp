/*
 * Converts raw bytes to unpadded base64url text and back, and hashes bytes to hexadecimal text.
 * Encoder and decoder share one alphabet: the decoder's lookup table is computed from it at
 * compile time, so the two cannot drift apart. The decoder accepts more spellings than the encoder
 * writes, and reports bad text by an empty optional.
 */
#include "framework/crypto/DataEncoding.h"

#include <array>

#include "platform/crypto/Digest.h"

namespace vt {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of a symbol, -1 for "=", -2 for anything that is not a symbol.
constexpr std::array<int, 256> makeValues() {
    std::array<int, 256> values{};
    // Every entry starts as invalid, so a byte that no later line sets is rejected.
    for (int& v : values) v = -2;
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = i;
    // The loop has already given "-" and "_" the values 62 and 63, so both spellings decode alike.
    values['+'] = 62;
    values['/'] = 63;
    values['='] = -1;
    return values;
}
constexpr std::array<int, 256> symbolValues = makeValues();

}  // namespace

std::string base64URL(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size() / 3 * 4 + 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // One leftover byte gives two characters and two give three, with the missing low bits written
    // as zeros. The single byte 0xFF becomes "_w".
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
    }
    return out;
}

std::optional<Bytes> bytesFromBase64URL(std::string_view text) {
    // Padded to whole groups of four, as a standard decoder would see it.
    const std::size_t padded = (text.size() + 3) / 4 * 4;
    // Positions past the end read as "=", so unpadded text passes the same checks: "_w" is treated
    // as "_w==". A single leftover character fails, because its second symbol would then be
    // padding.
    auto valueAt = [&](std::size_t index) { return index < text.size() ? symbolValues[static_cast<unsigned char>(text[index])] : -1; };

    Bytes out;
    out.reserve(padded / 4 * 3);
    // Empty text has no groups and decodes to empty bytes, not to a failure.
    for (std::size_t group = 0; group < padded; group += 4) {
        const bool last = group + 4 == padded;
        int v[4];
        for (std::size_t k = 0; k < 4; ++k) {
            v[k] = valueAt(group + k);
            if (v[k] == -2) return std::nullopt;
        }
        // "=" may only end the last group, once or twice.
        if (v[0] < 0 || v[1] < 0) return std::nullopt;
        if (v[2] < 0 && v[3] >= 0) return std::nullopt;
        if (!last && (v[2] < 0 || v[3] < 0)) return std::nullopt;
        const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                                (static_cast<std::uint32_t>(v[2] < 0 ? 0 : v[2]) << 6) |
                                static_cast<std::uint32_t>(v[3] < 0 ? 0 : v[3]);
        // A group yields three bytes less one for each padding symbol. "_w==" has the values 63,
        // 48, -1, -1, so n is 0xFF0000 and only the byte 0xFF is kept.
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (v[2] >= 0) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (v[3] >= 0) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

std::string sha256Hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    const crypto::Sha256Digest digest = crypto::sha256(bytes);
    std::string out;
    out.reserve(digest.size() * 2);
    for (std::uint8_t b : digest) {
        // The high half goes first and zeros are kept, so 0x0A is written as "0a".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace vt
