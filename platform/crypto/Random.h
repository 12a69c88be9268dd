#pragma once

#include <span>

#include "platform/crypto/Bytes.h"

namespace vt::crypto {

// Fills the buffer from the system's secure random source (OpenSSL's DRBG seeded by the kernel).
// Throws CryptoLibraryError(randomSource) when the source fails; there is no weaker fallback.
void fillRandom(std::span<std::uint8_t> out);

Bytes randomBytes(std::size_t count);

}  // namespace vt::crypto
