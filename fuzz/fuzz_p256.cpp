/*
 * Offers the whole input to the private-key import and then to the public-key import, and tries
 * whatever is accepted in a key agreement with one fixed pair.
 */
#include "fuzz/FuzzInput.h"
#include "platform/crypto/CryptoLibraryError.h"
#include "platform/crypto/P256.h"

// Raw private scalars and public points from outside: imported only when valid, and every
// imported pair agrees on a 32-byte secret.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vt::crypto::CryptoLibraryError;
    static const vt::crypto::P256PrivateKey fixed = vt::crypto::P256PrivateKey::generate();
    const vt::ByteView bytes(data, size);
    try {
        const auto key = vt::crypto::P256PrivateKey::fromRaw(bytes);
        vt::fuzz::require(size == 32);
        vt::fuzz::require(key.sharedSecret(fixed.publicKey()) == fixed.sharedSecret(key.publicKey()));
    } catch (const CryptoLibraryError& e) {
        // A library error from sharedSecret lands here too, and aborts unless its kind is
        // keyImport.
        vt::fuzz::require(e.kind() == CryptoLibraryError::Kind::keyImport);
    }
    try {
        const auto point = vt::crypto::P256PublicKey::fromX963(bytes);
        // One prefix byte plus two 32-byte coordinates make 65; the size test runs first, so
        // data[0] exists.
        vt::fuzz::require(size == 65 && data[0] == 0x04);
        vt::fuzz::require(fixed.sharedSecret(point).size() == 32);
    } catch (const CryptoLibraryError& e) {
        vt::fuzz::require(e.kind() == CryptoLibraryError::Kind::keyImport);
    }
    return 0;
}
