#pragma once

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

// The Unicode White_Space property.
bool isWhiteSpace(char32_t codePoint);

}  // namespace vt::unicode
