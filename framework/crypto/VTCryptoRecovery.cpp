#include "framework/crypto/VTCrypto.h"
#include "platform/crypto/Random.h"
#include "platform/unicode/Unicode.h"

namespace vt {
namespace {

using Code = VTCrypto::CryptoError::Code;

constexpr std::string_view crockfordSymbols = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Decodes one code point of well-formed UTF-8 at `i`, advancing it; nothing for ill-formed input
// (the caller has checked the text as a whole, so this only guards the arithmetic).
std::optional<char32_t> nextCodePoint(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (i + length > text.size()) return std::nullopt;
    char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
    i += length;
    return cp;
}

// The full upper-case mapping, as far as it can change the outcome of a parse: an ASCII letter
// is upper-cased, and the few other code points whose upper-case form is wholly ASCII letters
// are replaced by it. Every other code point keeps its place and then fails the alphabet
// look-up, exactly as its (non-ASCII) upper-case form would.
void appendUpper(std::u32string& out, char32_t cp) {
    if (cp >= U'a' && cp <= U'z') {
        out.push_back(cp - U'a' + U'A');
        return;
    }
    switch (cp) {
        case 0x00DF: out += U"SS"; return;   // sharp s
        case 0x0131: out += U"I"; return;    // dotless i
        case 0x017F: out += U"S"; return;    // long s
        case 0xFB00: out += U"FF"; return;   // ligatures ff, fi, fl, ffi, ffl, long st, st
        case 0xFB01: out += U"FI"; return;
        case 0xFB02: out += U"FL"; return;
        case 0xFB03: out += U"FFI"; return;
        case 0xFB04: out += U"FFL"; return;
        case 0xFB05: out += U"ST"; return;
        case 0xFB06: out += U"ST"; return;
        default: out.push_back(cp); return;
    }
}

}  // namespace

const std::vector<std::string>& VTCrypto::crockford() {
    // A function-local static: its one-time initialisation is thread-safe. Never destroyed, so a
    // detached worker still finds it while the process exits.
    static const auto* symbols = [] {
        auto* out = new std::vector<std::string>();
        for (char c : crockfordSymbols) out->emplace_back(1, c);
        return out;
    }();
    return *symbols;
}

Bytes VTCrypto::newRecoveryKey() { return crypto::randomBytes(recoveryKeySize); }

std::string VTCrypto::formatRecoveryKey(ByteView bytes) {
    const auto& alphabet = crockford();
    std::string symbols;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            symbols += alphabet[(buffer >> bits) & 31];
        }
        buffer &= (1u << bits) - 1;
    }
    if (bits > 0) symbols += alphabet[(buffer << (5 - bits)) & 31];

    std::string out;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (i > 0 && i % 4 == 0) out += '-';
        out += symbols[i];
    }
    return out;
}

Bytes VTCrypto::parseRecoveryKey(std::string_view text) {
    if (!unicode::isValidUtf8(text)) throw CryptoError(Code::badRecoveryKey);
    std::u32string upper;
    for (std::size_t i = 0; i < text.size();) {
        const std::optional<char32_t> cp = nextCodePoint(text, i);
        if (!cp) throw CryptoError(Code::badRecoveryKey);
        appendUpper(upper, *cp);
    }
    std::u32string cleaned;
    for (char32_t cp : upper) {
        if (cp == U'-' || unicode::isWhiteSpace(cp)) continue;
        if (cp == U'O') cp = U'0';
        if (cp == U'I' || cp == U'L') cp = U'1';
        cleaned.push_back(cp);
    }
    if (cleaned.size() != 32) throw CryptoError(Code::badRecoveryKey);

    Bytes out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char32_t cp : cleaned) {
        const std::size_t value = cp < 0x80 ? crockfordSymbols.find(static_cast<char>(cp)) : std::string_view::npos;
        if (value == std::string_view::npos) throw CryptoError(Code::badRecoveryKey);
        buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
            buffer &= (1u << bits) - 1;
        }
    }
    if (out.size() != recoveryKeySize) throw CryptoError(Code::badRecoveryKey);
    return out;
}

}  // namespace vt
