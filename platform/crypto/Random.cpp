/*
 * Fills buffers from OpenSSL's RAND_bytes and throws at the first failure.
 */
#include "platform/crypto/Random.h"

#include <climits>

#include <openssl/rand.h>

#include "platform/crypto/CryptoLibraryError.h"

namespace vt::crypto {

void fillRandom(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // RAND_bytes takes its length as an int, so a larger buffer is filled in chunks of at most
        // INT_MAX bytes.
        const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
        if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
            throw CryptoLibraryError(CryptoLibraryError::Kind::randomSource);
        }
        done += chunk;
    }
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    fillRandom(out);
    return out;
}

}  // namespace vt::crypto
