#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vt::unicode {

// Unicode canonical composition (NFC) of UTF-8 text. Ill-formed sequences become U+FFFD.
std::string nfc(std::string_view utf8);

// The locale-independent full lower-case mapping applied one code point at a time, with no
// context rules: one character may become several, and capital sigma is always "σ".
std::string lower(std::string_view utf8);

// The default full upper-case mapping (root locale), for display labels.
std::string upper(std::string_view utf8);

// The comparison form of a file name: NFC first, then lower-cased (not normalised again).
std::string comparisonForm(std::string_view utf8);

bool isValidUtf8(std::string_view bytes);

// How much of a text prefix() keeps: at most this many code points and this many bytes.
struct PrefixLimit {
    std::size_t codePoints = SIZE_MAX;
    std::size_t bytes = SIZE_MAX;
};

// The longest start of UTF-8 text within the limit that ends where a character begins: the cut
// never falls before a continuation byte (10xxxxxx), so no sequence is ever split. Ill-formed
// bytes stay as they are; a stray continuation byte goes with the character before it.
std::string_view prefix(std::string_view utf8, PrefixLimit limit);

// The Unicode White_Space property.
bool isWhiteSpace(char32_t codePoint);

}  // namespace vt::unicode
