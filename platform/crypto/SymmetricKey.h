#pragma once

#include <cstddef>
#include <span>

#include "platform/crypto/Bytes.h"

namespace vt::crypto {

// Overwrites secret bytes in a way the compiler does not optimise away.
void wipe(std::span<std::uint8_t> bytes) noexcept;

// Raw symmetric key bytes. The scheme's keys are 256-bit, but a key holds whatever bytes it is
// given: the ciphers check the size they need. The bytes are wiped when the key goes away.
class SymmetricKey {
public:
    static constexpr std::size_t size256 = 32;

    explicit SymmetricKey(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
    SymmetricKey(const SymmetricKey&) = default;
    SymmetricKey(SymmetricKey&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SymmetricKey& operator=(const SymmetricKey& other);
    SymmetricKey& operator=(SymmetricKey&& other) noexcept;
    ~SymmetricKey();

    // A new 256-bit key from the secure random source.
    static SymmetricKey random256();

    ByteView bytes() const noexcept { return bytes_; }
    std::size_t size() const noexcept { return bytes_.size(); }

    // Constant-time comparison of the bytes (sizes are not secret).
    friend bool operator==(const SymmetricKey& a, const SymmetricKey& b) noexcept;

private:
    void wipe() noexcept;

    Bytes bytes_;
};

}  // namespace vt::crypto
