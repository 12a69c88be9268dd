/*
 * Controls how long symmetric key bytes stay in memory: both assignments and the destructor
 * cleanse the held bytes before they are replaced or released. Equality uses OpenSSL's
 * constant-time comparison.
 */
#include "platform/crypto/SymmetricKey.h"

#include <openssl/crypto.h>

#include "platform/crypto/Random.h"

namespace vt::crypto {

void wipe(std::span<std::uint8_t> bytes) noexcept {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

SymmetricKey& SymmetricKey::operator=(const SymmetricKey& other) {
    // Without this test, self-assignment would wipe the very bytes it is about to copy.
    if (this != &other) {
        wipe();
        bytes_.assign(other.bytes_.begin(), other.bytes_.end());
    }
    return *this;
}

SymmetricKey& SymmetricKey::operator=(SymmetricKey&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

SymmetricKey::~SymmetricKey() { wipe(); }

void SymmetricKey::wipe() noexcept {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

SymmetricKey SymmetricKey::random256() {
    Bytes raw(size256);
    fillRandom(raw);
    SymmetricKey key(raw);
    // The key made its own copy, so this local one is cleansed separately.
    OPENSSL_cleanse(raw.data(), raw.size());
    return key;
}

bool operator==(const SymmetricKey& a, const SymmetricKey& b) noexcept {
    // CRYPTO_memcmp takes a single length, so the sizes must agree first.
    if (a.bytes_.size() != b.bytes_.size()) return false;
    if (a.bytes_.empty()) return true;
    return CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), a.bytes_.size()) == 0;
}

}  // namespace vt::crypto
