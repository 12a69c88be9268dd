#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/crypto/Bytes.h"

namespace vt::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteView data);

// HMAC-SHA-256 (RFC 2104); any key length, the empty key included.
Sha256Digest hmacSha256(ByteView key, ByteView message);

// HKDF-SHA-256 (RFC 5869): extract with `salt`, expand with `info` to `length` bytes
// (at most 255 * 32). Any of the inputs may be empty.
Bytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length);

}  // namespace vt::crypto
