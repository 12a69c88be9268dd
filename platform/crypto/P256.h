#pragma once

#include <cstddef>

#include "platform/crypto/Bytes.h"

namespace vt::crypto {

// A P-256 public key, always a valid point on the curve other than the point at infinity.
class P256PublicKey {
public:
    static constexpr std::size_t x963Size = 65;

    // Imports the X9.63 uncompressed form: 0x04, X (32 bytes), Y (32 bytes). Any other length or
    // prefix (compressed and hybrid forms included), or a point off the curve, throws
    // CryptoLibraryError(keyImport).
    static P256PublicKey fromX963(ByteView bytes);

    const Bytes& x963Representation() const noexcept { return x963_; }

    friend bool operator==(const P256PublicKey&, const P256PublicKey&) = default;

private:
    explicit P256PublicKey(Bytes x963) : x963_(std::move(x963)) {}
    friend class P256PrivateKey;

    Bytes x963_;
};

// A P-256 key-agreement private key: a scalar in 1 ... n-1 and its public point.
class P256PrivateKey {
public:
    static constexpr std::size_t rawSize = 32;

    // A new key from the secure random source.
    static P256PrivateKey generate();

    // Imports the raw 32-byte big-endian scalar. Another length, 0, or a value at or above the
    // group order throws CryptoLibraryError(keyImport).
    static P256PrivateKey fromRaw(ByteView scalar);

    P256PrivateKey(const P256PrivateKey&) = default;
    P256PrivateKey(P256PrivateKey&&) noexcept = default;
    P256PrivateKey& operator=(const P256PrivateKey&) = default;
    P256PrivateKey& operator=(P256PrivateKey&&) noexcept = default;
    ~P256PrivateKey();

    // The raw 32-byte scalar.
    const Bytes& rawRepresentation() const noexcept { return scalar_; }
    const P256PublicKey& publicKey() const noexcept { return publicKey_; }

    // ECDH: the 32-byte x-coordinate of the shared point. Throws CryptoLibraryError(keyAgreement)
    // when the library produces no secret.
    Bytes sharedSecret(const P256PublicKey& peer) const;

private:
    P256PrivateKey(Bytes scalar, P256PublicKey publicKey)
        : scalar_(std::move(scalar)), publicKey_(std::move(publicKey)) {}

    Bytes scalar_;
    P256PublicKey publicKey_;
};

}  // namespace vt::crypto
