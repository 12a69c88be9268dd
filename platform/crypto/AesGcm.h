#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/crypto/Bytes.h"
#include "platform/crypto/SymmetricKey.h"

namespace vt::crypto::aesgcm {

inline constexpr std::size_t keySize = 32;
inline constexpr std::size_t nonceSize = 12;
inline constexpr std::size_t tagSize = 16;
// The combined form is nonce | ciphertext | tag.
inline constexpr std::size_t combinedOverhead = nonceSize + tagSize;

// AES-256-GCM encryption of `plaintext` into `out`, which must be exactly plaintext.size() + 16
// bytes and receives the ciphertext followed by the tag. `out` may start at `plaintext` (in
// place) but must not otherwise overlap it. The key must be 32 bytes and the nonce 12
// (CryptoLibraryError keySize / nonceSize otherwise).
void sealDetached(const SymmetricKey& key, ByteView nonce, ByteView aad, ByteView plaintext,
                  std::span<std::uint8_t> out);

// Verifies and decrypts `ciphertextAndTag` (at least 16 bytes, tag last) into `out`, which must be
// exactly 16 bytes shorter. Returns false when authentication fails, with `out` wiped. A key or
// nonce of the wrong size throws CryptoLibraryError.
[[nodiscard]] bool openDetached(const SymmetricKey& key, ByteView nonce, ByteView aad, ByteView ciphertextAndTag,
                                std::span<std::uint8_t> out);

// Decrypts bytes of a message sealed by sealDetached without checking its tag: `ciphertext`
// holds the message's bytes from `offset` on, and `out` (exactly as long) receives their
// plaintext from GCM's own counter stream. Only for bytes whose integrity is established
// otherwise (the whole message opened once, and this copy checked against it since); the range
// must end within the first 2^36 - 32 bytes of the message. `out` may be `ciphertext` itself.
void decryptRangeUnchecked(const SymmetricKey& key, ByteView nonce, std::uint64_t offset, ByteView ciphertext,
                           std::span<std::uint8_t> out);

// GMAC: the AES-256-GCM tag of `data` taken as associated data alone. Each message under one key
// needs a nonce of its own.
std::array<std::uint8_t, tagSize> gmac(const SymmetricKey& key, ByteView nonce, ByteView data);

// The combined form: nonce | ciphertext | tag.
Bytes seal(const SymmetricKey& key, ByteView nonce, ByteView aad, ByteView plaintext);

// Opens the combined form; nothing when it is shorter than 28 bytes or does not authenticate.
std::optional<Bytes> open(const SymmetricKey& key, ByteView combined, ByteView aad);

}  // namespace vt::crypto::aesgcm
