#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/Bytes.h"

// The text forms in which the system stores and sends raw bytes.
namespace vt {

// Unpadded base64url: standard base64 with "+" -> "-", "/" -> "_" and no "=".
std::string base64URL(ByteView bytes);

// The inverse of base64URL. Also takes the standard alphabet's "+" and "/" and text that still
// carries its "=" padding. Nothing for any other character (white space included), a length
// that no encoding has, or padding anywhere but at the end.
std::optional<Bytes> bytesFromBase64URL(std::string_view text);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(ByteView bytes);

}  // namespace vt
